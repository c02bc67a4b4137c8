#pragma once

// Archives checked by readers nobody here wrote: Info-ZIP's unzip, 7-Zip
// (Debian's 7zip, `7zz`), libarchive's bsdtar and Python's zipfile (Debian's
// /usr/bin/python3).
//
//   EXPECT_EQ(ReadersFaults(path, {{"Sales.bak", "/tmp/x/Sales.bak"}}), "");
//   ZipListing z = PythonZipListing(path, {{"Sales.bak", "/tmp/x/Sales.bak"}});
//   EXPECT_EQ(z.entries[0].name, "Sales.bak");

#include <QString>
#include <QStringList>
#include <map>
#include <vector>

struct ToolRun {
    bool ok = false; // ran and exited with status 0
    QString output;  // standard output and error together
};

ToolRun RunTool(const QString& program, const QStringList& arguments);

// unzip -t: every entry inflated and its CRC-32 checked.
ToolRun UnzipTest(const QString& archive);
// 7zz t: every entry, and the headers; ok only without any warning.
ToolRun SevenZipTest(const QString& archive);
// bsdtar: each entry named in compareWith extracted (its CRC-32 checked) and
// compared byte for byte with that file; without any, every entry extracted.
ToolRun BsdtarTest(const QString& archive, const std::map<QString, QString>& compareWith = {});

// The four readers on one archive: what each found wrong, or an empty text.
// unzip, 7-Zip and Python's zipfile inflate every entry; bsdtar and zipfile
// compare those named in compareWith with their files; zipfile compares each
// local header with its directory record.
QString ReadersFaults(const QString& archive, const std::map<QString, QString>& compareWith = {});

// The entry names as each reader lists them ("unzip", "7zz", "bsdtar", "python").
std::map<QString, QStringList> ReaderNames(const QString& archive);

struct ZipListingEntry {
    QString name;
    int method = -1;
    qint64 size = -1;
    qint64 compressedSize = -1;
    quint32 crc = 0;
    bool utf8Name = false;
    bool zip64 = false; // a Zip64 field in its central-directory record
    int versionNeeded = 0;
    int madeBy = -1; // the system it says it was made on (3: Unix)
    quint32 externalAttributes = 0;
    // The local header: where it disagrees with the directory record (version
    // needed, flags, method, name, sizes, a Zip64 field in one and not the
    // other), or empty.
    QString localDisagrees;
    // Only for the entries given a file to compare with:
    bool sameBytes = false;      // its data inflates to that file's bytes
    bool sameCrc = false;        // its CRC-32 is that file's
    bool dateIsFileTime = false; // its date and time are the file's last-write time, local
};

struct ZipListing {
    bool opened = false;
    QString error;
    QString testzip; // as Python's testzip(): the first entry that does not read back, or empty
    QString comment; // the archive's, as Latin-1
    std::vector<ZipListingEntry> entries;
};

// withData: Python inflates every entry (testzip, and the comparison with files).
ZipListing PythonZipListing(const QString& archive, const std::map<QString, QString>& compareWith = {},
                            bool withData = true);
