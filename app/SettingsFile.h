#pragma once

// backup.ini as a list of lines: name=value entries, no sections, CR LF on disk.
// A line is read as UTF-8 when it is valid UTF-8, and otherwise in Windows-1250,
// the ANSI code page of the Romanian Windows such files come from; each line is
// written back in the encoding it was read in, so that what a save does not
// change stays byte for byte as it was.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

class SettingsLines {
public:
    enum class Encoding { Utf8, Windows1250 };
    struct Line {
        QString text;
        Encoding encoding = Encoding::Utf8;
    };

    SettingsLines() = default;
    // Lines of the program's own, written in UTF-8.
    explicit SettingsLines(const QStringList& texts);
    // The lines the bytes of a settings file hold, as ReadSettingsFile reads them.
    static SettingsLines FromBytes(const QByteArray& bytes);
    // The bytes WriteSettingsFile writes: each line followed by CR LF, in
    // Windows-1250 when it was read so and every character has a byte there,
    // otherwise in UTF-8.
    QByteArray ToBytes() const;

    qsizetype size() const { return static_cast<qsizetype>(lines_.size()); }
    const Line& at(qsizetype i) const { return lines_.at(static_cast<std::size_t>(i)); }

    // The value of the first line whose name (the text before the first "=")
    // equals `key` regardless of case; empty text when there is none.
    QString value(const QString& key) const;
    // A non-empty value replaces the first matching line in place, spelled with
    // this `key` and keeping that line's encoding, or is appended when there is
    // none; an empty value removes the first matching line.
    void setValue(const QString& key, const QString& value);

    // Set when the file could not be read: these lines do not hold it, and every
    // write raises this error again instead of replacing the file.
    const std::optional<QString>& readError() const { return readError_; }
    // Empties the list and remembers why.
    void markUnread(const QString& error);

private:
    qsizetype find(const QString& key) const;

    std::vector<Line> lines_;
    std::optional<QString> readError_;
};

// True when `path` names an existing file that is not a folder.
bool SettingsFileExists(const QString& path);

// Replaces `lines` by the lines of the file: a line ends at CR LF, a lone CR or
// a lone LF, a NUL ends the text, and a break at the very end gives no empty
// last line. Only a regular file (or a link to one) of at most 16 MiB is read.
// When it cannot be read, `lines` is left empty, remembering the error, and ui::Error
// 'Cannot open file "PATH". REASON' is thrown.
void ReadSettingsFile(const QString& path, SettingsLines& lines);

// Writes every line followed by CR LF, replacing the file whole: the text goes to
// a temporary file in the same folder that is then renamed over the old one, so
// a failed write leaves the old file as it was; a link is kept, and the file it
// names replaced. Throws ui::Error 'Cannot create file "PATH". REASON' (or
// 'Cannot write file ...'), or the error of the read that failed.
void WriteSettingsFile(const QString& path, const SettingsLines& lines);
