// The restore's extraction of an archive's one entry: archives of the tools a user
// has (and of our own writer), what it refuses, damage found before any file is
// left, and a folder without room or a write that fails.

#include "archive/TZip.h"
#include "archive/ZipExtract.h"
#include "archive/ZipRecords.h"
#include "tests/support/SmallFileSystem.h"
#include "tests/support/TestFiles.h"
#include "tests/support/ZipReaders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

const QString kPython = QStringLiteral("/usr/bin/python3");

// Bytes that Deflate shrinks but not to nothing, over several of the extraction's chunks.
QByteArray backupBytes(int size) {
    QByteArray bytes("TAPE");
    quint32 x = 12345;
    while (bytes.size() < size) {
        x = x * 1103515245u + 12345u;
        bytes += QByteArray::number(x >> 20) + (x & 0x100 ? " page\n" : " row ");
    }
    bytes.truncate(size);
    return bytes;
}

std::string local(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

// Runs a Python snippet with the archive's path as argv[1] and the backup's as argv[2].
void python(const QString& code, const QString& zip, const QString& backup) {
    const ToolRun run = RunTool(kPython, {"-c", code, zip, backup});
    ASSERT_TRUE(run.ok) << run.output.toStdString();
}

class Extract : public ::testing::Test {
protected:
    TempFolder dir;
    QByteArray bytes = backupBytes(3 << 20);

    void SetUp() override { dir.write("Sales.bak", bytes); }

    QString zip() const { return dir.file("Sales.zip"); }

    // Names in the folder besides the backup and the archive.
    QStringList leftOver() const {
        QStringList names = dir.entries();
        names.removeAll("Sales.bak");
        names.removeAll("Sales.zip");
        return names;
    }

    // The error the extraction ends with; a success fails the test.
    QString errorOf(const QString& archive) {
        try {
            const archive::ExtractedFile file = archive::ExtractSoleEntry(local(archive));
            ADD_FAILURE() << "unpacked into " << file.path;
            QFile::remove(QFile::decodeName(file.path.c_str()));
        } catch (const archive::ExtractError& e) {
            return QString::fromUtf8(e.what());
        }
        return {};
    }

    void expectUnpacks(const QString& archive, const QByteArray& expected) {
        const archive::ExtractedFile file = archive::ExtractSoleEntry(local(archive));
        const QString path = QFile::decodeName(file.path.c_str());
        EXPECT_TRUE(path.startsWith(QFileInfo(archive).path() + u'/')) << file.path;
        QFile in(path);
        ASSERT_TRUE(in.open(QIODevice::ReadOnly)) << file.path;
        EXPECT_TRUE(in.readAll() == expected);
        EXPECT_EQ(QFileInfo(path).permissions() & 0x7777, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                              QFileDevice::ReadUser | QFileDevice::WriteUser);
        struct stat st {};
        ASSERT_EQ(::stat(file.path.c_str(), &st), 0);
        EXPECT_TRUE(archive::IdentityOf(st) == file.identity);
        EXPECT_TRUE(archive::RemoveIfUnchanged(file.path, file.identity));
    }

    // The one entry's local header, with the directory's sizes where a data descriptor follows the data.
    archive::LocalRecord localRecord(const QString& archive) {
        const int fd = ::open(local(archive).c_str(), O_RDONLY);
        const archive::FileBytes file(fd, "archive");
        const archive::Directory d = archive::ReadDirectory(file);
        archive::LocalRecord l = archive::ReadLocalHeader(file, d.entries.at(0).localHeaderOffset);
        l.compressedSize = d.entries.at(0).compressedSize;
        ::close(fd);
        return l;
    }

    void patch(const QString& archive, qint64 offset, char x) {
        QFile f(archive);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.seek(offset));
        char c = 0;
        ASSERT_TRUE(f.getChar(&c));
        ASSERT_TRUE(f.seek(offset));
        ASSERT_TRUE(f.putChar(static_cast<char>(c ^ x)));
    }
};

TEST(UnpackedName, TheArchiveNameWithoutItsExtensionThenRestoreAndTheDigits) {
    EXPECT_EQ(archive::UnpackedName("Sales_20240131_142507.zip", "0a1b2c3d"),
              "Sales_20240131_142507.restore-0a1b2c3d.bak");
    EXPECT_EQ(archive::UnpackedName("Sales.2024.zip", "0a1b2c3d"), "Sales.2024.restore-0a1b2c3d.bak");
    EXPECT_EQ(archive::UnpackedName("Sales", "0a1b2c3d"), "Sales.restore-0a1b2c3d.bak");
}

TEST_F(Extract, ArchivesOfEveryToolUnpackToTheBackup) {
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"our own writer",
         [&] {
             TZip z;
             z.SetArchiveFile(local(zip()));
             z.FileSpec = {local(dir.file("Sales.bak"))};
             ASSERT_EQ(z.Compress(), 1) << z.LastError();
         }},
        {"Info-ZIP zip",
         [&] {
             ASSERT_TRUE(RunTool("zip", {"-q", "-j", zip(), dir.file("Sales.bak")}).ok);
         }},
        {"Info-ZIP zip to a pipe (a data descriptor)",
         [&] {
             ASSERT_TRUE(
                 RunTool("sh", {"-c", "zip -q - \"$1\" | cat > \"$2\"", "sh", dir.file("Sales.bak"), zip()})
                     .ok);
         }},
        {"7-Zip",
         [&] {
             ASSERT_TRUE(RunTool("7zz", {"a", "-tzip", "-bso0", "-bsp0", zip(), dir.file("Sales.bak")}).ok);
         }},
        {"Python's zipfile",
         [&] {
             python("import sys, zipfile\n"
                    "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z: z.write(sys.argv[2], "
                    "'Sales.bak')",
                    zip(), dir.file("Sales.bak"));
         }},
        {"Python's zipfile to a pipe (a data descriptor)",
         [&] {
             const QString code = "import sys, zipfile\n"
                                  "with zipfile.ZipFile(sys.stdout.buffer, 'w', zipfile.ZIP_DEFLATED) as z: "
                                  "z.write(sys.argv[1], 'Sales.bak')";
             ASSERT_TRUE(RunTool("sh", {"-c", "\"$1\" -c \"$2\" \"$3\" | cat > \"$4\"", "sh", kPython, code,
                                        dir.file("Sales.bak"), zip()})
                             .ok);
         }},
        {"Python's zipfile, stored, with Zip64 records",
         [&] {
             python("import sys, zipfile\n"
                    "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:\n"
                    "    with z.open('Sales.bak', 'w', force_zip64=True) as e: e.write(open(sys.argv[2], "
                    "'rb').read())",
                    zip(), dir.file("Sales.bak"));
         }},
        {"an entry whose name leads out of the folder",
         [&] {
             python("import sys, zipfile\n"
                    "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z: z.write(sys.argv[2], "
                    "'../../etc/Sales.bak')",
                    zip(), dir.file("Sales.bak"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(zip());
        c.make();
        EXPECT_EQ(bool(localRecord(zip()).flags & archive::kFlagDataDescriptor),
                  QString(c.what).contains("pipe"));
        expectUnpacks(zip(), bytes);
        EXPECT_EQ(leftOver(), QStringList());
    }
}

TEST_F(Extract, ArchivesItCannotRestoreFromAreRefusedWithNothingLeft) {
    dir.write("Other.bak", "another file");
    ASSERT_TRUE(QDir(dir.path()).mkdir("Folder"));
    struct Case {
        const char* what;
        QStringList zipArguments; // run in the folder
        const char* error;
    };
    const Case cases[] = {
        {"two entries", {"-q", "Sales.zip", "Sales.bak", "Other.bak"}, "are 2 intrari"},
        {"a folder entry", {"-q", "Sales.zip", "Folder"}, "este un folder"},
        {"an encrypted entry", {"-q", "-P", "secret", "Sales.zip", "Sales.bak"}, "este criptata"},
        {"bzip2", {"-q", "-Z", "bzip2", "Sales.zip", "Sales.bak"}, "metoda 12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(zip());
        ASSERT_TRUE(
            RunTool("sh", QStringList{"-c", "cd \"$0\" && exec zip \"$@\"", dir.path()} + c.zipArguments).ok);
        const QString error = errorOf(zip());
        EXPECT_TRUE(error.contains(c.error)) << error.toStdString();
        EXPECT_TRUE(error.contains(zip())) << error.toStdString();
        QStringList left = leftOver();
        left.removeAll("Other.bak");
        left.removeAll("Folder");
        EXPECT_EQ(left, QStringList());
    }
}

TEST_F(Extract, DamageIsFoundAndLeavesNoFile) {
    const QByteArray zipOf = [&] {
        python("import sys, zipfile\n"
               "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z: z.write(sys.argv[2], "
               "'Sales.bak')",
               zip(), dir.file("Sales.bak"));
        return dir.read("Sales.zip");
    }();
    const archive::LocalRecord l = localRecord(zip());
    struct Case {
        const char* what;
        std::function<void()> damage;
        const char* error;
    };
    const Case cases[] = {
        {"a byte flipped in the data",
         [&] { patch(zip(), qint64(l.dataOffset + l.compressedSize / 2), 0x10); }, "deteriorata: "},
        {"a byte flipped in the last block",
         [&] { patch(zip(), qint64(l.dataOffset + l.compressedSize - 3), 0x01); }, "deteriorata: "},
        {"cut short", [&] { ASSERT_TRUE(QFile::resize(zip(), zipOf.size() / 2)); },
         "directorul ei nu poate fi citit"},
        {"cut short by one byte", [&] { ASSERT_TRUE(QFile::resize(zip(), zipOf.size() - 1)); },
         "directorul ei nu poate fi citit"},
        {"a local header whose name differs", [&] { patch(zip(), 30, 0x20); }, "antetul local"},
        {"a local header whose CRC-32 differs", [&] { patch(zip(), 14, 0x01); }, "antetul local"},
        {"a local header whose method differs", [&] { patch(zip(), 8, 0x08); }, "antetul local"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dir.write("Sales.zip", zipOf);
        c.damage();
        const QString error = errorOf(zip());
        EXPECT_TRUE(error.contains(c.error)) << error.toStdString();
        EXPECT_TRUE(error.startsWith("Arhiva \"" + zip() + "\"")) << error.toStdString();
        EXPECT_EQ(leftOver(), QStringList());
    }

    // Stored data and a data descriptor: the CRC-32 and the descriptor are all there is to go by.
    python(
        "import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z: z.write(sys.argv[2], 'Sales.bak')",
        zip(), dir.file("Sales.bak"));
    patch(zip(), qint64(localRecord(zip()).dataOffset + 1000), 0x01);
    EXPECT_TRUE(errorOf(zip()).contains("CRC-32")) << errorOf(zip()).toStdString();
    QFile::remove(zip());
    ASSERT_TRUE(
        RunTool("sh", {"-c", "zip -q - \"$1\" | cat > \"$2\"", "sh", dir.file("Sales.bak"), zip()}).ok);
    const archive::LocalRecord piped = localRecord(zip());
    ASSERT_TRUE(piped.flags & archive::kFlagDataDescriptor);
    patch(zip(), qint64(piped.dataOffset + piped.compressedSize + 4), 0x01); // the descriptor's CRC-32
    EXPECT_TRUE(errorOf(zip()).contains("descriptorul de date")) << errorOf(zip()).toStdString();
    EXPECT_EQ(leftOver(), QStringList());
}

TEST_F(Extract, AFolderThatTakesNoFileIsNamed) {
    ASSERT_TRUE(RunTool("zip", {"-q", "-j", zip(), dir.file("Sales.bak")}).ok);
    SetMode(zip(), 0644);
    SetMode(dir.path(), 0555);
    QString error;
    {
        WithoutRootRights nobody;
        error = errorOf(zip());
    }
    SetMode(dir.path(), 0755);
    EXPECT_TRUE(error.startsWith("In folderul \"" + dir.path() + "\" nu se poate crea"))
        << error.toStdString();
    EXPECT_EQ(leftOver(), QStringList());
}

TEST_F(Extract, AWriteThatFailsPartWayLeavesNoFile) {
    ASSERT_TRUE(RunTool("zip", {"-q", "-j", zip(), dir.file("Sales.bak")}).ok);
    // As a quota would: the room is there, the writes stop short of the whole.
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    small.rlim_cur = 1 << 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const QString error = errorOf(zip());
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, previous);
    EXPECT_TRUE(error.startsWith("Fisierul de back-up din arhiva (" + QString::number(bytes.size()) +
                                 " octeti) nu a putut fi scris in folderul \"" + dir.path() + "\""))
        << error.toStdString();
    EXPECT_EQ(leftOver(), QStringList());
}

TEST_F(Extract, AFolderWithoutRoomEndsItBeforeAnythingIsWritten) {
    const char* small = SmallFolder();
    if (small == nullptr) {
        RunInSmallFileSystem(1024);
        return;
    }
    const QString folder = QFile::decodeName(small);
    const QString archive = folder + "/Sales.zip";
    // Four mebibytes of zeros: a small archive, a large entry.
    TempFolder outside;
    outside.write("Sales.bak", QByteArray(4 << 20, '\0'));
    ASSERT_TRUE(RunTool("zip", {"-q", "-j", archive, outside.file("Sales.bak")}).ok);
    archive::ExtractChunkHook() = [](uint64_t) { ADD_FAILURE() << "a chunk was written"; };
    const QString error = errorOf(archive);
    archive::ExtractChunkHook() = nullptr;
    EXPECT_TRUE(QRegularExpression("^Nu este loc in folderul \"" + QRegularExpression::escape(folder) +
                                   "\" pentru fisierul de back-up din arhiva: are 4194304 octeti, iar liberi "
                                   "sunt \\d+ octeti\\.$")
                    .match(error)
                    .hasMatch())
        << error.toStdString();
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"Sales.zip"});
}

TEST_F(Extract, GivenUpOnBetweenChunksLeavesNoFile) {
    ASSERT_TRUE(RunTool("zip", {"-q", "-j", zip(), dir.file("Sales.bak")}).ok);
    for (const uint64_t at : {uint64_t(1) << 20, uint64_t(bytes.size())}) {
        std::atomic<bool> abandon{false};
        archive::ExtractOptions options;
        options.abandon = &abandon;
        std::vector<uint64_t> seen;
        options.progress = [&](uint64_t written, uint64_t size) {
            EXPECT_EQ(size, uint64_t(bytes.size()));
            seen.push_back(written);
            if (written >= at)
                abandon = true;
        };
        EXPECT_THROW(archive::ExtractSoleEntry(local(zip()), options), archive::ExtractAbandoned);
        ASSERT_FALSE(seen.empty());
        EXPECT_GE(seen.back(), at);
        EXPECT_EQ(leftOver(), QStringList());
    }
}

} // namespace
