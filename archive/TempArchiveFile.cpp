#include "archive/TempArchiveFile.h"

#include "archive/LocalPaths.h"
#include "archive/WriterHooks.h"
#include "posix/FileDescriptor.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace archive {

namespace {

// Writes are handed to the disk as they go, and flushed every few steps, so that
// the flush at the end waits for little more than the last of them.
constexpr uint64_t kWritebackStep = 8u << 20;
constexpr uint64_t kFlushStep = 32u << 20;
constexpr int kNameAttempts = 100;

[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

int flushFd(int fd) {
    const archive::WriterHooks& hooks = archive::Hooks();
    return hooks.flush ? hooks.flush(fd) : ::fsync(fd);
}

std::string procPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

} // namespace

std::string RandomHexDigits() {
    static const char digits[] = "0123456789abcdef";
    std::random_device device;
    std::string suffix;
    for (int i = 0; i < 8; ++i)
        suffix += digits[device() % 16];
    return suffix;
}

TempArchiveFile::TempArchiveFile(const std::string& finalPath, std::optional<mode_t> mode)
    : name_(FileNameOf(finalPath)), description_("the temporary file of " + finalPath) {
    const std::string folder = FolderOf(finalPath);
    folder_ = posix::FileDescriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder_)
        throwErrno("cannot open the folder " + folder);
    try {
        if (archive::Hooks().refuseUnnamedFiles) {
            errno = EOPNOTSUPP;
        } else {
            fd_ = posix::FileDescriptor(::openat(folder_.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
        }
        if (fd_) {
            // It can only be linked into place through /proc; without that, a named file.
            struct stat viaProc {};
            struct stat own {};
            if (::stat(procPath(fd_.get()).c_str(), &viaProc) == 0 && ::fstat(fd_.get(), &own) == 0 &&
                viaProc.st_ino == own.st_ino && viaProc.st_dev == own.st_dev) {
                unnamed_ = true;
            } else {
                fd_.reset();
            }
        } else if (errno != EOPNOTSUPP && errno != EISDIR) {
            throwErrno("cannot create a file in " + folder);
        }
        if (!fd_)
            openNamed();
        if (mode && ::fchmod(fd_.get(), *mode & 07777) != 0)
            throwErrno("cannot set the permissions of " + description_);
    } catch (...) {
        // The descriptors close with their owners.
        if (!tempName_.empty())
            ::unlinkat(folder_.get(), tempName_.c_str(), 0);
        throw;
    }
    flusher_ = std::thread([this] { flushLoop(); });
}

// `<archive name>.<8 hex digits>.tmp`, the archive name shortened where the
// whole would not fit in the folder's longest name.
std::string TempArchiveFile::temporaryName() const {
    const long longest = ::fpathconf(folder_.get(), _PC_NAME_MAX);
    const size_t limit = longest > 0 ? static_cast<size_t>(longest) : NAME_MAX;
    std::string suffix = ".";
    suffix += RandomHexDigits();
    suffix += ".tmp";
    std::string base = name_;
    if (base.size() + suffix.size() > limit) {
        base.resize(limit > suffix.size() ? limit - suffix.size() : 0);
        // Not in the middle of a UTF-8 character.
        size_t start = base.size();
        while (start > 0 && (static_cast<unsigned char>(base[start - 1]) & 0xC0) == 0x80)
            --start;
        if (start > 0) {
            const unsigned lead = static_cast<unsigned char>(base[start - 1]);
            const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            if (base.size() - (start - 1) < length)
                base.resize(start - 1);
        }
    }
    return base + suffix;
}

void TempArchiveFile::openNamed() {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const std::string name = temporaryName();
        fd_ = posix::FileDescriptor(
            ::openat(folder_.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666));
        if (fd_) {
            tempName_ = name;
            return;
        }
        if (errno != EEXIST)
            throwErrno("cannot create a temporary file beside " + name_);
    }
    throwErrno("cannot create a temporary file beside " + name_);
}

TempArchiveFile::~TempArchiveFile() {
    stopFlushing();
    if (!tempName_.empty())
        ::unlinkat(folder_.get(), tempName_.c_str(), 0);
}

void TempArchiveFile::WriteAt(uint64_t offset, const void* data, size_t n) {
    const posix::Transfer written = posix::WriteFullyAt(fd_.get(), offset, data, n);
    if (offset + written.bytes > end_)
        end_ = offset + written.bytes;
    if (written.error != 0) {
        errno = written.error;
        throwErrno("cannot write " + description_);
    }
    if (end_ - writebackFrom_ >= kWritebackStep)
        startWriteback();
}

void TempArchiveFile::startWriteback() {
    // Only hints: whatever the disk makes of them, Sync reports.
    ::sync_file_range(fd_.get(), static_cast<off_t>(writebackFrom_),
                      static_cast<off_t>(end_ - writebackFrom_), SYNC_FILE_RANGE_WRITE);
    writebackFrom_ = end_;
    if (end_ - flushedAt_ >= kFlushStep) {
        flushedAt_ = end_;
        {
            std::lock_guard lock(flushMutex_);
            flushWanted_ = true;
        }
        flushCv_.notify_one();
    }
}

void TempArchiveFile::flushLoop() {
    std::unique_lock lock(flushMutex_);
    for (;;) {
        flushCv_.wait(lock, [&] { return flushWanted_ || flushStop_; });
        if (flushStop_)
            return;
        flushWanted_ = false;
        lock.unlock();
        ::fdatasync(fd_.get());
        lock.lock();
    }
}

void TempArchiveFile::stopFlushing() {
    if (!flusher_.joinable())
        return;
    {
        std::lock_guard lock(flushMutex_);
        flushStop_ = true;
    }
    flushCv_.notify_one();
    flusher_.join();
}

void TempArchiveFile::ReadAt(uint64_t offset, void* out, size_t n) const {
    const posix::Transfer got = posix::ReadFullyAt(fd_.get(), offset, out, n);
    if (got.error != 0) {
        errno = got.error;
        throwErrno("cannot read back " + description_);
    }
    if (got.bytes < n) {
        errno = EIO;
        throwErrno("cannot read back " + description_ + ": it ends early");
    }
    if (const auto& hook = archive::Hooks().readBack)
        hook(offset, static_cast<uint8_t*>(out), n);
}

void TempArchiveFile::Sync() {
    stopFlushing();
    if (flushFd(fd_.get()) != 0)
        throwErrno("cannot flush " + description_ + " to disk");
}

void TempArchiveFile::Commit(bool replace) {
    if (unnamed_) {
        // The AT_EMPTY_PATH form of linkat would need a privilege; through /proc it needs none.
        const std::string source = procPath(fd_.get());
        if (!replace) {
            if (::linkat(AT_FDCWD, source.c_str(), folder_.get(), name_.c_str(), AT_SYMLINK_FOLLOW) != 0)
                throwErrno("cannot put the archive in place as " + name_);
        } else {
            for (int attempt = 0; tempName_.empty(); ++attempt) {
                const std::string name = temporaryName();
                if (::linkat(AT_FDCWD, source.c_str(), folder_.get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0)
                    tempName_ = name;
                else if (errno != EEXIST || attempt + 1 == kNameAttempts)
                    throwErrno("cannot link " + description_ + " into its folder");
            }
            Reach(Stage::Linked);
        }
    }
    if (!tempName_.empty()) {
        if (replace) {
            if (::renameat(folder_.get(), tempName_.c_str(), folder_.get(), name_.c_str()) != 0)
                throwErrno("cannot rename " + tempName_ + " to " + name_);
        } else if (::renameat2(folder_.get(), tempName_.c_str(), folder_.get(), name_.c_str(),
                               RENAME_NOREPLACE) != 0) {
            if (errno != EINVAL && errno != ENOSYS)
                throwErrno("cannot rename " + tempName_ + " to " + name_);
            // A file system that cannot rename without replacing: a hard link never replaces.
            if (::linkat(folder_.get(), tempName_.c_str(), folder_.get(), name_.c_str(), 0) != 0)
                throwErrno("cannot put " + tempName_ + " in place as " + name_);
            ::unlinkat(folder_.get(), tempName_.c_str(), 0);
        }
        tempName_.clear();
    }
    flushFolder(replace);
    Reach(Stage::Committed);
}

void TempArchiveFile::flushFolder(bool replace) {
    if (flushFd(folder_.get()) == 0)
        return;
    const int error = errno;
    // Until its name is on disk the archive may vanish in a crash: it holds nothing yet.
    struct stat own {};
    struct stat atName {};
    if (!replace && ::fstat(fd_.get(), &own) == 0 &&
        ::fstatat(folder_.get(), name_.c_str(), &atName, AT_SYMLINK_NOFOLLOW) == 0 &&
        own.st_dev == atName.st_dev && own.st_ino == atName.st_ino)
        ::unlinkat(folder_.get(), name_.c_str(), 0);
    errno = error;
    throwErrno("cannot flush the folder of " + name_ + " to disk");
}

} // namespace archive
