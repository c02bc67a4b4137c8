// archive-limit INPUT WORK: the work the archive step needs for each chunk of
// INPUT, on one thread, with nothing else around it: for every 512 KiB chunk,
// read it, compress it with libdeflate at level 6, take its CRC-32, write the
// result to WORK, read that back, compare it with what was written, inflate it
// and take the CRC-32 again. bench/archive-bench.sh runs N copies at once: the
// slowest one's time over N is what N cores can do at most. Deliberately apart
// from the writer's code, so that changing the writer does not move the mark.

#include <libdeflate.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

constexpr size_t kChunk = 512 * 1024;
constexpr int kLevel = 6;

int fail(const char* what) {
    std::fprintf(stderr, "archive-limit: %s\n", what);
    return 1;
}

int failed(const char* what) {
    std::fprintf(stderr, "archive-limit: %s: %s\n", what, std::strerror(errno));
    return 1;
}

bool readAll(int fd, uint8_t* out, size_t n, off_t at, size_t& got) {
    got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, out + got, n - got, at + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return false;
        if (r == 0)
            break;
        got += static_cast<size_t>(r);
    }
    return true;
}

bool writeAll(int fd, const uint8_t* data, size_t n, off_t at) {
    for (size_t done = 0; done < n;) {
        const ssize_t r = ::pwrite(fd, data + done, n - done, at + static_cast<off_t>(done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: archive-limit INPUT WORK\n");
        return 2;
    }
    const int in = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return failed(argv[1]);
    const int work = ::open(argv[2], O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (work < 0)
        return failed(argv[2]);
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(kLevel);
    libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
    if (!compressor || !decompressor)
        return fail("out of memory");
    const size_t bound = libdeflate_deflate_compress_bound(compressor, kChunk);
    std::unique_ptr<uint8_t[]> data(new uint8_t[kChunk]);
    std::unique_ptr<uint8_t[]> packed(new uint8_t[bound]);
    std::unique_ptr<uint8_t[]> readBack(new uint8_t[bound]);

    off_t at = 0;
    off_t written = 0;
    for (;;) {
        size_t n = 0;
        if (!readAll(in, data.get(), kChunk, at, n))
            return failed("cannot read the input");
        if (n == 0)
            break;
        at += static_cast<off_t>(n);
        const size_t packedLen = libdeflate_deflate_compress(compressor, data.get(), n, packed.get(), bound);
        const uint32_t crc = libdeflate_crc32(0, data.get(), n);
        if (packedLen == 0 || !writeAll(work, packed.get(), packedLen, written))
            return fail("cannot write");
        size_t got = 0;
        if (!readAll(work, readBack.get(), packedLen, written, got) || got != packedLen)
            return fail("cannot read back");
        written += static_cast<off_t>(packedLen);
        if (std::memcmp(readBack.get(), packed.get(), packedLen) != 0)
            return fail("read back differs");
        size_t produced = 0;
        if (libdeflate_deflate_decompress(decompressor, readBack.get(), packedLen, data.get(), kChunk,
                                          &produced) != LIBDEFLATE_SUCCESS ||
            produced != n || libdeflate_crc32(0, data.get(), n) != crc)
            return fail("does not inflate back");
    }
    std::printf("%lld bytes in, %lld out\n", static_cast<long long>(at), static_cast<long long>(written));
    libdeflate_free_compressor(compressor);
    libdeflate_free_decompressor(decompressor);
    ::close(work);
    ::close(in);
    return 0;
}
