#include "archive/TZip.h"

#include "archive/LocalPaths.h"
#include "archive/TempArchiveFile.h"
#include "archive/WriterHooks.h"
#include "archive/ZipContainer.h"
#include "posix/FileDescriptor.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace {

// The window's layout gives the component these.
const char* const kStoreOnly[] = {".ACE", ".ARC", ".ARJ", ".BH",  ".CAB", ".ENC", ".GZ",  ".HA",
                                  ".JAR", ".LHA", ".LZH", ".PAK", ".PK3", ".PK_", ".RAR", ".TAR",
                                  ".TGZ", ".UUE", ".UU",  ".WAR", ".XXE", ".Z",   ".ZIP", ".ZOO"};

bool sameIgnoringAsciiCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// The file's last-write time in local time, as MS-DOS keeps it (two-second steps, 1980 to 2107).
uint32_t dosDateTime(time_t when) {
    struct tm t {};
    if (!localtime_r(&when, &t) || t.tm_year < 80)
        return (0u << 25) | (1u << 21) | (1u << 16);
    if (t.tm_year > 207)
        return (127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u;
    return static_cast<uint32_t>(t.tm_year - 80) << 25 | static_cast<uint32_t>(t.tm_mon + 1) << 21 |
           static_cast<uint32_t>(t.tm_mday) << 16 | static_cast<uint32_t>(t.tm_hour) << 11 |
           static_cast<uint32_t>(t.tm_min) << 5 | static_cast<uint32_t>(t.tm_sec / 2);
}

// The bytes read are the file's as it was: the same file, of the same size and
// modification time, and no other change to it. A new link count alone (the file
// renamed over, as a server puts a new backup in its place) moves the change time
// without touching what was read.
bool unchangedWhileRead(const struct stat& before, const struct stat& after) {
    const archive::FileIdentity a = archive::IdentityOf(before);
    archive::FileIdentity b = archive::IdentityOf(after);
    if (before.st_nlink != after.st_nlink)
        b.changed = a.changed;
    return a == b;
}

struct Input {
    std::string path;
    posix::FileDescriptor file;
    struct stat before {};
    archive::NewEntry entry;
};

} // namespace

TZip::TZip() : StoreFilesOfType(std::begin(kStoreOnly), std::end(kStoreOnly)), DefaultExt(".zip") {}

void TZip::SetArchiveFile(const std::string& path) {
    archiveFile_ = path;
    const std::string name = archive::FileNameOf(path);
    if (!name.empty() && name.find('.') == std::string::npos)
        archiveFile_ += DefaultExt;
}

int TZip::Compress() {
    lastError_.clear();
    lastErrorCode_ = 0;
    stored_.clear();
    try {
        // The archive already there is read through this descriptor, so that what is
        // carried over is the file looked at here.
        posix::FileDescriptor existing;
        struct stat archive {};
        const int archiveFd = ::open(archiveFile_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (archiveFd < 0 && errno != ENOENT)
            throw std::system_error(errno, std::generic_category(), "cannot open " + archiveFile_);
        const bool archiveExists = archiveFd >= 0;
        if (archiveExists) {
            existing = posix::FileDescriptor(archiveFd);
            if (::fstat(archiveFd, &archive) != 0)
                throw std::system_error(errno, std::generic_category(), "cannot look at " + archiveFile_);
            if (!S_ISREG(archive.st_mode))
                throw std::runtime_error(archiveFile_ + " is not a ZIP archive");
        }

        // Every regular file this machine can read; what it cannot take it leaves out.
        std::vector<Input> inputs;
        std::set<std::string> names;
        std::string skipped;
        int skippedCode = 0;
        for (const std::string& path : FileSpec) {
            // Not blocking on a pipe or a device named there: it is left out below anyway.
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
            if (fd < 0) {
                skippedCode = errno;
                skipped = std::system_error(errno, std::generic_category(), "cannot open " + path).what();
                continue;
            }
            Input in;
            in.path = path;
            in.file = posix::FileDescriptor(fd);
            if (::fstat(fd, &in.before) != 0 || !S_ISREG(in.before.st_mode)) {
                skipped = path + " is not a regular file";
                continue;
            }
            if (archiveExists && in.before.st_dev == archive.st_dev && in.before.st_ino == archive.st_ino) {
                skipped = path + " is the archive itself";
                continue;
            }
            in.entry.name = archive::FileNameOf(path);
            if (in.entry.name.empty() || !names.insert(in.entry.name).second)
                continue;
            in.entry.fd = fd;
            in.entry.size = static_cast<uint64_t>(in.before.st_size);
            in.entry.dosDateTime = dosDateTime(in.before.st_mtim.tv_sec);
            in.entry.mode = in.before.st_mode;
            const auto dot = in.entry.name.rfind('.');
            in.entry.deflate = true;
            if (dot != std::string::npos)
                for (const std::string& ext : StoreFilesOfType)
                    if (sameIgnoringAsciiCase(in.entry.name.substr(dot), ext))
                        in.entry.deflate = false;
            inputs.push_back(std::move(in));
        }
        if (inputs.empty()) {
            lastErrorCode_ = skippedCode;
            throw std::runtime_error(skipped.empty() ? "no file to add" : skipped);
        }

        archive::TempArchiveFile temp(archiveFile_,
                                      archiveExists ? std::optional<mode_t>(archive.st_mode) : std::nullopt);
        std::vector<archive::ExpectedEntry> expected;
        archive::ZipWriter zip(temp);
        if (archiveExists)
            zip.CopyEntriesFrom(archiveFd, names, expected);
        for (const Input& in : inputs) {
            expected.push_back(zip.Add(in.entry, Threads, OnProgress));
            struct stat after {};
            if (::fstat(in.entry.fd, &after) != 0 || !unchangedWhileRead(in.before, after))
                throw std::runtime_error(in.entry.name + " changed while it was being archived");
        }
        zip.Close();
        archive::Reach(archive::Stage::DirectoryWritten);
        temp.Sync();
        archive::Reach(archive::Stage::Flushed);
        archive::CheckArchive(temp, expected);
        archive::Reach(archive::Stage::Checked);
        // Linked (when it replaces an archive) and Committed are reached in there.
        temp.Commit(archiveExists);
        for (const Input& in : inputs)
            stored_.push_back({in.path, archive::IdentityOf(in.before)});
        return static_cast<int>(inputs.size());
    } catch (const std::system_error& e) {
        lastError_ = e.what();
        lastErrorCode_ = e.code().value();
    } catch (const std::exception& e) {
        lastError_ = e.what();
    } catch (...) {
        lastError_ = "an unknown failure";
    }
    return 0;
}
