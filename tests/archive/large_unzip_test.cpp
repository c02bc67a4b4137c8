// A restore's extraction of an entry past 4 GiB (Zip64 records), from our own
// writer's archive and from one Info-ZIP wrote to a pipe (a data descriptor with
// 64-bit sizes). Each writes some 4.4 GB of disk: plain build only, label "large".

#include "archive/TZip.h"
#include "archive/ZipExtract.h"
#include "tests/support/TestFiles.h"
#include "tests/support/ZipReaders.h"

#include <QFile>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace {

constexpr qint64 kSize = 4400000000ll; // past 4 GiB

std::string Native(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

TEST(LargeUnzip, AnEntryPastFourGibibytesUnpacksWhole) {
    TempFolder dir;
    struct statvfs fs {};
    ASSERT_EQ(::statvfs(Native(dir.path()).c_str(), &fs), 0);
    if (static_cast<qint64>(fs.f_bavail) * static_cast<qint64>(fs.f_frsize) < kSize + (1ll << 30))
        GTEST_SKIP() << "needs " << kSize + (1ll << 30) << " bytes free in " << dir.path().toStdString();
    // Zeros, which take no disk in the source and a few megabytes in the archives.
    {
        QFile f(dir.file("Big.bak"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.write("TAPE") == 4);
        ASSERT_TRUE(f.resize(kSize));
    }
    struct Case {
        const char* what;
        std::function<void(const QString& zip)> make;
    };
    const Case cases[] = {
        {"our own writer",
         [&](const QString& zip) {
             TZip z;
             z.SetArchiveFile(Native(zip));
             z.FileSpec = {Native(dir.file("Big.bak"))};
             ASSERT_EQ(z.Compress(), 1) << z.LastError();
         }},
        {"Info-ZIP to a pipe",
         [&](const QString& zip) {
             ASSERT_TRUE(
                 RunTool("sh", {"-c", "zip -q -1 - \"$1\" | cat > \"$2\"", "sh", dir.file("Big.bak"), zip})
                     .ok);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString zip = dir.file("Big.zip");
        QFile::remove(zip);
        c.make(zip);
        const ZipListing listing = PythonZipListing(zip, {}, false);
        ASSERT_EQ(listing.entries.size(), 1u) << listing.error.toStdString();
        EXPECT_TRUE(listing.entries[0].zip64);
        EXPECT_EQ(listing.entries[0].size, kSize);

        uint64_t last = 0;
        archive::ExtractOptions options;
        options.progress = [&](uint64_t written, uint64_t) { last = written; };
        const archive::ExtractedFile file = archive::ExtractSoleEntry(Native(zip), options);
        struct stat st {};
        ASSERT_EQ(::stat(file.path.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, kSize);
        EXPECT_EQ(last, static_cast<uint64_t>(kSize));
        QFile out(QFile::decodeName(file.path.c_str()));
        ASSERT_TRUE(out.open(QIODevice::ReadOnly));
        EXPECT_EQ(out.read(4), "TAPE");
        out.close();
        EXPECT_TRUE(archive::RemoveIfUnchanged(file.path, file.identity));
        QFile::remove(zip);
    }
}

} // namespace
