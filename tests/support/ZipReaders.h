#pragma once

// Archives checked by readers nobody here wrote: Info-ZIP's `unzip -t` and
// Python's zipfile (Debian's /usr/bin/python3).
//
//   EXPECT_TRUE(UnzipTest(path).ok) << UnzipTest(path).output;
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

struct ZipListingEntry {
    QString name;
    int method = -1;
    qint64 size = -1;
    qint64 compressedSize = -1;
    quint32 crc = 0;
    bool utf8Name = false;
    bool zip64 = false; // a Zip64 field in its central-directory record
    int versionNeeded = 0;
    // Only for the entries given a file to compare with:
    bool sameBytes = false;      // its data inflates to that file's bytes
    bool sameCrc = false;        // its CRC-32 is that file's
    bool dateIsFileTime = false; // its date and time are the file's last-write time, local
};

struct ZipListing {
    bool opened = false;
    QString error;
    QString testzip; // Python's testzip(): empty when every entry checks out
    QString comment; // the archive's, as Latin-1
    std::vector<ZipListingEntry> entries;
};

// withData: Python inflates every entry (testzip, and the comparison with files).
ZipListing PythonZipListing(const QString& archive, const std::map<QString, QString>& compareWith = {},
                            bool withData = true);
