#include "archive/TempArchiveFile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace {

// Writes are handed to the disk as they go, and flushed every few steps, so that
// the flush at the end waits for little more than the last of them.
constexpr uint64_t kWritebackStep = 8u << 20;
constexpr uint64_t kFlushStep = 32u << 20;

[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

std::string randomSuffix() {
    static const char digits[] = "0123456789abcdef";
    std::random_device device;
    std::string suffix;
    for (int i = 0; i < 8; ++i)
        suffix += digits[device() % 16];
    return suffix;
}

std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

TempArchiveFile::TempArchiveFile(const std::string& finalPath, std::optional<mode_t> mode) {
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        path_ = finalPath + "." + randomSuffix() + ".tmp";
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd_ < 0 && errno != EEXIST)
            throwErrno("cannot create " + path_);
    }
    if (fd_ < 0)
        throwErrno("cannot create a temporary file beside " + finalPath);
    if (mode && ::fchmod(fd_, *mode & 0777) != 0)
        throwErrno("cannot set the permissions of " + path_);
    flusher_ = std::thread([this] { flushLoop(); });
}

TempArchiveFile::~TempArchiveFile() {
    stopFlushing();
    if (fd_ >= 0)
        ::close(fd_);
    if (!committed_)
        ::unlink(path_.c_str());
}

void TempArchiveFile::WriteAt(uint64_t offset, const void* data, size_t n) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t written = ::pwrite(fd_, p, n, static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            throwErrno("cannot write " + path_);
        }
        if (written == 0) {
            errno = ENOSPC;
            throwErrno("cannot write " + path_);
        }
        p += written;
        n -= static_cast<size_t>(written);
        offset += static_cast<uint64_t>(written);
        if (offset > end_)
            end_ = offset;
    }
    if (end_ - writebackFrom_ >= kWritebackStep)
        startWriteback();
}

void TempArchiveFile::startWriteback() {
    // Only hints: whatever the disk makes of them, Sync reports.
    ::sync_file_range(fd_, static_cast<off_t>(writebackFrom_), static_cast<off_t>(end_ - writebackFrom_),
                      SYNC_FILE_RANGE_WRITE);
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
        ::fdatasync(fd_);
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
    auto* p = static_cast<char*>(out);
    while (n > 0) {
        const ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throwErrno("cannot read back " + path_);
        }
        if (got == 0) {
            errno = EIO;
            throwErrno("cannot read back " + path_ + ": it ends early");
        }
        p += got;
        n -= static_cast<size_t>(got);
        offset += static_cast<uint64_t>(got);
    }
}

void TempArchiveFile::Sync() {
    stopFlushing();
    if (::fsync(fd_) != 0)
        throwErrno("cannot flush " + path_ + " to disk");
}

void TempArchiveFile::Close() {
    stopFlushing();
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0)
        throwErrno("cannot close " + path_);
}

void TempArchiveFile::Commit(const std::string& finalPath, bool replace) {
    if (replace) {
        if (::rename(path_.c_str(), finalPath.c_str()) != 0)
            throwErrno("cannot rename " + path_ + " to " + finalPath);
    } else if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, finalPath.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL && errno != ENOSYS)
            throwErrno("cannot rename " + path_ + " to " + finalPath);
        // A file system that cannot rename without replacing: a hard link never replaces.
        if (::link(path_.c_str(), finalPath.c_str()) != 0)
            throwErrno("cannot put " + path_ + " in place as " + finalPath);
        committed_ = true;
        ::unlink(path_.c_str());
    }
    committed_ = true;
    // The archive's own bytes are already on disk; this makes its name last too.
    const int folder = ::open(folderOf(finalPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
}
