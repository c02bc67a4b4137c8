#pragma once

// One archive entry's data, compressed on every core in independent chunks,
// joined into one Deflate stream, and checked chunk by chunk against the bytes
// read back from the archive file.

#include <cstddef>
#include <cstdint>
#include <functional>

namespace archive {

// Smaller chunks cost size (each starts without a dictionary), larger ones memory.
inline constexpr size_t kChunkSize = 512 * 1024;
// libdeflate's level 6: the normal Deflate level.
inline constexpr int kDeflateLevel = 6;
// At the most threads each has about 2.5 MiB in hand (at fewer, up to twice the
// chunks each): past this many the whole would pass 64 MiB.
inline constexpr unsigned kMaxThreads = 20;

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

// Reads size bytes from fd (from its current position on, to its end, without
// moving it), writes them to out Deflate-compressed (or stored), closes the
// entry, and returns once every chunk has been read back from the file and
// checked. Throws on any failure, a file that is not size bytes long included.
// progress gets the bytes of the file read and written to out so far, on the
// calling thread.
EntrySums WriteEntry(int fd, uint64_t size, bool deflate, unsigned threads, EntryData& out,
                     const std::function<void(uint64_t)>& progress);

// The number of threads to use: all cores for 0, never more than kMaxThreads.
unsigned ThreadCount(unsigned requested);

} // namespace archive
