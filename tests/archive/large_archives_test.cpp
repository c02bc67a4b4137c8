// Archives of the sizes where 32 bits no longer hold a size or an offset,
// written and read back whole by the readers nobody here wrote. Each takes some
// gigabytes of disk and a minute or two: they run in the plain build only, one
// at a time (ctest label "large").

#include "archive/TZip.h"
#include "emulator/engine/Content.h"
#include "tests/support/TestFiles.h"
#include "tests/support/ZipReaders.h"

#include <QFile>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <vector>

namespace {

constexpr qint64 kMax32 = 0xFFFFFFFFll;

std::string Native(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

// size bytes that Deflate cannot shrink (splitmix64), written in large pieces.
void WriteRandomFile(const QString& path, qint64 size) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    std::vector<uint64_t> piece(1u << 19);
    uint64_t state = 0x9E3779B97F4A7C15u;
    for (qint64 done = 0; done < size;) {
        for (uint64_t& word : piece) {
            uint64_t z = (state += 0x9E3779B97F4A7C15u);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
            word = z ^ (z >> 31);
        }
        const qint64 n = std::min<qint64>(size - done, static_cast<qint64>(piece.size() * sizeof(uint64_t)));
        ASSERT_EQ(f.write(reinterpret_cast<const char*>(piece.data()), n), n);
        done += n;
    }
}

// size bytes of zeros between a head and a tail of pages like a backup's; the
// zeros take no disk where the file system has sparse files.
void WriteMostlyEmptyFile(const QString& path, qint64 size) {
    QByteArray pages(1 << 20, '\0');
    uint8_t page[sqlemu::kPageSize];
    for (qint64 offset = 0, n = 0; offset < pages.size(); offset += sqlemu::kPageSize, ++n) {
        sqlemu::fillContentPage(3, 0, static_cast<uint64_t>(n), page);
        std::memcpy(pages.data() + offset, page, sqlemu::kPageSize);
    }
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write(pages), pages.size());
    ASSERT_TRUE(f.resize(size));
    ASSERT_TRUE(f.seek(size - pages.size()));
    ASSERT_EQ(f.write(pages), pages.size());
}

// Whether the folder's file system has that many bytes free.
bool HasRoom(const QString& folder, qint64 bytes) {
    struct statvfs fs {};
    return ::statvfs(Native(folder).c_str(), &fs) == 0 &&
           static_cast<qint64>(fs.f_bavail) * static_cast<qint64>(fs.f_frsize) > bytes;
}

int Store(const QString& file, const QString& archive, std::string* error) {
    TZip zip;
    zip.SetArchiveFile(Native(archive));
    zip.FileSpec = {Native(file)};
    const int stored = zip.Compress();
    *error = zip.LastError();
    return stored;
}

TEST(LargeArchives, ABackupJustUnderFourGibibytesThatDeflateCannotShrinkHasZip64InBothRecords) {
    TempFolder dir;
    // 67,296 bytes under 4 GiB: the stored blocks Deflate puts such bytes in take some 400 KB more.
    const qint64 size = 4'294'900'000;
    // The file and its archive, with room to spare.
    if (!HasRoom(dir.path(), 3 * size))
        GTEST_SKIP() << "needs " << 3 * size / 1'000'000'000 << " GB free in " << dir.path().toStdString();
    WriteRandomFile(dir.file("Sales.bak"), size);
    std::string error;
    ASSERT_EQ(Store(dir.file("Sales.bak"), dir.file("Sales.zip"), &error), 1) << error;

    const ZipListing z = PythonZipListing(dir.file("Sales.zip"), {}, false);
    ASSERT_EQ(z.entries.size(), 1u) << z.error.toStdString();
    EXPECT_EQ(z.entries[0].size, size);
    // Its data outgrew 32 bits although the file did not: Zip64 had to be chosen before it was written.
    EXPECT_GT(z.entries[0].compressedSize, kMax32);
    EXPECT_TRUE(z.entries[0].zip64);
    EXPECT_EQ(z.entries[0].versionNeeded, 45);
    EXPECT_EQ(ReadersFaults(dir.file("Sales.zip"), {{"Sales.bak", dir.file("Sales.bak")}}), "");
}

TEST(LargeArchives, ABackupJustUnderFourGibibytesThatShrinksHasTheSameRecordsAndCanBeAddedTo) {
    TempFolder dir;
    const qint64 size = 4'293'000'000;
    // Where the file system has no sparse files, the file takes its whole size.
    if (!HasRoom(dir.path(), 2 * size))
        GTEST_SKIP() << "needs " << 2 * size / 1'000'000'000 << " GB free in " << dir.path().toStdString();
    WriteMostlyEmptyFile(dir.file("Sales.bak"), size);
    std::string error;
    ASSERT_EQ(Store(dir.file("Sales.bak"), dir.file("Sales.zip"), &error), 1) << error;
    const ZipListing z = PythonZipListing(dir.file("Sales.zip"), {}, false);
    ASSERT_EQ(z.entries.size(), 1u) << z.error.toStdString();
    EXPECT_LT(z.entries[0].compressedSize, size / 100);
    // Chosen for what the data might have taken: in the local header and the directory alike.
    EXPECT_TRUE(z.entries[0].zip64);
    EXPECT_EQ(z.entries[0].versionNeeded, 45);
    EXPECT_EQ(ReadersFaults(dir.file("Sales.zip"), {{"Sales.bak", dir.file("Sales.bak")}}), "");

    // That entry carried over into the archive when another file joins it.
    dir.write("Notes.bak", QByteArray(300000, 'n'));
    ASSERT_EQ(Store(dir.file("Notes.bak"), dir.file("Sales.zip"), &error), 1) << error;
    EXPECT_EQ(ReadersFaults(dir.file("Sales.zip"),
                            {{"Sales.bak", dir.file("Sales.bak")}, {"Notes.bak", dir.file("Notes.bak")}}),
              "");
}

TEST(LargeArchives, AFileIsAddedToAnArchiveWhoseEntryPassesFourGibibytes) {
    TempFolder dir;
    const qint64 size = qint64{5} << 30;
    // The archive twice (the one there and the one replacing it), the file's zeros perhaps too.
    if (!HasRoom(dir.path(), 3 * size))
        GTEST_SKIP() << "needs " << 3 * size / 1'000'000'000 << " GB free in " << dir.path().toStdString();
    WriteMostlyEmptyFile(dir.file("Big.bin"), size);
    // Stored, by a writer nobody here wrote: the entry's data and the offsets after it pass 4 GiB.
    const ToolRun made = RunTool("/usr/bin/python3", {"-c",
                                                      "import sys, zipfile\n"
                                                      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                                                      "    z.write(sys.argv[2], 'Big.bin')\n",
                                                      dir.file("Sales.zip"), dir.file("Big.bin")});
    ASSERT_TRUE(made.ok) << made.output.toStdString();
    dir.write("Sales.bak", QByteArray(300000, 's'));

    std::string error;
    ASSERT_EQ(Store(dir.file("Sales.bak"), dir.file("Sales.zip"), &error), 1) << error;

    const ZipListing z = PythonZipListing(dir.file("Sales.zip"), {}, false);
    ASSERT_EQ(z.entries.size(), 2u) << z.error.toStdString();
    EXPECT_EQ(z.entries[0].name, "Big.bin");
    EXPECT_EQ(z.entries[0].size, size);
    EXPECT_TRUE(z.entries[0].zip64);
    // A small entry whose local header lies past 4 GiB.
    EXPECT_EQ(z.entries[1].name, "Sales.bak");
    EXPECT_TRUE(z.entries[1].zip64);
    EXPECT_EQ(ReadersFaults(dir.file("Sales.zip"),
                            {{"Big.bin", dir.file("Big.bin")}, {"Sales.bak", dir.file("Sales.bak")}}),
              "");
}

} // namespace
