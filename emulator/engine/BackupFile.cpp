#include "emulator/engine/BackupFile.h"

#include "emulator/engine/Catalog.h"
#include "emulator/engine/Content.h"
#include "emulator/engine/Files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sqlemu {

namespace {

constexpr char kMediaMagic[8] = {'V', 'L', 'K', 'M', 'E', 'D', 'I', 'A'};
constexpr char kSetMagic[8] = {'V', 'L', 'K', 'B', 'S', 'E', 'T', '1'};
constexpr char kEndMagic[8] = {'V', 'L', 'K', 'B', 'E', 'N', 'D', '1'};
constexpr uint32_t kFormatVersion = 1;
constexpr uint32_t kMaxHeaderBytes = 1 << 20;
constexpr size_t kMaxText = 4096;
constexpr uint32_t kMaxFiles = 256;
constexpr uint64_t kMaxPages = (uint64_t{16} << 40) / kPageSize;
// Sections of a set's header after its file list.
constexpr uint32_t kFileIdsTag = 0x31444946;    // "FID1": each file's FileId
constexpr uint32_t kFileGroupsTag = 0x31524746; // "FGR1": the database's own filegroups

constexpr uint32_t kChecksumsTag = 0x314B4843; // "CHK1": u32 flags, kHasChecksums and kCopyOnly
constexpr uint32_t kHasChecksums = 1;
constexpr uint32_t kCopyOnly = 2;

// Where a page header keeps its flags and its checksum.
constexpr size_t kPageFlagsAt = 4;
constexpr uint16_t kPageHasChecksum = 0x0200;
constexpr size_t kPageChecksumAt = 60;

uint32_t crcTable[256];
const bool crcReady = [] {
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        crcTable[i] = c;
    }
    return true;
}();

class Encoder {
public:
    std::string bytes;
    void u8(uint8_t v) { bytes.push_back(static_cast<char>(v)); }
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i)
            u8(static_cast<uint8_t>(v >> (8 * i)));
    }
    void u64(uint64_t v) {
        for (int i = 0; i < 8; ++i)
            u8(static_cast<uint8_t>(v >> (8 * i)));
    }
    void str(const std::string& s) {
        size_t n = s.size() > kMaxText ? kMaxText : s.size();
        u32(static_cast<uint32_t>(n));
        bytes.append(s.data(), n);
    }
};

class Decoder {
public:
    Decoder(const std::string& b) : b_(b) {}
    bool ok = true;
    uint8_t u8() {
        if (p_ >= b_.size()) {
            ok = false;
            return 0;
        }
        return static_cast<uint8_t>(b_[p_++]);
    }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= uint32_t{u8()} << (8 * i);
        return v;
    }
    uint64_t u64() {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v |= uint64_t{u8()} << (8 * i);
        return v;
    }
    std::string str() {
        uint32_t n = u32();
        if (!ok || n > kMaxText || n > b_.size() - p_) {
            ok = false;
            return {};
        }
        std::string s = b_.substr(p_, n);
        p_ += n;
        return s;
    }
    std::string raw(uint32_t n) {
        if (!ok || n > b_.size() - p_) {
            ok = false;
            return {};
        }
        std::string s = b_.substr(p_, n);
        p_ += n;
        return s;
    }
    bool atEnd() const { return p_ == b_.size(); }

private:
    const std::string& b_;
    size_t p_ = 0;
};

std::string encodeHeader(const BackupSetHeader& h) {
    Encoder e;
    e.str(h.databaseName);
    e.str(h.setName);
    e.str(h.description);
    e.u32(h.serverVersion);
    e.u64(h.familyId);
    e.u64(h.contentSeed);
    e.u32(static_cast<uint32_t>(h.crdate.days));
    e.u32(h.crdate.ticks);
    e.u32(static_cast<uint32_t>(h.backupStart.days));
    e.u32(h.backupStart.ticks);
    e.u32(h.cmptlevel);
    e.u32(h.status);
    e.u32(static_cast<uint32_t>(h.files.size()));
    for (const auto& f : h.files) {
        e.str(f.logicalName);
        e.str(f.physicalName);
        e.u8(static_cast<uint8_t>(f.type));
        e.str(f.fileGroup);
        e.u64(f.sizeBytes);
        e.u64(f.minSizeBytes);
        e.u64(f.maxSizeBytes);
        e.u64(f.growth);
        e.u8(f.growthPercent ? 1 : 0);
        e.u64(f.pageCount);
    }
    // Later additions follow as tagged sections that a reader skips when it does not know them.
    Encoder ids;
    for (const auto& f : h.files)
        ids.u64(static_cast<uint64_t>(f.fileId));
    e.u32(kFileIdsTag);
    e.u32(static_cast<uint32_t>(ids.bytes.size()));
    e.bytes += ids.bytes;
    if (!h.fileGroups.empty()) {
        Encoder groups;
        groups.u32(static_cast<uint32_t>(h.fileGroups.size()));
        for (const auto& g : h.fileGroups) {
            groups.str(g.name);
            groups.u8(static_cast<uint8_t>(g.kind));
        }
        e.u32(kFileGroupsTag);
        e.u32(static_cast<uint32_t>(groups.bytes.size()));
        e.bytes += groups.bytes;
    }
    if (h.hasChecksums || h.copyOnly) {
        e.u32(kChecksumsTag);
        e.u32(4);
        e.u32((h.hasChecksums ? kHasChecksums : 0) | (h.copyOnly ? kCopyOnly : 0));
    }
    return e.bytes;
}

bool decodeHeader(const std::string& bytes, BackupSetHeader& h) {
    Decoder d(bytes);
    h.databaseName = d.str();
    h.setName = d.str();
    h.description = d.str();
    h.serverVersion = d.u32();
    h.familyId = d.u64();
    h.contentSeed = d.u64();
    h.crdate.days = static_cast<int32_t>(d.u32());
    h.crdate.ticks = d.u32();
    h.backupStart.days = static_cast<int32_t>(d.u32());
    h.backupStart.ticks = d.u32();
    h.cmptlevel = d.u32();
    h.status = d.u32();
    uint32_t count = d.u32();
    if (!d.ok || count == 0 || count > kMaxFiles)
        return false;
    uint64_t pages = 0;
    for (uint32_t i = 0; i < count && d.ok; ++i) {
        BackupFileEntry f;
        f.logicalName = d.str();
        f.physicalName = d.str();
        f.type = static_cast<char>(d.u8());
        f.fileGroup = d.str();
        f.sizeBytes = d.u64();
        f.minSizeBytes = d.u64();
        f.maxSizeBytes = d.u64();
        f.growth = d.u64();
        f.growthPercent = d.u8() != 0;
        f.pageCount = d.u64();
        if ((f.type != 'D' && f.type != 'L' && f.type != 'S' && f.type != 'F') || f.pageCount > kMaxPages ||
            f.sizeBytes > kMaxPages * kPageSize)
            return false;
        pages += f.pageCount;
        h.files.push_back(std::move(f));
    }
    while (d.ok && !d.atEnd()) {
        const uint32_t tag = d.u32();
        const std::string body = d.raw(d.u32());
        Decoder section(body);
        if (tag == kFileIdsTag) {
            for (auto& f : h.files) {
                const uint64_t id = section.u64();
                if (id == 0 || id > 2147483647)
                    return false;
                f.fileId = static_cast<int64_t>(id);
            }
        } else if (tag == kFileGroupsTag) {
            const uint32_t n = section.u32();
            for (uint32_t i = 0; i < n && section.ok && i < kMaxFiles; ++i) {
                BackupFileGroup g;
                g.name = section.str();
                g.kind = static_cast<char>(section.u8());
                if (g.kind != 'R' && g.kind != 'S' && g.kind != 'M')
                    return false;
                h.fileGroups.push_back(std::move(g));
            }
        } else if (tag == kChecksumsTag) {
            const uint32_t flags = section.u32();
            h.hasChecksums = (flags & kHasChecksums) != 0;
            h.copyOnly = (flags & kCopyOnly) != 0;
        } else {
            continue;
        }
        if (!section.ok || !section.atEnd())
            return false;
    }
    // A set written before FileIds were kept lists data files first, then logs: number them as the
    // server did. The list stays in the order the pages follow.
    numberFiles(h.files);
    return d.ok && pages <= kMaxPages;
}

bool readExact(std::FILE* f, void* out, size_t n) {
    return std::fread(out, 1, n, f) == n;
}

uint32_t readU32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

std::atomic<uint64_t> tempCounter{0};

} // namespace

namespace {
constexpr char kTreeMagic[8] = {'V', 'L', 'K', 'T', 'R', 'E', 'E', '1'};
}

std::string packTree(const std::vector<TreeEntry>& entries) {
    Encoder e;
    e.bytes.append(kTreeMagic, 8);
    e.u32(static_cast<uint32_t>(entries.size()));
    for (const auto& t : entries) {
        e.u8(t.folder ? 1 : 2);
        e.str(t.path);
        e.u64(t.bytes.size());
        e.bytes += t.bytes;
    }
    return e.bytes;
}

std::optional<std::vector<TreeEntry>> unpackTree(const std::string& bytes) {
    if (bytes.size() < 8 || std::memcmp(bytes.data(), kTreeMagic, 8) != 0)
        return std::nullopt;
    const std::string body = bytes.substr(8);
    Decoder d(body);
    const uint32_t n = d.u32();
    std::vector<TreeEntry> out;
    for (uint32_t i = 0; i < n && d.ok; ++i) {
        TreeEntry t;
        const uint8_t kind = d.u8();
        t.folder = kind == 1;
        t.path = d.str();
        const uint64_t size = d.u64();
        if (kind != 1 && kind != 2)
            return std::nullopt;
        if (size > body.size())
            return std::nullopt;
        t.bytes = d.raw(static_cast<uint32_t>(size));
        out.push_back(std::move(t));
    }
    // The rest is the padding of the last page.
    if (!d.ok)
        return std::nullopt;
    return out;
}

uint32_t crc32Update(uint32_t crc, const uint8_t* data, size_t n) {
    (void)crcReady;
    crc = ~crc;
    for (size_t i = 0; i < n; ++i)
        crc = crcTable[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

namespace {

uint32_t pageChecksum(const uint8_t* page) {
    const uint8_t zero[4] = {};
    uint32_t crc = crc32Update(0, page, kPageChecksumAt);
    crc = crc32Update(crc, zero, sizeof zero);
    return crc32Update(crc, page + kPageChecksumAt + 4, kPageSize - kPageChecksumAt - 4);
}

} // namespace

void stampPageChecksum(uint8_t* page) {
    page[kPageFlagsAt] |= static_cast<uint8_t>(kPageHasChecksum & 0xFF);
    page[kPageFlagsAt + 1] |= static_cast<uint8_t>(kPageHasChecksum >> 8);
    const uint32_t crc = pageChecksum(page);
    for (int i = 0; i < 4; ++i)
        page[kPageChecksumAt + static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (8 * i));
}

bool pageChecksumHolds(const uint8_t* page) {
    const uint16_t flags = static_cast<uint16_t>(page[kPageFlagsAt] | page[kPageFlagsAt + 1] << 8);
    return !(flags & kPageHasChecksum) || readU32(page + kPageChecksumAt) == pageChecksum(page);
}

uint64_t BackupSetHeader::totalPages() const {
    uint64_t n = 0;
    for (const auto& f : files)
        n += f.pageCount;
    return n;
}

BackupListing listBackupSets(const FileArea& files, const std::string& path) {
    BackupListing out;
    auto osFail = [&](msg::OsError e) {
        out.error = BackupOpenError::OsFailure;
        out.osError = e;
        return out;
    };
    auto notRegular = [&](const struct stat& st) {
        if (S_ISDIR(st.st_mode))
            return osFail(msg::OsError::AccessDenied);
        out.error = BackupOpenError::NotABackup;
        return out;
    };
    // A pipe or device holds no media family, and opening a pipe could wait forever: only a
    // regular file is opened for reading.
    struct stat st {};
    {
        OpenedFile found = files.open(path, O_PATH);
        if (!found.fd)
            return osFail(found.error);
        if (::fstat(found.fd.get(), &st) != 0)
            return osFail(osErrorFromErrno(errno));
        if (!S_ISREG(st.st_mode))
            return notRegular(st);
    }
    OpenedFile opened = files.open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!opened.fd)
        return osFail(opened.error);
    if (::fstat(opened.fd.get(), &st) != 0)
        return osFail(osErrorFromErrno(errno));
    if (!S_ISREG(st.st_mode))
        return notRegular(st);
    std::FILE* f = ::fdopen(opened.fd.get(), "rb");
    if (!f)
        return osFail(osErrorFromErrno(errno));
    opened.fd.release();
    auto notBackup = [&] {
        std::fclose(f);
        out.sets.clear();
        out.error = BackupOpenError::NotABackup;
        return out;
    };
    char magic[8];
    uint8_t word[4];
    if (!readExact(f, magic, 8) || std::memcmp(magic, kMediaMagic, 8) != 0 || !readExact(f, word, 4) ||
        readU32(word) != kFormatVersion || !readExact(f, word, 4))
        return notBackup();
    uint64_t pos = 16;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    while (pos < size) {
        if (!readExact(f, magic, 8) || std::memcmp(magic, kSetMagic, 8) != 0 || !readExact(f, word, 4))
            return notBackup();
        uint32_t len = readU32(word);
        if (len > kMaxHeaderBytes || len > size - pos)
            return notBackup();
        std::string header(len, '\0');
        if (!readExact(f, header.data(), len) || !readExact(f, word, 4))
            return notBackup();
        if (crc32Update(0, reinterpret_cast<const uint8_t*>(header.data()), len) != readU32(word))
            return notBackup();
        BackupSetHeader h;
        if (!decodeHeader(header, h))
            return notBackup();
        h.dataOffset = pos + 8 + 4 + len + 4;
        uint64_t dataBytes = h.totalPages() * kPageSize;
        uint64_t end = h.dataOffset + dataBytes + 4 + 8;
        // The header alone lists the set; what follows it is found wanting only when read.
        h.intact = end <= size && ::fseeko(f, static_cast<off_t>(end - 8), SEEK_SET) == 0 &&
                   readExact(f, magic, 8) && std::memcmp(magic, kEndMagic, 8) == 0;
        const bool intact = h.intact;
        out.sets.push_back(std::move(h));
        if (!intact)
            break;
        pos = end;
        if (out.sets.size() > 4096)
            return notBackup();
    }
    std::fclose(f);
    if (out.sets.empty())
        out.error = BackupOpenError::NotABackup;
    return out;
}

BackupListing listBackupSets(const std::string& path) {
    return listBackupSets(FileArea{}, path);
}

bool BackupListing::appendable() const {
    return error == BackupOpenError::None && (sets.empty() || sets.back().intact);
}

BackupWriter::~BackupWriter() {
    abort();
}

std::optional<msg::OsError> BackupWriter::put(const void* data, size_t bytes) {
    if (!f_)
        return msg::OsError::AccessDenied;
    if (std::fwrite(data, 1, bytes, f_) != bytes)
        return osErrorFromErrno(errno);
    return std::nullopt;
}

std::optional<msg::OsError> BackupWriter::open(const FileArea& files, const std::string& path, bool append) {
    files_ = &files;
    final_ = path;
    if (auto e = files.checkCreatable(path))
        return e;
    // Beside the file, its name shortened where the whole would pass the longest name a folder takes.
    const size_t leafStart = final_.rfind('/') + 1;
    const std::string suffix = ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(tempCounter++);
    temp_ = final_.substr(0, leafStart) +
            final_.substr(leafStart, std::min(final_.size() - leafStart, NAME_MAX - suffix.size())) + suffix;
    OpenedFile out = files.open(temp_, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (!out.fd) {
        temp_.clear();
        return out.error == msg::OsError::FileNotFound ? msg::OsError::PathNotFound : out.error;
    }
    f_ = ::fdopen(out.fd.get(), "wb");
    if (!f_) {
        out.fd.reset();
        abort();
        return msg::OsError::AccessDenied;
    }
    out.fd.release();
    // Keep the earlier sets when appending to a file that holds some.
    if (append) {
        BackupListing existing = listBackupSets(files, path);
        if (existing.appendable()) {
            OpenedFile earlier = files.open(path, O_RDONLY);
            if (!earlier.fd)
                return earlier.error;
            std::FILE* in = ::fdopen(earlier.fd.get(), "rb");
            if (!in)
                return osErrorFromErrno(errno);
            earlier.fd.release();
            uint8_t buf[65536];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, in)) > 0)
                if (auto e = put(buf, n)) {
                    std::fclose(in);
                    return e;
                }
            std::fclose(in);
            return std::nullopt;
        }
    }
    uint8_t head[16] = {};
    std::memcpy(head, kMediaMagic, 8);
    head[8] = static_cast<uint8_t>(kFormatVersion);
    return put(head, sizeof head);
}

std::optional<msg::OsError> BackupWriter::beginSet(const BackupSetHeader& header) {
    std::string h = encodeHeader(header);
    uint8_t word[4];
    auto le = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            word[i] = static_cast<uint8_t>(v >> (8 * i));
    };
    if (auto e = put(kSetMagic, 8))
        return e;
    le(static_cast<uint32_t>(h.size()));
    if (auto e = put(word, 4))
        return e;
    if (auto e = put(h.data(), h.size()))
        return e;
    le(crc32Update(0, reinterpret_cast<const uint8_t*>(h.data()), h.size()));
    dataCrc_ = 0;
    return put(word, 4);
}

std::optional<msg::OsError> BackupWriter::writePages(const uint8_t* data, size_t bytes) {
    dataCrc_ = crc32Update(dataCrc_, data, bytes);
    return put(data, bytes);
}

std::optional<msg::OsError> BackupWriter::finish() {
    uint8_t word[4];
    for (int i = 0; i < 4; ++i)
        word[i] = static_cast<uint8_t>(dataCrc_ >> (8 * i));
    if (auto e = put(word, 4))
        return e;
    if (auto e = put(kEndMagic, 8))
        return e;
    if (std::fflush(f_) != 0 || ::fsync(::fileno(f_)) != 0)
        return osErrorFromErrno(errno);
    std::FILE* f = f_;
    f_ = nullptr;
    if (std::fclose(f) != 0)
        return osErrorFromErrno(errno);
    if (auto e = files_->rename(temp_, final_)) {
        abort();
        return e;
    }
    temp_.clear();
    return std::nullopt;
}

void BackupWriter::abort() {
    if (f_) {
        std::fclose(f_);
        f_ = nullptr;
    }
    if (!temp_.empty()) {
        files_->remove(temp_);
        temp_.clear();
    }
}

BackupReader::~BackupReader() {
    if (f_)
        std::fclose(f_);
}

bool BackupReader::open(const FileArea& files, const std::string& path, const BackupSetHeader& set) {
    OpenedFile opened = files.open(path, O_RDONLY);
    if (!opened.fd)
        return false;
    f_ = ::fdopen(opened.fd.get(), "rb");
    if (!f_)
        return false;
    opened.fd.release();
    return ::fseeko(f_, static_cast<off_t>(set.dataOffset), SEEK_SET) == 0;
}

std::optional<msg::OsError> BackupReader::read(uint8_t* out, size_t bytes) {
    if (!f_)
        return msg::OsError::AccessDenied;
    if (readExact(f_, out, bytes))
        return std::nullopt;
    return std::feof(f_) ? msg::OsError::HandleEof : osErrorFromErrno(errno);
}

BackupReader::End BackupReader::readEnd() {
    uint8_t crc[4];
    char magic[8];
    if (!f_ || !readExact(f_, crc, sizeof crc) || !readExact(f_, magic, sizeof magic))
        return End::CutShort;
    storedCrc_ = readU32(crc);
    return std::memcmp(magic, kEndMagic, 8) == 0 ? End::Whole : End::Damaged;
}

} // namespace sqlemu
