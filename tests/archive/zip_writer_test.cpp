// The window's archive component on its own: the archives it writes as readers
// nobody here wrote see them, and the archives it does not write.

#include "archive/ParallelDeflate.h"
#include "archive/TZip.h"
#include "emulator/engine/Content.h"
#include "tests/support/TestFiles.h"
#include "tests/support/ZipReaders.h"

#include <QDir>
#include <QFile>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Bytes like a database backup's: pages of rows, numbers, free space.
QByteArray BackupLikeBytes(qint64 size, uint64_t seed = 7) {
    QByteArray bytes;
    bytes.resize(size);
    uint8_t page[sqlemu::kPageSize];
    for (qint64 offset = 0, pageNo = 0; offset < size; offset += sqlemu::kPageSize, ++pageNo) {
        sqlemu::fillContentPage(seed, 0, static_cast<uint64_t>(pageNo), page);
        std::memcpy(bytes.data() + offset, page,
                    static_cast<size_t>(std::min<qint64>(sqlemu::kPageSize, size - offset)));
    }
    return bytes;
}

std::string Native(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

class ZipWriter : public ::testing::Test {
protected:
    TempFolder dir;

    // FileSpec = the one file, ArchiveFile = archive; the number stored.
    int compress(const QString& file, const QString& archive, unsigned threads = 0) {
        zip.Threads = threads;
        zip.SetArchiveFile(Native(dir.file(archive)));
        zip.FileSpec = {Native(dir.file(file))};
        const int stored = zip.Compress();
        if (stored == 0) {
            lastError = zip.LastError();
            lastErrorCode = zip.LastErrorCode();
        }
        return stored;
    }

    TZip zip;
    std::string lastError;
    int lastErrorCode = 0;
};

QStringList Sorted(QStringList names) {
    names.sort();
    return names;
}

TEST_F(ZipWriter, ReadersNobodyHereWroteFindTheOneEntryAsItWasRead) {
    struct Case {
        QString file;
        int method; // 8 Deflate, 0 stored
        bool utf8;
    };
    const Case cases[] = {
        {"Sales.bak", 8, false},
        {"x.ZIP", 0, false},
        {"x.rar", 0, false},
        {QString::fromUtf8("Vânzări ş.a. 2024.bak"), 8, true},
    };
    // Several blocks and an odd end.
    const QByteArray bytes = BackupLikeBytes(5 * ziparchive::kBlockSize + 12345);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.toStdString());
        dir.write(c.file, bytes);
        ASSERT_EQ(compress(c.file, "a.zip"), 1) << lastError;
        EXPECT_EQ(dir.entries(), Sorted({"a.zip", c.file})) << "no temporary file left";

        const ToolRun unzip = UnzipTest(dir.file("a.zip"));
        EXPECT_TRUE(unzip.ok) << unzip.output.toStdString();
        const ZipListing z = PythonZipListing(dir.file("a.zip"), {{c.file, dir.file(c.file)}});
        ASSERT_TRUE(z.opened) << z.error.toStdString();
        EXPECT_EQ(z.testzip, "");
        ASSERT_EQ(z.entries.size(), 1u);
        const ZipListingEntry& e = z.entries[0];
        EXPECT_EQ(e.name, c.file);
        EXPECT_EQ(e.method, c.method);
        EXPECT_EQ(e.size, bytes.size());
        if (c.method == 8)
            EXPECT_LT(e.compressedSize, bytes.size() / 3);
        else
            EXPECT_EQ(e.compressedSize, bytes.size());
        EXPECT_EQ(e.utf8Name, c.utf8);
        EXPECT_TRUE(e.sameBytes);
        EXPECT_TRUE(e.sameCrc);
        EXPECT_TRUE(e.dateIsFileTime);
        // Zip64 only where it is needed.
        EXPECT_FALSE(e.zip64);
        EXPECT_EQ(e.versionNeeded, 20);

        QFile::remove(dir.file("a.zip"));
        QFile::remove(dir.file(c.file));
    }
}

TEST_F(ZipWriter, TheBytesDoNotDependOnTheNumberOfThreads) {
    for (qint64 size :
         {qint64{0}, qint64{ziparchive::kBlockSize}, qint64{9 * ziparchive::kBlockSize + 777}}) {
        SCOPED_TRACE(size);
        dir.write("Sales.bak", BackupLikeBytes(size, static_cast<uint64_t>(size)));
        ASSERT_EQ(compress("Sales.bak", "one.zip", 1), 1) << lastError;
        ASSERT_EQ(compress("Sales.bak", "many.zip", 7), 1) << lastError;
        EXPECT_EQ(dir.read("one.zip"), dir.read("many.zip"));
        EXPECT_TRUE(UnzipTest(dir.file("many.zip")).ok);
        QFile::remove(dir.file("one.zip"));
        QFile::remove(dir.file("many.zip"));
    }
}

TEST_F(ZipWriter, ProgressCountsTheBytesReadOnTheCallingThread) {
    const qint64 size = 3 * ziparchive::kBlockSize + 5;
    dir.write("Sales.bak", BackupLikeBytes(size));
    std::vector<uint64_t> seen;
    bool elsewhere = false;
    const auto caller = std::this_thread::get_id();
    zip.OnProgress = [&](uint64_t bytes) {
        seen.push_back(bytes);
        elsewhere = elsewhere || std::this_thread::get_id() != caller;
    };
    ASSERT_EQ(compress("Sales.bak", "a.zip", 4), 1) << lastError;
    EXPECT_FALSE(elsewhere);
    EXPECT_EQ(seen, (std::vector<uint64_t>{ziparchive::kBlockSize, 2 * ziparchive::kBlockSize,
                                           3 * ziparchive::kBlockSize, static_cast<uint64_t>(size)}));
}

TEST_F(ZipWriter, AnArchiveAlreadyAtTheNameKeepsItsOtherEntriesAndGetsTheFileReplaced) {
    const QByteArray notes = BackupLikeBytes(70000, 3);
    dir.write("notes.txt", notes);
    dir.write("Sales.bak", "the backup of an hour ago");
    // Written by Python: one compressed and one stored entry besides the old backup.
    const ToolRun made =
        RunTool("/usr/bin/python3", {"-c",
                                     "import sys, zipfile\n"
                                     "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                                     "    z.write(sys.argv[2], 'notes.txt', zipfile.ZIP_DEFLATED)\n"
                                     "    z.write(sys.argv[3], 'Sales.bak', zipfile.ZIP_DEFLATED)\n"
                                     "    z.writestr('raw.bin', b'\\x00\\x01' * 999)\n"
                                     "    z.comment = b'kept with the entries'\n",
                                     dir.file("a.zip"), dir.file("notes.txt"), dir.file("Sales.bak")});
    ASSERT_TRUE(made.ok) << made.output.toStdString();
    SetMode(dir.file("a.zip"), 0640);
    const QByteArray bytes = BackupLikeBytes(2 * ziparchive::kBlockSize + 99);
    dir.write("Sales.bak", bytes);

    ASSERT_EQ(compress("Sales.bak", "a.zip"), 1) << lastError;

    EXPECT_EQ(dir.entries(), (QStringList{"Sales.bak", "a.zip", "notes.txt"}));
    EXPECT_TRUE(UnzipTest(dir.file("a.zip")).ok);
    const ZipListing z = PythonZipListing(
        dir.file("a.zip"), {{"notes.txt", dir.file("notes.txt")}, {"Sales.bak", dir.file("Sales.bak")}});
    ASSERT_TRUE(z.opened) << z.error.toStdString();
    EXPECT_EQ(z.testzip, "");
    EXPECT_EQ(z.comment, "kept with the entries");
    ASSERT_EQ(z.entries.size(), 3u);
    EXPECT_EQ(z.entries[0].name, "notes.txt");
    EXPECT_TRUE(z.entries[0].sameBytes);
    EXPECT_EQ(z.entries[1].name, "raw.bin");
    EXPECT_EQ(z.entries[1].method, 0);
    EXPECT_EQ(z.entries[1].size, 1998);
    EXPECT_EQ(z.entries[2].name, "Sales.bak");
    EXPECT_TRUE(z.entries[2].sameBytes);
    struct stat st {};
    ASSERT_EQ(::stat(Native(dir.file("a.zip")).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(ZipWriter, AFileAtTheNameThatIsNoZipArchiveIsLeftAsItIs) {
    dir.write("Sales.bak", BackupLikeBytes(20000));
    dir.write("a.zip", "not an archive at all");
    EXPECT_EQ(compress("Sales.bak", "a.zip"), 0);
    EXPECT_EQ(dir.read("a.zip"), "not an archive at all");

    ASSERT_TRUE(QDir(dir.path()).mkdir("b.zip"));
    EXPECT_EQ(compress("Sales.bak", "b.zip"), 0);
    EXPECT_EQ(dir.entries(), (QStringList{"Sales.bak", "a.zip", "b.zip"}));
}

// Runs the archive step's compress under a file-size limit, as a full disk stops it.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = previous_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousHandler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit previous_{};
    void (*previousHandler_)(int) = nullptr;
};

TEST_F(ZipWriter, NothingIsStoredAndNothingLeftWhenTheFileCannotBeArchived) {
    const QByteArray bytes = BackupLikeBytes(6 * ziparchive::kBlockSize);
    SetMode(dir.path(), 0755);
    ASSERT_TRUE(QDir(dir.path()).mkdir("locked"));
    dir.write("locked/Sales.bak", bytes);
    SetMode(dir.file("locked"), 0555);
    dir.write("Sales.rar", bytes);
    dir.write("Sales.bak", bytes);
    ASSERT_TRUE(QDir(dir.path()).mkdir("folder.bak"));
    ASSERT_EQ(::mkfifo(Native(dir.file("pipe.bak")).c_str(), 0644), 0);
    const QStringList before = dir.entries();

    EXPECT_EQ(compress("missing.bak", "a.zip"), 0);
    EXPECT_EQ(lastErrorCode, ENOENT);
    EXPECT_EQ(compress("folder.bak", "a.zip"), 0);
    // A pipe is not waited on.
    EXPECT_EQ(compress("pipe.bak", "a.zip"), 0);
    {
        WithoutRootRights nobody;
        EXPECT_EQ(compress("locked/Sales.bak", "locked/a.zip"), 0);
        EXPECT_EQ(lastErrorCode, EACCES) << lastError;
    }
    for (const QString& file : {QStringLiteral("Sales.rar"), QStringLiteral("Sales.bak")}) {
        SCOPED_TRACE(file.toStdString());
        FileSizeLimit fullDisk(64 * 1024);
        EXPECT_EQ(compress(file, "a.zip"), 0);
        EXPECT_EQ(lastErrorCode, EFBIG) << lastError;
    }

    EXPECT_EQ(dir.entries(), before);
    EXPECT_EQ(QDir(dir.file("locked")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"Sales.bak"});
    EXPECT_EQ(dir.read("Sales.bak"), bytes);
    EXPECT_EQ(dir.read("locked/Sales.bak"), bytes);
    SetMode(dir.file("locked"), 0755);
}

TEST_F(ZipWriter, AFileThatChangesWhileItIsReadIsNotStored) {
    dir.write("Sales.bak", BackupLikeBytes(4 * ziparchive::kBlockSize));
    zip.OnProgress = [&](uint64_t) {
        QFile f(dir.file("Sales.bak"));
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write("still being written");
    };
    EXPECT_EQ(compress("Sales.bak", "a.zip"), 0);
    EXPECT_EQ(dir.entries(), QStringList{"Sales.bak"});
}

// Once, on a sparse file, for the CI's sake: a backup of 4 GiB and more is stored with Zip64.
TEST_F(ZipWriter, ABackupOfFourGibibytesAndMoreIsStoredWithZip64) {
    const qint64 size = (qint64{4} << 30) + 3 * ziparchive::kBlockSize + 17;
    const QByteArray head = BackupLikeBytes(ziparchive::kBlockSize);
    {
        QFile f(dir.file("Big.bak"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(head), head.size());
        if (!f.resize(size))
            GTEST_SKIP() << "this file system takes no sparse file of " << size << " bytes";
        ASSERT_TRUE(f.seek(size - head.size()));
        ASSERT_EQ(f.write(head), head.size());
    }
    ASSERT_EQ(compress("Big.bak", "Big.zip"), 1) << lastError;

    const ToolRun unzip = UnzipTest(dir.file("Big.zip"));
    EXPECT_TRUE(unzip.ok) << unzip.output.toStdString();
    // unzip has inflated it and checked its CRC-32; Python reads the headers.
    const ZipListing z = PythonZipListing(dir.file("Big.zip"), {}, false);
    ASSERT_TRUE(z.opened) << z.error.toStdString();
    ASSERT_EQ(z.entries.size(), 1u);
    EXPECT_EQ(z.entries[0].size, size);
    EXPECT_TRUE(z.entries[0].zip64);
    EXPECT_EQ(z.entries[0].versionNeeded, 45);
}

} // namespace
