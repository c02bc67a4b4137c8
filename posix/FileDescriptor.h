#pragma once

// An open file descriptor with one owner, and reads and writes that go on until all
// the bytes asked for have moved: the kernel may move fewer at a time, and a signal
// may interrupt it before it has moved any. Standard library and POSIX alone, so that
// the program and the emulator may both link it.

#include <cstddef>
#include <cstdint>

namespace posix {

// Closes the descriptor it holds when it goes; -1 holds none. Its members keep
// std::unique_ptr's names, as the owner of one thing.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // The descriptor, now the caller's to close (to see close's own error).
    int release();
    void reset();

private:
    int fd_ = -1;
};

// What a whole read or write moved, and the errno that stopped it (0 when none).
struct Transfer {
    size_t bytes = 0;
    int error = 0;
};

// Reads n bytes from the file's position, or from offset; fewer with no error only
// where the file ends.
Transfer ReadFully(int fd, void* out, size_t n);
Transfer ReadFullyAt(int fd, uint64_t offset, void* out, size_t n);
// Writes all n bytes at the file's position, or at offset. A write that moves
// nothing stops it with ENOSPC, since the disk will not take more.
Transfer WriteFully(int fd, const void* data, size_t n);
Transfer WriteFullyAt(int fd, uint64_t offset, const void* data, size_t n);

} // namespace posix
