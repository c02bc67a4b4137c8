// Any bytes as a ZIP archive: reading its end records, its directory and every
// local header never crashes and never reads outside the bytes; what is not an
// archive this reader takes is refused with std::runtime_error.
#include "archive/ZipRecords.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

class Bytes : public archive::ArchiveBytes {
public:
    Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint64_t Size() const override { return size_; }
    void Read(uint64_t offset, void* out, size_t n) const override {
        if (offset > size_ || n > size_ - offset) {
            std::fprintf(stderr, "read past the end: %llu + %zu of %zu\n",
                         static_cast<unsigned long long>(offset), n, size_);
            std::abort();
        }
        std::memcpy(out, data_ + offset, n);
    }

private:
    const uint8_t* data_;
    size_t size_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Bytes archive(data, size);
    try {
        const archive::Directory dir = archive::ReadDirectory(archive);
        for (const archive::EntryRecord& entry : dir.entries) {
            try {
                archive::ReadLocalHeader(archive, entry.localHeaderOffset);
            } catch (const std::runtime_error&) {
            }
        }
    } catch (const std::runtime_error&) {
    }
    return 0;
}
