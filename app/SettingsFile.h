#pragma once

// backup.ini as a list of lines: name=value entries, no sections, CR LF on disk,
// text in the system's locale encoding.

#include <QString>
#include <QStringList>

// True when `path` names an existing file that is not a folder.
bool SettingsFileExists(const QString& path);

// The lines of the file: a line ends at CR LF, a lone CR or a lone LF, a NUL ends
// the text, and a break at the very end gives no empty last line. Throws
// ui::Error 'Cannot open file "PATH". REASON' when it cannot be read.
QStringList ReadSettingsFile(const QString& path);

// Writes every line followed by CR LF, replacing the file whole: the text goes to
// a temporary file in the same folder that is then renamed over the old one, so
// a failed write leaves the old file as it was. Throws ui::Error
// 'Cannot create file "PATH". REASON' (or 'Cannot write file ...').
void WriteSettingsFile(const QString& path, const QStringList& lines);

// The value of the first line whose name (the text before the first "=")
// equals `key` regardless of case; empty text when there is none.
QString SettingValue(const QStringList& lines, const QString& key);

// A non-empty value replaces the first matching line in place, spelled with this
// `key`, or is appended when there is none; an empty value removes the first
// matching line.
void SetSettingValue(QStringList& lines, const QString& key, const QString& value);
