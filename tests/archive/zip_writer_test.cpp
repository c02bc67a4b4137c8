// The window's archive component on its own: the archives it writes as readers
// nobody here wrote see them, and the archives it does not write.

#include "archive/DeflateSplice.h"
#include "archive/ParallelDeflate.h"
#include "archive/TZip.h"
#include "emulator/engine/Content.h"
#include "tests/support/TestFiles.h"
#include "tests/support/WriterHooksScope.h"
#include "tests/support/ZipReaders.h"

#include <QDir>
#include <QFile>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <mutex>
#include <random>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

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

// Bytes Deflate cannot shrink.
QByteArray RandomBytes(qint64 size, uint32_t seed = 11) {
    QByteArray bytes(size, Qt::Uninitialized);
    std::mt19937 random(seed);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(random());
    return bytes;
}

std::string Native(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

struct stat StatOf(const QString& path) {
    struct stat st {};
    EXPECT_EQ(::stat(Native(path).c_str(), &st), 0) << path.toStdString();
    return st;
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
    const QByteArray bytes = BackupLikeBytes(5 * archive::kChunkSize + 12345);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.toStdString());
        dir.write(c.file, bytes);
        SetMode(dir.file(c.file), 0640);
        ASSERT_EQ(compress(c.file, "a.zip"), 1) << lastError;
        EXPECT_EQ(dir.entries(), Sorted({"a.zip", c.file})) << "no temporary file left";
        // What it stored is the file as it was read, for the delete to check against.
        ASSERT_EQ(zip.Stored().size(), 1u);
        EXPECT_EQ(zip.Stored()[0].path, Native(dir.file(c.file)));
        EXPECT_TRUE(zip.Stored()[0].identity == archive::IdentityOf(StatOf(dir.file(c.file))));

        EXPECT_EQ(ReadersFaults(dir.file("a.zip"), {{c.file, dir.file(c.file)}}), "");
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
        // Made on Unix: the name as it is, the file's mode, the DOS archive bit.
        EXPECT_EQ(e.madeBy, 3);
        EXPECT_EQ(e.externalAttributes, (0100640u << 16) | 0x20u);

        QFile::remove(dir.file("a.zip"));
        QFile::remove(dir.file(c.file));
    }
}

TEST_F(ZipWriter, TheBytesDoNotDependOnTheNumberOfThreads) {
    // Chunks that end in dynamic blocks (pages), stored ones (random bytes) and long matches (zeros).
    const std::function<QByteArray(qint64)> contents[] = {
        [](qint64 size) { return BackupLikeBytes(size, static_cast<uint64_t>(size)); },
        [](qint64 size) { return RandomBytes(size); },
        [](qint64 size) { return QByteArray(size, '\0'); },
    };
    for (const auto& content : contents)
        for (qint64 size : {qint64{0}, qint64{archive::kChunkSize}, qint64{9 * archive::kChunkSize + 777}}) {
            SCOPED_TRACE(size);
            dir.write("Sales.bak", content(size));
            ASSERT_EQ(compress("Sales.bak", "one.zip", 1), 1) << lastError;
            for (const unsigned threads : {2u, 7u, archive::kMaxThreads}) {
                ASSERT_EQ(compress("Sales.bak", "many.zip", threads), 1) << lastError;
                EXPECT_EQ(dir.read("one.zip"), dir.read("many.zip")) << threads << " threads";
                QFile::remove(dir.file("many.zip"));
            }
            EXPECT_EQ(ReadersFaults(dir.file("one.zip"), {{"Sales.bak", dir.file("Sales.bak")}}), "");
            QFile::remove(dir.file("one.zip"));
        }
}

TEST_F(ZipWriter, ProgressCountsTheBytesReadOnTheCallingThread) {
    const qint64 size = 3 * archive::kChunkSize + 5;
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
    EXPECT_EQ(seen, (std::vector<uint64_t>{archive::kChunkSize, 2 * archive::kChunkSize,
                                           3 * archive::kChunkSize, static_cast<uint64_t>(size)}));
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
    const QByteArray bytes = BackupLikeBytes(2 * archive::kChunkSize + 99);
    dir.write("Sales.bak", bytes);

    ASSERT_EQ(compress("Sales.bak", "a.zip"), 1) << lastError;

    EXPECT_EQ(dir.entries(), (QStringList{"Sales.bak", "a.zip", "notes.txt"}));
    EXPECT_EQ(ReadersFaults(dir.file("a.zip")), "");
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
    const QByteArray bytes = BackupLikeBytes(6 * archive::kChunkSize);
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
    // Appended to, and written over in place with as many bytes, its size unchanged.
    for (const QIODevice::OpenMode mode : {QIODevice::Append, QIODevice::ReadWrite}) {
        SCOPED_TRACE(static_cast<int>(mode));
        dir.write("Sales.bak", BackupLikeBytes(4 * archive::kChunkSize));
        WaitTillFileTimesArePast(dir.file("Sales.bak"));
        zip.OnProgress = [&](uint64_t) {
            QFile f(dir.file("Sales.bak"));
            ASSERT_TRUE(f.open(mode));
            f.write("still being written");
        };
        EXPECT_EQ(compress("Sales.bak", "a.zip"), 0);
        EXPECT_EQ(dir.entries(), QStringList{"Sales.bak"});
        EXPECT_TRUE(zip.Stored().empty());
    }
}

TEST_F(ZipWriter, NamesOutsideAsciiShowAndExtractAsTheyAreWithEveryReader) {
    const QByteArray bytes = BackupLikeBytes(3 * archive::kChunkSize + 5);
    for (const char* utf8 : {"Vânzări ş.a. 2024.bak", "Продажи.bak", "売上 €.bak"}) {
        const QString name = QString::fromUtf8(utf8);
        SCOPED_TRACE(utf8);
        dir.write(name, bytes);
        ASSERT_EQ(compress(name, "a.zip"), 1) << lastError;
        for (const auto& [reader, listed] : ReaderNames(dir.file("a.zip")))
            EXPECT_EQ(listed, QStringList{name}) << reader.toStdString();
        TempFolder out;
        const ToolRun unzip = RunTool("unzip", {"-q", dir.file("a.zip"), "-d", out.path()});
        EXPECT_TRUE(unzip.ok) << unzip.output.toStdString();
        EXPECT_EQ(out.entries(), QStringList{name});
        EXPECT_TRUE(out.read(name) == bytes);
        QFile::remove(dir.file("a.zip"));
        QFile::remove(dir.file(name));
    }

    // A Linux name need not be UTF-8: such a one is not flagged as UTF-8, and still read.
    const std::string odd = Native(dir.path()) + "/Sales\xff.bak";
    const int fd = ::open(odd.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), static_cast<size_t>(bytes.size())), bytes.size());
    ::close(fd);
    zip.SetArchiveFile(Native(dir.file("a.zip")));
    zip.FileSpec = {odd};
    ASSERT_EQ(zip.Compress(), 1) << zip.LastError();
    EXPECT_EQ(ReadersFaults(dir.file("a.zip")), "");
    const ZipListing z = PythonZipListing(dir.file("a.zip"), {}, false);
    ASSERT_EQ(z.entries.size(), 1u);
    EXPECT_FALSE(z.entries[0].utf8Name);
    // A name Qt cannot hold: the folder's removal would pass it over.
    ::unlink(odd.c_str());
}

TEST_F(ZipWriter, AnArchiveNameAsLongAsTheFolderTakesIsWrittenWithOrWithoutUnnamedFiles) {
    // 255 bytes, and 254 in two-byte letters: the folder's longest names.
    const QString names[] = {QString(251, u'S') + ".zip", QString::fromUtf8("ă").repeated(125) + ".zip"};
    dir.write("Sales.bak", BackupLikeBytes(70000));
    for (const bool refused : {false, true})
        for (const QString& name : names)
            for (const bool existing : {false, true}) {
                SCOPED_TRACE(testing::Message() << "unnamed files refused " << refused << ", " << name.size()
                                                << " letters, existing " << existing);
                WriterHooksScope hooks;
                hooks->refuseUnnamedFiles = refused;
                if (existing) {
                    ASSERT_EQ(compress("Sales.bak", name), 1) << lastError;
                }
                QStringList during;
                hooks->stage = [&](archive::Stage stage) {
                    if (stage == archive::Stage::DirectoryWritten)
                        during = dir.entries();
                };
                ASSERT_EQ(compress("Sales.bak", name), 1) << lastError;
                EXPECT_EQ(dir.entries(), Sorted({"Sales.bak", name}));
                EXPECT_EQ(ReadersFaults(dir.file(name)), "");
                // An unnamed file is in no listing; a named one has a name the folder takes.
                QStringList temporary = during;
                temporary.removeAll("Sales.bak");
                temporary.removeAll(name);
                if (refused) {
                    ASSERT_EQ(temporary.size(), 1) << during.join(", ").toStdString();
                    EXPECT_TRUE(temporary[0].endsWith(".tmp"));
                    EXPECT_LE(QFile::encodeName(temporary[0]).size(), 255);
                } else {
                    EXPECT_EQ(temporary, QStringList{});
                }
                QFile::remove(dir.file(name));
            }
}

const char* StageName(archive::Stage stage) {
    switch (stage) {
    case archive::Stage::DirectoryWritten:
        return "directory written";
    case archive::Stage::Flushed:
        return "flushed";
    case archive::Stage::Checked:
        return "checked";
    case archive::Stage::Linked:
        return "linked";
    case archive::Stage::Committed:
        return "committed";
    }
    return "?";
}

bool IsFolder(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

TEST_F(ZipWriter, TheArchiveIsOnDiskBeforeItIsCheckedAndPutAtItsName) {
    dir.write("Sales.bak", BackupLikeBytes(5 * archive::kChunkSize));
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing);
        WriterHooksScope hooks;
        std::mutex mutex;
        QStringList events;
        const auto log = [&](const QString& event) {
            std::lock_guard lock(mutex);
            if (events.isEmpty() || events.back() != event)
                events << event;
        };
        hooks->flush = [&](int fd) {
            log(IsFolder(fd) ? "flush folder" : "flush archive");
            return ::fsync(fd);
        };
        hooks->readBack = [&](uint64_t, uint8_t*, size_t) { log("read back"); };
        hooks->stage = [&](archive::Stage stage) { log(StageName(stage)); };

        ASSERT_EQ(compress("Sales.bak", "a.zip"), 1) << lastError;

        QStringList expected{"read back", "directory written", "flush archive",
                             "flushed",   "read back",         "checked"};
        if (existing)
            expected << "linked";
        expected << "flush folder"
                 << "committed";
        EXPECT_EQ(events, expected);
    }
}

TEST_F(ZipWriter, AFlushThatFailsStoresNothing) {
    dir.write("Sales.bak", BackupLikeBytes(5 * archive::kChunkSize));
    for (const bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "the folder's flush" : "the archive's flush");
        WriterHooksScope hooks;
        hooks->flush = [&](int fd) {
            if (IsFolder(fd) != folder)
                return ::fsync(fd);
            errno = EIO;
            return -1;
        };
        EXPECT_EQ(compress("Sales.bak", "a.zip"), 0);
        EXPECT_EQ(lastErrorCode, EIO) << lastError;
        EXPECT_EQ(dir.entries(), QStringList{"Sales.bak"});
    }
}

// Flips the lowest bit of the byte at `at` of the archive file, as it is read back.
std::function<void(uint64_t, uint8_t*, size_t)> FlipByteAt(uint64_t at) {
    return [at](uint64_t offset, uint8_t* bytes, size_t size) {
        if (at >= offset && at < offset + size)
            bytes[at - offset] ^= 1;
    };
}

TEST_F(ZipWriter, BytesReadBackThatDifferFromThoseWrittenStoreNothing) {
    struct Case {
        const char* what;
        QString file;
        QByteArray bytes;
        // Where in the archive, found in one written without the fault (the same bytes).
        std::function<qsizetype(const QByteArray& archive)> at;
    };
    // "Sales.rar" and "Sales.bak": their data begins after a local header of 30 + 9 bytes.
    const auto inData = [](const QByteArray&) { return 39 + 1000; };
    const Case cases[] = {
        // Same size, other bytes: only their CRC-32 tells.
        {"a stored block", "Sales.rar", BackupLikeBytes(3 * archive::kChunkSize), inData},
        {"a Deflate block of bytes it could not shrink, stored in it", "Sales.bak",
         RandomBytes(3 * archive::kChunkSize), inData},
        // The last chunk of several, Deflate data whose end only it reads.
        {"the last chunk", "Sales.bak", BackupLikeBytes(3 * archive::kChunkSize + 5000),
         [](const QByteArray& zip) { return zip.indexOf("PK\1\2") - 10; }},
        // What only the check of the whole archive reads.
        {"the local header's CRC-32", "Sales.bak", BackupLikeBytes(70000),
         [](const QByteArray&) { return 14; }},
        {"the local header's name", "Sales.bak", BackupLikeBytes(70000),
         [](const QByteArray&) { return 30; }},
        {"the directory record's size", "Sales.bak", BackupLikeBytes(70000),
         [](const QByteArray& zip) { return zip.indexOf("PK\1\2") + 24; }},
        {"the end record's count", "Sales.bak", BackupLikeBytes(70000),
         [](const QByteArray& zip) { return zip.lastIndexOf("PK\5\6") + 10; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dir.write(c.file, c.bytes);
        ASSERT_EQ(compress(c.file, "probe.zip"), 1) << lastError;
        const qsizetype at = c.at(dir.read("probe.zip"));
        QFile::remove(dir.file("probe.zip"));

        WriterHooksScope hooks;
        hooks->readBack = FlipByteAt(static_cast<uint64_t>(at));
        EXPECT_EQ(compress(c.file, "a.zip"), 0);
        EXPECT_EQ(dir.entries(), QStringList{c.file});
        EXPECT_TRUE(dir.read(c.file) == c.bytes);
        QFile::remove(dir.file(c.file));
        QFile::remove(dir.file("a.zip"));
    }
}

TEST_F(ZipWriter, DeflateDataThatDoesNotInflateToTheFileStoresNothing) {
    // As a faulty compressor or splice would hand its chunks over: the file gets
    // exactly these bytes, so only inflating them again shows the fault.
    struct Case {
        const char* what;
        int chunk; // of the five
        std::function<void(uint8_t* bytes, size_t& size)> fault;
    };
    const Case cases[] = {
        {"the first chunk's empty stored block a byte short", 0, [](uint8_t*, size_t& size) { --size; }},
        {"a middle chunk without its empty stored block's lengths", 2,
         [](uint8_t*, size_t& size) { size -= 4; }},
        {"a middle chunk's first block final", 1, [](uint8_t* bytes, size_t&) { bytes[0] |= 1; }},
        {"a bit flipped in the first chunk", 0, [](uint8_t* bytes, size_t&) { bytes[100] ^= 4; }},
        {"a bit flipped in the last chunk", 4, [](uint8_t* bytes, size_t& size) { bytes[size / 2] ^= 4; }},
    };
    const QByteArray bytes = BackupLikeBytes(4 * archive::kChunkSize + 5000);
    dir.write("Sales.bak", bytes);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriterHooksScope hooks;
        int chunk = 0;
        hooks->toWrite = [&](uint64_t, uint8_t* data, size_t& size) {
            if (chunk++ == c.chunk)
                c.fault(data, size);
        };
        EXPECT_EQ(compress("Sales.bak", "a.zip", 3), 0);
        EXPECT_GT(chunk, c.chunk);
        EXPECT_EQ(dir.entries(), QStringList{"Sales.bak"});
        EXPECT_TRUE(dir.read("Sales.bak") == bytes);
    }
}

TEST_F(ZipWriter, AChunkWhoseLastBlockMisleadsTheSearchFromTheEndIsArchivedRight) {
    // The first chunk ends in random bytes and then a Deflate stream of their
    // own: libdeflate stores them, and from the end back that stream's final
    // block is the one seen. Inflating the splice shows it wrong, and the walk
    // over the chunk's blocks finds the real one.
    const QByteArray words = BackupLikeBytes(4000, 3);
    libdeflate_compressor* c = libdeflate_alloc_compressor(archive::kDeflateLevel);
    QByteArray inner(static_cast<qsizetype>(libdeflate_deflate_compress_bound(c, 4000)), '\0');
    inner.resize(static_cast<qsizetype>(
        libdeflate_deflate_compress(c, words.data(), 4000, inner.data(), static_cast<size_t>(inner.size()))));
    QByteArray bytes = RandomBytes(static_cast<qint64>(archive::kChunkSize) - inner.size()) + inner;
    {
        std::vector<uint8_t> first(libdeflate_deflate_compress_bound(c, archive::kChunkSize));
        first.resize(
            libdeflate_deflate_compress(c, bytes.data(), archive::kChunkSize, first.data(), first.size()));
        const auto seen = archive::FinalBlockFromEnd(first.data(), first.size());
        ASSERT_TRUE(seen.has_value());
        ASSERT_NE(seen->header, archive::FindFinalBlock(first.data(), first.size()).header);
    }
    libdeflate_free_compressor(c);
    bytes += BackupLikeBytes(3000);
    dir.write("Sales.bak", bytes);
    for (unsigned threads : {1u, 3u}) {
        SCOPED_TRACE(threads);
        ASSERT_EQ(compress("Sales.bak", "a.zip", threads), 1) << lastError;
        EXPECT_EQ(ReadersFaults(dir.file("a.zip"), {{"Sales.bak", dir.file("Sales.bak")}}), "");
        QFile::remove(dir.file("a.zip"));
    }
}

// `script` run by bash in the folder, with the file to put in the archive as notes.txt.
ToolRun MakeArchive(const TempFolder& dir, const QString& script) {
    return RunTool("bash", {"-c", "cd \"$1\" && " + script, "make-archive", dir.path()});
}

TEST_F(ZipWriter, EntriesOfArchivesOtherToolsWroteAreCarriedOver) {
    const char* const makers[] = {
        // Written to a pipe, so that sizes and CRC-32 follow the data in descriptors.
        "python3 -c 'import sys, zipfile\n"
        "with zipfile.ZipFile(sys.stdout.buffer, \"w\", zipfile.ZIP_DEFLATED) as z:\n"
        "    z.write(\"notes.txt\")' | cat > a.zip",
        "7zz a -tzip -bso0 -bsp0 a.zip notes.txt",
        "bsdtar --format zip -cf a.zip notes.txt",
    };
    dir.write("notes.txt", BackupLikeBytes(90000, 5));
    dir.write("Sales.bak", BackupLikeBytes(2 * archive::kChunkSize + 99));
    for (const char* maker : makers) {
        SCOPED_TRACE(maker);
        const ToolRun made = MakeArchive(dir, maker);
        ASSERT_TRUE(made.ok) << made.output.toStdString();
        ASSERT_EQ(compress("Sales.bak", "a.zip"), 1) << lastError;
        EXPECT_EQ(ReadersFaults(dir.file("a.zip"),
                                {{"notes.txt", dir.file("notes.txt")}, {"Sales.bak", dir.file("Sales.bak")}}),
                  "");
        const ZipListing z = PythonZipListing(dir.file("a.zip"), {}, false);
        ASSERT_EQ(z.entries.size(), 2u);
        EXPECT_EQ(z.entries[0].name, "notes.txt");
        EXPECT_EQ(z.entries[1].name, "Sales.bak");
        QFile::remove(dir.file("a.zip"));
    }
}

TEST_F(ZipWriter, AnArchiveWhoseEntriesCannotBeCheckedIsLeftAsItIs) {
    const char* const makers[] = {
        "7zz a -tzip -bso0 -bsp0 -pSecret a.zip notes.txt",
        "python3 -c 'import zipfile\n"
        "with zipfile.ZipFile(\"a.zip\", \"w\", zipfile.ZIP_BZIP2) as z:\n"
        "    z.write(\"notes.txt\")'",
        // Cut off inside its entry's data.
        "7zz a -tzip -bso0 -bsp0 a.zip notes.txt && truncate -s $(($(stat -c %s a.zip) / 2)) a.zip",
        // Its directory record points one byte past its local header.
        "7zz a -tzip -bso0 -bsp0 a.zip notes.txt && python3 -c 'data = bytearray(open(\"a.zip\", "
        "\"rb\").read())\n"
        "at = data.rindex(b\"PK\\1\\2\") + 42\n"
        "data[at] += 1\n"
        "open(\"a.zip\", \"wb\").write(data)'",
    };
    dir.write("notes.txt", BackupLikeBytes(90000, 5));
    dir.write("Sales.bak", BackupLikeBytes(70000));
    for (const char* maker : makers) {
        SCOPED_TRACE(maker);
        const ToolRun made = MakeArchive(dir, maker);
        ASSERT_TRUE(made.ok) << made.output.toStdString();
        const QByteArray before = dir.read("a.zip");
        EXPECT_EQ(compress("Sales.bak", "a.zip"), 0);
        EXPECT_TRUE(dir.read("a.zip") == before);
        EXPECT_EQ(dir.entries(), (QStringList{"Sales.bak", "a.zip", "notes.txt"}));
        QFile::remove(dir.file("a.zip"));
    }
}

// Once, on a sparse file, for the CI's sake: a backup of 4 GiB and more is stored with Zip64.
TEST_F(ZipWriter, ABackupOfFourGibibytesAndMoreIsStoredWithZip64) {
    const qint64 size = (qint64{4} << 30) + 3 * archive::kChunkSize + 17;
    const QByteArray head = BackupLikeBytes(archive::kChunkSize);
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
