#include "archive/ZipRecords.h"

#include "posix/FileDescriptor.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace archive {

namespace {

constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint16_t kZip64FieldId = 0x0001;
constexpr size_t kLocalFixed = 30;
constexpr size_t kCentralFixed = 46;
constexpr size_t kEndFixed = 22;
constexpr size_t kZip64EndFixed = 56;
constexpr size_t kZip64LocatorSize = 20;
constexpr uint64_t kMax16 = 0xFFFF;

[[noreturn]] void notAnArchive(const std::string& why) {
    throw std::runtime_error("not a ZIP archive this writer can take: " + why);
}

class Out {
public:
    void u16(uint64_t v) { put(v, 2); }
    void u32(uint64_t v) { put(v, 4); }
    void u64(uint64_t v) { put(v, 8); }
    void bytes(const std::string& s) { text_ += s; }
    std::string take() { return std::move(text_); }

private:
    void put(uint64_t v, int n) {
        for (int i = 0; i < n; ++i)
            text_ += static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    std::string text_;
};

// Reads little-endian numbers from a record held in memory; running past its
// end is an archive that does not add up.
class In {
public:
    In(const std::string& bytes, const char* what) : bytes_(bytes), what_(what) {}
    uint64_t u16() { return get(2); }
    uint64_t u32() { return get(4); }
    uint64_t u64() { return get(8); }
    std::string bytes(size_t n) {
        need(n);
        std::string s = bytes_.substr(pos_, n);
        pos_ += n;
        return s;
    }
    size_t left() const { return bytes_.size() - pos_; }

private:
    void need(size_t n) const {
        if (bytes_.size() - pos_ < n)
            notAnArchive(std::string(what_) + " ends early");
    }
    uint64_t get(int n) {
        need(static_cast<size_t>(n));
        uint64_t v = 0;
        for (int i = 0; i < n; ++i)
            v |= static_cast<uint64_t>(static_cast<unsigned char>(bytes_[pos_ + i])) << (8 * i);
        pos_ += static_cast<size_t>(n);
        return v;
    }
    const std::string& bytes_;
    const char* what_;
    size_t pos_ = 0;
};

std::string readBytes(const ArchiveBytes& file, uint64_t offset, uint64_t n, const char* what) {
    if (offset > file.Size() || n > file.Size() - offset)
        notAnArchive(std::string(what) + " lies past the end of the file");
    std::string s(static_cast<size_t>(n), '\0');
    if (n > 0)
        file.Read(offset, s.data(), s.size());
    return s;
}

uint16_t length16(size_t n, const char* what) {
    if (n > kMax16)
        throw std::runtime_error(std::string(what) + " is too long for a ZIP record");
    return static_cast<uint16_t>(n);
}

std::string zip64Field(const std::vector<uint64_t>& values) {
    Out out;
    out.u16(kZip64FieldId);
    out.u16(8 * values.size());
    for (uint64_t v : values)
        out.u64(v);
    return out.take();
}

// Splits an extra-field block into its Zip64 field's contents (when it has one)
// and the other fields. A block that does not divide into fields is kept whole.
struct SplitExtra {
    bool hasZip64 = false;
    std::string zip64;
    std::string others;
};
SplitExtra splitExtra(const std::string& extra) {
    SplitExtra split;
    size_t pos = 0;
    std::string others;
    while (pos + 4 <= extra.size()) {
        const auto byte = [&](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(extra[i])); };
        const size_t id = byte(pos) | byte(pos + 1) << 8;
        const size_t length = byte(pos + 2) | byte(pos + 3) << 8;
        if (pos + 4 + length > extra.size())
            break;
        if (id == kZip64FieldId && !split.hasZip64) {
            split.hasZip64 = true;
            split.zip64 = extra.substr(pos + 4, length);
        } else {
            others += extra.substr(pos, 4 + length);
        }
        pos += 4 + length;
    }
    if (pos != extra.size()) {
        // Not made of fields: nothing in it is read as Zip64.
        split.hasZip64 = false;
        split.zip64.clear();
        split.others = extra;
    } else {
        split.others = std::move(others);
    }
    return split;
}

// The values a Zip64 field holds for those of a record's fields that say "see Zip64", in order.
class Zip64Values {
public:
    Zip64Values(const SplitExtra& extra, const char* what)
        : extra_(extra), in_(extra.zip64, what), what_(what) {}
    void take(uint64_t& field, uint64_t marker, size_t width) {
        if (field != marker)
            return;
        if (!extra_.hasZip64)
            notAnArchive(std::string(what_) + " points to a Zip64 field it does not have");
        field = width == 8 ? in_.u64() : in_.u32();
    }

private:
    const SplitExtra& extra_;
    In in_;
    const char* what_;
};

// The fields both records of an entry have, in the same order: from "version
// needed" to the extra field's length. With Zip64 fields the sizes are in those.
void writeSharedFields(Out& out, const EntryRecord& e, const std::string& extra) {
    out.u16(e.versionNeeded);
    out.u16(e.flags);
    out.u16(e.method);
    out.u32(e.dosDateTime);
    out.u32(e.crc);
    out.u32(e.zip64 ? kMax32 : e.compressedSize);
    out.u32(e.zip64 ? kMax32 : e.size);
    out.u16(length16(e.name.size(), "an entry's name"));
    out.u16(length16(extra.size(), "an entry's extra field"));
}

// The same read into either record; returns the name's and the extra field's lengths.
template <class Record> std::pair<uint64_t, uint64_t> readSharedFields(In& r, Record& record) {
    record.versionNeeded = static_cast<uint16_t>(r.u16());
    record.flags = static_cast<uint16_t>(r.u16());
    record.method = static_cast<uint16_t>(r.u16());
    record.dosDateTime = static_cast<uint32_t>(r.u32());
    record.crc = static_cast<uint32_t>(r.u32());
    record.compressedSize = r.u32();
    record.size = r.u32();
    const uint64_t nameLength = r.u16();
    const uint64_t extraLength = r.u16();
    return {nameLength, extraLength};
}

} // namespace

bool NeedsZip64(uint64_t size, uint64_t maxCompressedSize, uint64_t localHeaderOffset) {
    return size >= kMax32 || maxCompressedSize >= kMax32 || localHeaderOffset >= kMax32;
}

std::string LocalHeader(const EntryRecord& e) {
    const std::string extra =
        (e.zip64 ? zip64Field({e.size, e.compressedSize}) : std::string()) + e.localExtra;
    if (!e.zip64 && (e.size >= kMax32 || e.compressedSize >= kMax32))
        throw std::runtime_error("the entry " + e.name + " needs Zip64 records it was not given");
    Out out;
    out.u32(kLocalSignature);
    writeSharedFields(out, e, extra);
    out.bytes(e.name);
    out.bytes(extra);
    return out.take();
}

std::string CentralRecord(const EntryRecord& e) {
    const bool offsetInZip64 = e.localHeaderOffset >= kMax32;
    if (!e.zip64 && (e.size >= kMax32 || e.compressedSize >= kMax32 || offsetInZip64))
        throw std::runtime_error("the entry " + e.name + " needs Zip64 records it was not given");
    std::vector<uint64_t> values{e.size, e.compressedSize};
    if (offsetInZip64)
        values.push_back(e.localHeaderOffset);
    const std::string extra = (e.zip64 ? zip64Field(values) : std::string()) + e.centralExtra;
    Out out;
    out.u32(kCentralSignature);
    out.u16(e.versionMadeBy);
    writeSharedFields(out, e, extra);
    out.u16(length16(e.comment.size(), "an entry's comment"));
    out.u16(0); // the disk it starts on
    out.u16(e.internalAttributes);
    out.u32(e.externalAttributes);
    out.u32(offsetInZip64 ? kMax32 : e.localHeaderOffset);
    out.bytes(e.name);
    out.bytes(extra);
    out.bytes(e.comment);
    return out.take();
}

std::string EndRecords(uint64_t entries, uint64_t directoryOffset, uint64_t directorySize,
                       const std::string& comment) {
    const bool zip64 = entries >= kMax16 || directoryOffset >= kMax32 || directorySize >= kMax32;
    Out out;
    if (zip64) {
        const uint64_t zip64End = directoryOffset + directorySize;
        out.u32(kZip64EndSignature);
        out.u64(kZip64EndFixed - 12); // the record's size after this field
        out.u16(kMadeByUnix);
        out.u16(kVersionZip64);
        out.u32(0); // this disk
        out.u32(0); // the disk the directory starts on
        out.u64(entries);
        out.u64(entries);
        out.u64(directorySize);
        out.u64(directoryOffset);
        out.u32(kZip64LocatorSignature);
        out.u32(0);
        out.u64(zip64End);
        out.u32(1); // disks in all
    }
    out.u32(kEndSignature);
    out.u16(0);
    out.u16(0);
    out.u16(std::min(entries, kMax16));
    out.u16(std::min(entries, kMax16));
    out.u32(std::min(directorySize, kMax32));
    out.u32(std::min(directoryOffset, kMax32));
    out.u16(length16(comment.size(), "the archive's comment"));
    out.bytes(comment);
    return out.take();
}

Directory ReadDirectory(const ArchiveBytes& file) {
    const uint64_t fileSize = file.Size();
    if (fileSize < kEndFixed)
        notAnArchive("too short for its end record");
    // The end record is the last one whose comment reaches no further than the file.
    const uint64_t tailSize = std::min<uint64_t>(fileSize, kEndFixed + kMax16);
    const uint64_t tailStart = fileSize - tailSize;
    const std::string tail = readBytes(file, tailStart, tailSize, "the end record");
    size_t at = std::string::npos;
    for (size_t pos = tail.size() - kEndFixed + 1; pos-- > 0;) {
        if (tail.compare(pos, 4, "PK\x05\x06") != 0)
            continue;
        const size_t commentLength = static_cast<unsigned char>(tail[pos + 20]) |
                                     static_cast<size_t>(static_cast<unsigned char>(tail[pos + 21])) << 8;
        if (pos + kEndFixed + commentLength <= tail.size()) {
            at = pos;
            break;
        }
    }
    if (at == std::string::npos)
        notAnArchive("it has no end of central directory record");

    Directory dir;
    const std::string endRecord = tail.substr(at);
    In end(endRecord, "the end record");
    end.u32();
    const uint64_t disk = end.u16();
    const uint64_t directoryDisk = end.u16();
    uint64_t entriesHere = end.u16();
    uint64_t entries = end.u16();
    dir.size = end.u32();
    dir.offset = end.u32();
    dir.comment = end.bytes(end.u16());
    dir.endRecords = tailStart + at;
    dir.end = dir.endRecords + kEndFixed + dir.comment.size();

    // A Zip64 end record, found through its locator just before the end record.
    if (dir.endRecords >= kZip64LocatorSize) {
        const std::string locator =
            readBytes(file, dir.endRecords - kZip64LocatorSize, kZip64LocatorSize, "the Zip64 locator");
        In loc(locator, "the Zip64 locator");
        if (loc.u32() == kZip64LocatorSignature) {
            const uint64_t locatorDisk = loc.u32();
            const uint64_t zip64End = loc.u64();
            const uint64_t disks = loc.u32();
            if (locatorDisk != 0 || disks > 1)
                notAnArchive("it is split over several disks");
            const std::string record = readBytes(file, zip64End, kZip64EndFixed, "the Zip64 end record");
            In z(record, "the Zip64 end record");
            if (z.u32() != kZip64EndSignature)
                notAnArchive("its Zip64 locator points to no Zip64 end record");
            const uint64_t recordSize = z.u64();
            if (recordSize < kZip64EndFixed - 12 ||
                zip64End + 12 + recordSize != dir.endRecords - kZip64LocatorSize)
                notAnArchive("its Zip64 end record does not end where its locator begins");
            z.u16();
            z.u16();
            if (z.u32() != 0 || z.u32() != 0)
                notAnArchive("it is split over several disks");
            entriesHere = z.u64();
            entries = z.u64();
            dir.size = z.u64();
            dir.offset = z.u64();
            dir.zip64End = true;
            dir.endRecords = zip64End;
        }
    }
    if (!dir.zip64End && (disk != 0 || directoryDisk != 0))
        notAnArchive("it is split over several disks");
    if (entriesHere != entries)
        notAnArchive("it is split over several disks");
    if (dir.offset > dir.endRecords || dir.size != dir.endRecords - dir.offset)
        notAnArchive("its central directory does not end where its end records begin");

    // Each record, read as it comes.
    uint64_t pos = dir.offset;
    for (uint64_t i = 0; i < entries; ++i) {
        const std::string fixed = readBytes(file, pos, kCentralFixed, "a central-directory record");
        In r(fixed, "a central-directory record");
        if (r.u32() != kCentralSignature)
            notAnArchive("its central directory holds fewer records than its end record counts");
        EntryRecord e;
        e.versionMadeBy = static_cast<uint16_t>(r.u16());
        const auto [nameLength, extraLength] = readSharedFields(r, e);
        const uint64_t commentLength = r.u16();
        uint64_t startDisk = r.u16();
        e.internalAttributes = static_cast<uint16_t>(r.u16());
        e.externalAttributes = static_cast<uint32_t>(r.u32());
        e.localHeaderOffset = r.u32();
        const std::string rest =
            readBytes(file, pos + kCentralFixed, nameLength + extraLength + commentLength,
                      "a central-directory record");
        In v(rest, "a central-directory record");
        e.name = v.bytes(nameLength);
        const SplitExtra extra = splitExtra(v.bytes(extraLength));
        e.comment = v.bytes(commentLength);
        e.centralExtra = extra.others;
        e.zip64 = extra.hasZip64;
        Zip64Values values(extra, "a central-directory record");
        values.take(e.size, kMax32, 8);
        values.take(e.compressedSize, kMax32, 8);
        values.take(e.localHeaderOffset, kMax32, 8);
        values.take(startDisk, kMax16, 4);
        if (startDisk != 0)
            notAnArchive("it is split over several disks");
        dir.entries.push_back(std::move(e));
        pos += kCentralFixed + rest.size();
    }
    if (pos != dir.endRecords)
        notAnArchive("its central directory holds more than its end record counts");
    return dir;
}

LocalRecord ReadLocalHeader(const ArchiveBytes& file, uint64_t offset) {
    const std::string fixed = readBytes(file, offset, kLocalFixed, "a local header");
    In r(fixed, "a local header");
    if (r.u32() != kLocalSignature)
        notAnArchive("an entry's local header is not where its directory record says");
    LocalRecord l;
    const auto [nameLength, extraLength] = readSharedFields(r, l);
    const std::string rest =
        readBytes(file, offset + kLocalFixed, nameLength + extraLength, "a local header");
    In v(rest, "a local header");
    l.name = v.bytes(nameLength);
    const SplitExtra extra = splitExtra(v.bytes(extraLength));
    l.extra = extra.others;
    l.zip64 = extra.hasZip64;
    Zip64Values values(extra, "a local header");
    values.take(l.size, kMax32, 8);
    values.take(l.compressedSize, kMax32, 8);
    l.dataOffset = offset + kLocalFixed + rest.size();
    return l;
}

FileBytes::FileBytes(int fd, std::string name) : fd_(fd), name_(std::move(name)) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot look at " + name_);
    size_ = static_cast<uint64_t>(st.st_size);
}

void FileBytes::Read(uint64_t offset, void* out, size_t n) const {
    const posix::Transfer got = posix::ReadFullyAt(fd_, offset, out, n);
    if (got.error != 0)
        throw std::system_error(got.error, std::generic_category(), "cannot read " + name_);
    if (got.bytes < n)
        throw std::runtime_error(name_ + " ends early");
}

} // namespace archive
