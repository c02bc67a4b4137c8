// The whole reads and writes over a pipe, where a read gets only what is there yet,
// and the owner's hand-over of its descriptor.

#include "posix/FileDescriptor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct Pipe {
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            std::abort();
        read = posix::FileDescriptor(fds[0]);
        write = posix::FileDescriptor(fds[1]);
    }
    posix::FileDescriptor read;
    posix::FileDescriptor write;
};

std::vector<char> pattern(size_t n) {
    std::vector<char> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<char>(i * 7 + i / 251);
    return bytes;
}

TEST(WholeTransfer, MovesEveryByteThroughAPipeThatTakesLittleAtATime) {
    // Four times a pipe's buffer: the writer waits for the reader again and again,
    // and each read gets only what the writer has put in so far.
    const std::vector<char> sent = pattern(256 * 1024);
    Pipe pipe;
    std::vector<char> got(sent.size());
    posix::Transfer read;
    std::thread reader([&] {
        // In pieces of a few bytes, so that the writer's and the reader's pieces differ.
        size_t at = 0;
        while (at < got.size()) {
            const size_t piece = std::min<size_t>(got.size() - at, 4093);
            read = posix::ReadFully(pipe.read.get(), got.data() + at, piece);
            if (read.bytes != piece)
                break;
            at += piece;
        }
    });
    const posix::Transfer written = posix::WriteFully(pipe.write.get(), sent.data(), sent.size());
    pipe.write.reset();
    reader.join();
    EXPECT_EQ(written.error, 0);
    EXPECT_EQ(written.bytes, sent.size());
    EXPECT_EQ(read.error, 0);
    EXPECT_EQ(got, sent);

    // Past the end: fewer bytes and no error.
    char more[8];
    const posix::Transfer after = posix::ReadFully(pipe.read.get(), more, sizeof more);
    EXPECT_EQ(after.bytes, 0u);
    EXPECT_EQ(after.error, 0);
}

TEST(WholeTransfer, AtAnOffsetReadsToTheFileEndAndWritesWithoutMovingThePosition) {
    char name[] = "/tmp/velkora-posix-XXXXXX";
    posix::FileDescriptor file(::mkstemp(name));
    ASSERT_TRUE(file);
    ::unlink(name);
    const std::string text = "0123456789";
    ASSERT_EQ(posix::WriteFullyAt(file.get(), 5, text.data(), text.size()).bytes, text.size());
    EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), 0);

    char back[32] = {};
    const posix::Transfer tail = posix::ReadFullyAt(file.get(), 10, back, sizeof back);
    EXPECT_EQ(tail.error, 0);
    EXPECT_EQ(std::string(back, tail.bytes), "56789");
    const posix::Transfer hole = posix::ReadFullyAt(file.get(), 0, back, 5);
    EXPECT_EQ(std::string(back, hole.bytes), std::string(5, '\0'));
}

TEST(WholeTransfer, AnErrorStopsItWithTheSystemsReason) {
    Pipe pipe;
    pipe.read.reset();
    // No reader: the write fails with EPIPE (SIGPIPE is ignored here so that it returns).
    ::signal(SIGPIPE, SIG_IGN);
    const posix::Transfer written = posix::WriteFully(pipe.write.get(), "x", 1);
    EXPECT_EQ(written.bytes, 0u);
    EXPECT_EQ(written.error, EPIPE);

    char byte;
    EXPECT_EQ(posix::ReadFully(-1, &byte, 1).error, EBADF);
    EXPECT_EQ(posix::WriteFullyAt(-1, 0, &byte, 1).error, EBADF);
}

TEST(FileDescriptorOwner, HandsItsDescriptorOnAndClosesOnlyWhatItStillHolds) {
    Pipe pipe;
    const int fd = pipe.write.get();
    posix::FileDescriptor moved(std::move(pipe.write));
    EXPECT_FALSE(pipe.write);
    EXPECT_EQ(moved.get(), fd);
    const int released = moved.release();
    EXPECT_FALSE(moved);
    moved.reset();
    // Still open: the owner let it go before it was reset.
    EXPECT_EQ(::fcntl(released, F_GETFD), FD_CLOEXEC);
    ::close(released);
}

} // namespace
