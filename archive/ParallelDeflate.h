#pragma once

// One archive entry's data, compressed on every core as pigz does it and checked
// block by block against the bytes read back from the archive file.

#include <cstddef>
#include <cstdint>
#include <functional>

namespace ziparchive {

inline constexpr size_t kBlockSize = 128 * 1024;
inline constexpr size_t kDictionarySize = 32 * 1024;
// zlib's level 6: the normal Deflate level.
inline constexpr int kDeflateLevel = 6;
// Past this many threads the memory they take would pass 64 MiB.
inline constexpr unsigned kMaxThreads = 32;

// Where an entry's data goes. Write and Close run on the calling thread,
// ReadBack on the workers.
class EntryData {
public:
    virtual ~EntryData() = default;
    // Appends bytes to the entry's data; throws when they cannot be written.
    virtual void Write(const uint8_t* data, size_t size) = 0;
    // How many of the entry's data bytes have reached the file so far.
    virtual uint64_t InFile() const = 0;
    // Exactly size bytes of the entry's data from offset on, read from the file.
    virtual void ReadBack(uint64_t offset, uint8_t* out, size_t size) const = 0;
    // Ends the entry; afterwards every byte written is in the file.
    virtual void Close(uint32_t crc, uint64_t size) = 0;
};

struct EntrySums {
    uint32_t crc = 0;
    uint64_t size = 0;
    uint64_t compressedSize = 0;
};

// The most a file of that size can take in the archive, for the Zip64 choice.
uint64_t MaxEntryDataSize(uint64_t size, bool deflate);

// Reads size bytes from fd (at its current position, to its end), writes them
// to out Deflate-compressed (or stored), closes the entry, and returns once
// every block has been read back from the file and checked. Throws on any
// failure, a file that is not size bytes long included. progress gets the
// bytes read so far, on the calling thread.
EntrySums WriteEntry(int fd, uint64_t size, bool deflate, unsigned threads, EntryData& out,
                     const std::function<void(uint64_t)>& progress);

// The number of threads to use: all cores for 0, never more than kMaxThreads.
unsigned ThreadCount(unsigned requested);

} // namespace ziparchive
