#include "posix/FileDescriptor.h"

#include <cerrno>
#include <sys/types.h>
#include <unistd.h>

namespace posix {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

int FileDescriptor::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void FileDescriptor::reset() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

namespace {

// One call moves some bytes at `done` into the transfer, or returns -1 with errno set.
template <class Step> Transfer whole(size_t n, bool reading, Step&& step) {
    Transfer t;
    while (t.bytes < n) {
        const ssize_t moved = step(t.bytes);
        if (moved < 0) {
            if (errno == EINTR)
                continue;
            t.error = errno;
            break;
        }
        if (moved == 0) {
            if (!reading)
                t.error = ENOSPC;
            break;
        }
        t.bytes += static_cast<size_t>(moved);
    }
    return t;
}

} // namespace

Transfer ReadFully(int fd, void* out, size_t n) {
    auto* p = static_cast<char*>(out);
    return whole(n, true, [&](size_t done) { return ::read(fd, p + done, n - done); });
}

Transfer ReadFullyAt(int fd, uint64_t offset, void* out, size_t n) {
    auto* p = static_cast<char*>(out);
    return whole(n, true, [&](size_t done) {
        return ::pread(fd, p + done, n - done, static_cast<off_t>(offset + done));
    });
}

Transfer WriteFully(int fd, const void* data, size_t n) {
    const auto* p = static_cast<const char*>(data);
    return whole(n, false, [&](size_t done) { return ::write(fd, p + done, n - done); });
}

Transfer WriteFullyAt(int fd, uint64_t offset, const void* data, size_t n) {
    const auto* p = static_cast<const char*>(data);
    return whole(n, false, [&](size_t done) {
        return ::pwrite(fd, p + done, n - done, static_cast<off_t>(offset + done));
    });
}

} // namespace posix
