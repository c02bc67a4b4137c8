#include "archive/ZipContainer.h"

#include "archive/ParallelDeflate.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <zlib.h>

namespace archive {

namespace {

constexpr size_t kCopyChunk = 1u << 20;

// A name is flagged as UTF-8 only when it is: Linux names are bytes, and one
// that is not UTF-8 is better read in the DOS code page than not at all.
bool isUtf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const unsigned c = static_cast<unsigned char>(text[i]);
        size_t length = 0;
        unsigned min = 0;
        unsigned code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            length = 2, min = 0x80, code = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3, min = 0x800, code = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4, min = 0x10000, code = c & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size())
            return false;
        for (size_t k = 1; k < length; ++k) {
            const unsigned d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80)
                return false;
            code = code << 6 | (d & 0x3F);
        }
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

bool isAscii(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

class TempBytes : public ArchiveBytes {
public:
    explicit TempBytes(const TempArchiveFile& file) : file_(file) {}
    uint64_t Size() const override { return file_.End(); }
    void Read(uint64_t offset, void* out, size_t n) const override { file_.ReadAt(offset, out, n); }

private:
    const TempArchiveFile& file_;
};

// The data of a file added here, as the compressor hands it over: appended
// right after the entry's local header, each write in the file once it returns.
class EntryInFile : public EntryData {
public:
    EntryInFile(TempArchiveFile& file, uint64_t start) : file_(file), start_(start) {}
    uint64_t Start() const { return start_; }
    void Write(const uint8_t* data, size_t size) override {
        file_.WriteAt(start_ + written_, data, size);
        written_ += size;
    }
    uint64_t InFile() const override { return written_; }
    void ReadBack(uint64_t offset, uint8_t* out, size_t size) const override {
        file_.ReadAt(start_ + offset, out, size);
    }
    void Close(uint32_t, uint64_t) override {}

private:
    TempArchiveFile& file_;
    uint64_t start_;
    uint64_t written_ = 0;
};

[[noreturn]] void notAsWritten(const EntryRecord& e, const std::string& what) {
    throw std::runtime_error("the archive read back does not hold the entry " + e.name +
                             " as written: " + what);
}

// Inflates (or, stored, only sums) an entry's data as it lies in the archive.
void checkData(const ArchiveBytes& file, uint64_t offset, const EntryRecord& e) {
    std::vector<uint8_t> in(kCopyChunk);
    std::vector<uint8_t> out(kCopyChunk);
    uLong crc = crc32(0, nullptr, 0);
    uint64_t produced = 0;
    z_stream s{};
    const bool deflate = e.method == kMethodDeflate;
    if (deflate && inflateInit2(&s, -MAX_WBITS) != Z_OK)
        throw std::runtime_error("cannot start Inflate");
    struct End {
        z_stream* s;
        ~End() {
            if (s)
                inflateEnd(s);
        }
    } end{deflate ? &s : nullptr};
    bool ended = !deflate;
    for (uint64_t done = 0; done < e.compressedSize;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(in.size(), e.compressedSize - done));
        file.Read(offset + done, in.data(), n);
        done += n;
        if (!deflate) {
            crc = crc32_z(crc, in.data(), n);
            produced += n;
            continue;
        }
        if (ended)
            notAsWritten(e, "its Deflate stream ends before its data does");
        s.next_in = in.data();
        s.avail_in = static_cast<uInt>(n);
        while (s.avail_in > 0 && !ended) {
            s.next_out = out.data();
            s.avail_out = static_cast<uInt>(out.size());
            const int rc = inflate(&s, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END)
                notAsWritten(e, "its data does not inflate");
            const size_t got = out.size() - s.avail_out;
            crc = crc32_z(crc, out.data(), got);
            produced += got;
            ended = rc == Z_STREAM_END;
        }
        if (ended && (s.avail_in != 0 || done != e.compressedSize))
            notAsWritten(e, "its Deflate stream ends before its data does");
    }
    if (deflate && !ended)
        notAsWritten(e, "its Deflate stream does not end with its data");
    if (produced != e.size || static_cast<uint32_t>(crc) != e.crc)
        notAsWritten(e, "its data does not give its size and CRC-32");
}

} // namespace

void ZipWriter::write(const std::string& bytes) {
    file_.WriteAt(position_, bytes.data(), bytes.size());
    position_ += bytes.size();
}

void ZipWriter::CopyEntriesFrom(int fd, const std::set<std::string>& replaced,
                                std::vector<ExpectedEntry>& expected) {
    const FileBytes old(fd, "the archive");
    const Directory dir = ReadDirectory(old);
    comment_ = dir.comment;
    std::vector<char> chunk(kCopyChunk);
    for (const EntryRecord& central : dir.entries) {
        if (replaced.count(central.name))
            continue;
        // An entry that cannot be read back cannot be checked in the new archive either.
        if (central.flags & (kFlagEncrypted | kFlagStrongEncryption))
            throw std::runtime_error("the archive holds an encrypted entry, " + central.name);
        if (central.method != kMethodStored && central.method != kMethodDeflate)
            throw std::runtime_error("the archive holds an entry of a method other than Deflate, " +
                                     central.name);
        const LocalRecord local = ReadLocalHeader(old, central.localHeaderOffset);
        if (local.dataOffset > dir.offset || central.compressedSize > dir.offset - local.dataOffset)
            throw std::runtime_error("the entry " + central.name + " of the archive runs into its directory");

        EntryRecord e = central;
        e.localExtra = local.extra;
        // Its sizes go in the local header now: no data descriptor follows the data.
        e.flags &= static_cast<uint16_t>(~kFlagDataDescriptor);
        e.localHeaderOffset = position_;
        e.zip64 = NeedsZip64(e.size, e.compressedSize, e.localHeaderOffset);
        if (e.zip64)
            e.versionNeeded = std::max(e.versionNeeded, kVersionZip64);
        write(LocalHeader(e));
        for (uint64_t done = 0; done < e.compressedSize;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), e.compressedSize - done));
            old.Read(local.dataOffset + done, chunk.data(), n);
            file_.WriteAt(position_, chunk.data(), n);
            position_ += n;
            done += n;
        }
        written_.push_back(e);
        expected.push_back({e, false, 0});
    }
}

ExpectedEntry ZipWriter::Add(const NewEntry& entry, unsigned threads,
                             const std::function<void(uint64_t)>& progress) {
    EntryRecord e;
    e.name = entry.name;
    e.versionMadeBy = kMadeByUnix;
    e.method = entry.deflate ? kMethodDeflate : kMethodStored;
    e.flags = isAscii(entry.name) || !isUtf8(entry.name) ? 0 : kFlagUtf8Name;
    e.dosDateTime = entry.dosDateTime;
    e.externalAttributes = static_cast<uint32_t>(entry.mode & 0xFFFF) << 16 | kDosArchiveAttribute;
    e.localHeaderOffset = position_;
    // Decided before the data is written, so from the most the data can take.
    e.zip64 = NeedsZip64(entry.size, MaxEntryDataSize(entry.size, entry.deflate), e.localHeaderOffset);
    e.versionNeeded = e.zip64 ? kVersionZip64 : kVersionDeflate;
    write(LocalHeader(e));

    EntryInFile data(file_, position_);
    const EntrySums sums = WriteEntry(entry.fd, entry.size, entry.deflate, threads, data, progress);
    e.crc = sums.crc;
    e.size = sums.size;
    e.compressedSize = sums.compressedSize;
    // Now with its CRC-32 and sizes; LocalHeader refuses sizes its records cannot hold.
    const std::string header = LocalHeader(e);
    file_.WriteAt(e.localHeaderOffset, header.data(), header.size());
    position_ += sums.compressedSize;
    written_.push_back(e);
    return {e, true, data.Start()};
}

void ZipWriter::Close() {
    const uint64_t directoryOffset = position_;
    std::string directory;
    for (const EntryRecord& e : written_)
        directory += CentralRecord(e);
    write(directory);
    write(EndRecords(written_.size(), directoryOffset, directory.size(), comment_));
}

void CheckArchive(const TempArchiveFile& file, const std::vector<ExpectedEntry>& expected) {
    const TempBytes bytes(file);
    const Directory dir = ReadDirectory(bytes);
    if (dir.end != bytes.Size())
        throw std::runtime_error("the archive read back has bytes after its end record");
    if (dir.entries.size() != expected.size())
        throw std::runtime_error("the archive read back holds " + std::to_string(dir.entries.size()) +
                                 " entries instead of " + std::to_string(expected.size()));
    uint64_t next = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        const EntryRecord& want = expected[i].record;
        const EntryRecord& got = dir.entries[i];
        if (got.name != want.name || got.versionMadeBy != want.versionMadeBy ||
            got.versionNeeded != want.versionNeeded || got.flags != want.flags || got.method != want.method ||
            got.dosDateTime != want.dosDateTime || got.crc != want.crc || got.size != want.size ||
            got.compressedSize != want.compressedSize || got.localHeaderOffset != want.localHeaderOffset ||
            got.internalAttributes != want.internalAttributes ||
            got.externalAttributes != want.externalAttributes || got.centralExtra != want.centralExtra ||
            got.comment != want.comment || got.zip64 != want.zip64)
            notAsWritten(want, "its central-directory record differs");
        if (!got.zip64 && NeedsZip64(got.size, got.compressedSize, got.localHeaderOffset))
            notAsWritten(want, "it has no Zip64 records where it needs them");
        if (got.localHeaderOffset != next)
            notAsWritten(want, "it does not begin where the entry before it ends");

        // Readers find the data through the local header: it must agree with the directory.
        const LocalRecord local = ReadLocalHeader(bytes, got.localHeaderOffset);
        if (local.name != got.name || local.versionNeeded != got.versionNeeded || local.flags != got.flags ||
            local.method != got.method || local.dosDateTime != got.dosDateTime || local.crc != got.crc ||
            local.size != got.size || local.compressedSize != got.compressedSize ||
            local.zip64 != got.zip64 || local.extra != want.localExtra)
            notAsWritten(want, "its local header and its directory record disagree");
        if (local.dataOffset > dir.offset || got.compressedSize > dir.offset - local.dataOffset)
            notAsWritten(want, "its data runs into the directory");
        if (!expected[i].dataChecked)
            checkData(bytes, local.dataOffset, got);
        else if (local.dataOffset != expected[i].dataOffset)
            notAsWritten(want, "its local header does not lead to the data that was checked");
        next = local.dataOffset + got.compressedSize;
    }
    if (next != dir.offset)
        throw std::runtime_error("the archive read back has bytes between its entries and its directory");
}

} // namespace archive
