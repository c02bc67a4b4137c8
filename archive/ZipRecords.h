#pragma once

// The records of a ZIP archive as PKWARE's application note lays them out:
// the local header before each entry's data, the central-directory record of
// each entry, and the end records. Written here with Zip64 fields in both
// records of an entry, or in neither, and read back from any archive the way
// unzip and 7-Zip read them: the end records, the directory, and each entry's
// local header, through which its data is reached.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace archive {

inline constexpr uint64_t kMax32 = 0xFFFFFFFFu;
inline constexpr uint16_t kVersionDeflate = 20;
inline constexpr uint16_t kVersionZip64 = 45;
// Made on Unix, to version 4.5 of the note: readers take the name as it is
// (no DOS code page) and the high 16 bits of the external attributes as the mode.
inline constexpr uint16_t kMadeByUnix = 3 << 8 | kVersionZip64;
inline constexpr uint32_t kDosArchiveAttribute = 0x20;
inline constexpr uint16_t kFlagEncrypted = 0x0001;
inline constexpr uint16_t kFlagDataDescriptor = 0x0008;
inline constexpr uint16_t kFlagStrongEncryption = 0x0040;
inline constexpr uint16_t kFlagUtf8Name = 0x0800;
inline constexpr uint16_t kMethodStored = 0;
inline constexpr uint16_t kMethodDeflate = 8;

// One entry as its local header and its central-directory record describe it.
struct EntryRecord {
    std::string name;
    uint16_t versionMadeBy = kMadeByUnix;
    uint16_t versionNeeded = kVersionDeflate;
    uint16_t flags = 0;
    uint16_t method = kMethodDeflate;
    uint32_t dosDateTime = 0; // date in the high 16 bits
    uint32_t crc = 0;
    uint64_t compressedSize = 0;
    uint64_t size = 0;
    uint64_t localHeaderOffset = 0;
    uint16_t internalAttributes = 0;
    uint32_t externalAttributes = 0;
    // The other extra fields of each record; the Zip64 field is written from the
    // numbers above, and left out of these when read.
    std::string localExtra;
    std::string centralExtra;
    std::string comment;
    // Both records carry a Zip64 field: the local one with both sizes, the central
    // one with both sizes and, when it needs it, the local header's offset.
    bool zip64 = false;
};

// Whether an entry needs Zip64 records: its size, the most its data can take,
// or where its local header begins does not fit in 32 bits.
bool NeedsZip64(uint64_t size, uint64_t maxCompressedSize, uint64_t localHeaderOffset);

// The bytes of each record. Throw when a name or an extra field is too long for its record.
std::string LocalHeader(const EntryRecord& entry);
std::string CentralRecord(const EntryRecord& entry);
// The end of central directory record, after a Zip64 one and its locator when
// a number needs it.
std::string EndRecords(uint64_t entries, uint64_t directoryOffset, uint64_t directorySize,
                       const std::string& comment);

// Random access to the bytes of an archive.
class ArchiveBytes {
public:
    virtual ~ArchiveBytes() = default;
    virtual uint64_t Size() const = 0;
    // Exactly n bytes from offset on; throws otherwise.
    virtual void Read(uint64_t offset, void* out, size_t n) const = 0;
};

// An archive open at fd, read with pread; `name` is how errors name it.
class FileBytes : public ArchiveBytes {
public:
    FileBytes(int fd, std::string name);
    uint64_t Size() const override { return size_; }
    void Read(uint64_t offset, void* out, size_t n) const override;

private:
    int fd_;
    std::string name_;
    uint64_t size_ = 0;
};

// What an archive's end records and central directory say.
struct Directory {
    std::vector<EntryRecord> entries; // their localExtra empty: that is the local header's
    std::string comment;
    uint64_t offset = 0; // where the central directory begins
    uint64_t size = 0;
    // Where the end records begin (the Zip64 one when there is one), and where they end.
    uint64_t endRecords = 0;
    uint64_t end = 0;
    bool zip64End = false;
};

// Throws std::runtime_error when the file is no ZIP archive or one this
// reader cannot take (split over several disks, records that do not add up).
Directory ReadDirectory(const ArchiveBytes& file);

// What the local header at offset says.
struct LocalRecord {
    uint16_t versionNeeded = 0;
    uint16_t flags = 0;
    uint16_t method = 0;
    uint32_t dosDateTime = 0;
    uint32_t crc = 0;
    uint64_t compressedSize = 0; // through its Zip64 field where the 32-bit ones point there
    uint64_t size = 0;
    bool zip64 = false;
    std::string name;
    std::string extra; // its extra fields but the Zip64 one
    uint64_t dataOffset = 0;
};
LocalRecord ReadLocalHeader(const ArchiveBytes& file, uint64_t offset);

} // namespace archive
