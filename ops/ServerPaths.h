#pragma once

// The data folder and the backup file are texts used on two machines: this one
// checks them (and creates the folder, and packs the archive), the server uses
// the same texts on its own. SQL Server runs on Windows, so a text in Windows
// form names a place on the server's machine that this one cannot see: it is
// never looked for or created here, and goes to the server unchanged. A text that
// begins with "/" is always this machine's: a Linux file name may hold a backslash.

#include <QFileInfo>
#include <QString>

namespace ops {

// A drive letter and a colon at the start ("D:\Data", "D:/Data", "D:"), or any
// backslash ("\\srv\share\x.bak", "\MSSQL\DATA") in a text that does not begin with "/".
inline bool IsServerMachinePath(const QString& path) {
    if (path.startsWith(u'/'))
        return false;
    if (path.size() >= 2 && path.at(1) == u':' && path.at(0).isLetter() && path.at(0).unicode() < 0x80)
        return true;
    return path.contains(u'\\');
}

// Whether this machine has a file at the path: never for a Windows-form text,
// which is not looked for here; a folder of that name does not count.
inline bool FileExistsHere(const QString& path) {
    if (IsServerMachinePath(path))
        return false;
    const QFileInfo info(path);
    return info.exists() && !info.isDir();
}

// The folder text with a separator appended when it does not end in one: "\"
// for a Windows-form text, "/" for any other.
inline QString FolderWithSeparator(const QString& folder) {
    const QChar separator = IsServerMachinePath(folder) ? u'\\' : u'/';
    if (folder.endsWith(separator))
        return folder;
    return folder + separator;
}

// Where a file text's name begins: after its last "\", ":" or "/".
inline qsizetype FileNameStart(const QString& path) {
    for (qsizetype i = path.size() - 1; i >= 0; --i) {
        const QChar c = path.at(i);
        if (c == u'\\' || c == u':' || c == u'/')
            return i + 1;
    }
    return 0;
}

// Everything up to and including the last "\", ":" or "/"; empty without one.
inline QString FolderPart(const QString& path) {
    return path.left(FileNameStart(path));
}

// Everything after the last "\", ":" or "/".
inline QString FileNamePart(const QString& path) {
    return path.mid(FileNameStart(path));
}

} // namespace ops
