#include "archive/ZipContainer.h"

#include "archive/ParallelDeflate.h"

#include <minizip/unzip.h>
#include <minizip/zip.h>

#include <exception>
#include <stdexcept>
#include <zlib.h>

namespace {

constexpr uint64_t kNoZip64Limit = 0xFFFFFFFFu;
// Version 2.0 on MS-DOS: what the archive component of the Windows original writes.
constexpr uLong kVersionMadeBy = 20;
constexpr uLong kUtf8NameFlag = 0x0800;
constexpr uLong kArchiveAttribute = 0x20;
constexpr size_t kCopyChunk = 1u << 20;

[[noreturn]] void minizipFailure(const std::string& what, int rc) {
    throw std::runtime_error(what + " (minizip error " + std::to_string(rc) + ")");
}

bool isAscii(const std::string& text) {
    for (unsigned char c : text)
        if (c >= 0x80)
            return false;
    return true;
}

constexpr unsigned kZip64Field = 0x0001;

// Calls field(id, offset, length) for each well-formed field of an extra-field
// block; malformed trailing bytes are passed over.
template <class Field> void forEachExtraField(const std::vector<char>& extra, Field&& field) {
    size_t pos = 0;
    while (pos + 4 <= extra.size()) {
        const auto byte = [&](size_t i) {
            return static_cast<unsigned>(static_cast<unsigned char>(extra[i]));
        };
        const unsigned id = byte(pos) | byte(pos + 1) << 8;
        const size_t length = byte(pos + 2) | byte(pos + 3) << 8;
        if (pos + 4 + length > extra.size())
            break;
        field(id, pos, 4 + length);
        pos += 4 + length;
    }
}

// An extra-field block without its Zip64 field, which minizip writes afresh
// where an entry needs one.
std::vector<char> withoutZip64(const std::vector<char>& extra) {
    std::vector<char> kept;
    forEachExtraField(extra, [&](unsigned id, size_t pos, size_t length) {
        if (id != kZip64Field)
            kept.insert(kept.end(), extra.begin() + static_cast<std::ptrdiff_t>(pos),
                        extra.begin() + static_cast<std::ptrdiff_t>(pos + length));
    });
    return kept;
}

// The sizes of a central-directory record that its Zip64 field holds. The
// minizip of Debian 12 leaves them at 0xFFFFFFFF on 64-bit machines: it
// compares them with (unsigned long)-1 there.
void takeZip64Sizes(const std::vector<char>& extra, unz_file_info64& info) {
    forEachExtraField(extra, [&](unsigned id, size_t pos, size_t length) {
        if (id != kZip64Field)
            return;
        size_t at = pos + 4;
        auto next = [&](ZPOS64_T& value) {
            if (value != 0xFFFFFFFFu || at + 8 > pos + length)
                return;
            value = 0;
            for (size_t i = 0; i < 8; ++i)
                value |= static_cast<ZPOS64_T>(static_cast<unsigned char>(extra[at + i])) << (8 * i);
            at += 8;
        };
        // In this order, each only when its 32-bit field says it is here.
        next(info.uncompressed_size);
        next(info.compressed_size);
    });
}

// The reading side of minizip, for one archive.
class ZipReader {
public:
    explicit ZipReader(const std::string& path) : path_(path), unz_(unzOpen64(path.c_str())) {
        if (!unz_)
            throw std::runtime_error(path + " is not a readable ZIP archive");
    }
    ~ZipReader() { unzClose(unz_); }
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    unzFile get() const { return unz_; }
    [[noreturn]] void fail(const std::string& what, int rc) const { minizipFailure(path_ + ": " + what, rc); }

    uint64_t count() const {
        unz_global_info64 info;
        if (const int rc = unzGetGlobalInfo64(unz_, &info); rc != UNZ_OK)
            fail("cannot read the central directory", rc);
        return info.number_entry;
    }

    // The current entry's central-directory record, its name, extra field and comment.
    struct Entry {
        unz_file_info64 info{};
        std::string name;
        std::vector<char> extra;
        std::string comment;
    };
    Entry current() const {
        Entry e;
        if (const int rc = unzGetCurrentFileInfo64(unz_, &e.info, nullptr, 0, nullptr, 0, nullptr, 0);
            rc != UNZ_OK)
            fail("cannot read an entry", rc);
        std::vector<char> name(e.info.size_filename + 1);
        e.extra.resize(e.info.size_file_extra);
        std::vector<char> comment(e.info.size_file_comment + 1);
        if (const int rc = unzGetCurrentFileInfo64(
                unz_, &e.info, name.data(), static_cast<uLong>(name.size()), e.extra.data(),
                static_cast<uLong>(e.extra.size()), comment.data(), static_cast<uLong>(comment.size()));
            rc != UNZ_OK)
            fail("cannot read an entry", rc);
        e.name.assign(name.data(), e.info.size_filename);
        takeZip64Sizes(e.extra, e.info);
        e.comment.assign(comment.data(), e.info.size_file_comment);
        return e;
    }

    // Steps through every entry; step(i) for each.
    template <class Step> void forEach(Step&& step) const {
        const uint64_t n = count();
        for (uint64_t i = 0; i < n; ++i) {
            const int rc = i == 0 ? unzGoToFirstFile(unz_) : unzGoToNextFile(unz_);
            if (rc != UNZ_OK)
                fail("cannot go to entry " + std::to_string(i + 1), rc);
            step(i);
        }
        if (n > 0 && unzGoToNextFile(unz_) != UNZ_END_OF_LIST_OF_FILE)
            fail("holds more entries than its directory counts", UNZ_BADZIPFILE);
    }

private:
    std::string path_;
    unzFile unz_;
};

} // namespace

// minizip writes through these, into the temporary file; a failure is kept,
// since it cannot travel through minizip's C code, and raised once minizip returns.
struct ZipWriter::Io {
    TempArchiveFile& file;
    uint64_t position = 0;
    std::exception_ptr error;

    explicit Io(TempArchiveFile& f) : file(f) {}

    static voidpf ZCALLBACK open(voidpf opaque, const void*, int) { return opaque; }
    static uLong ZCALLBACK read(voidpf, voidpf, void*, uLong) { return 0; }
    static uLong ZCALLBACK write(voidpf, voidpf stream, const void* buf, uLong size) {
        auto* io = static_cast<Io*>(stream);
        if (io->error)
            return 0;
        try {
            io->file.WriteAt(io->position, buf, size);
            io->position += size;
            return size;
        } catch (...) {
            io->error = std::current_exception();
            return 0;
        }
    }
    static ZPOS64_T ZCALLBACK tell(voidpf, voidpf stream) { return static_cast<Io*>(stream)->position; }
    static long ZCALLBACK seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
        auto* io = static_cast<Io*>(stream);
        switch (origin) {
        case ZLIB_FILEFUNC_SEEK_SET:
            io->position = offset;
            return 0;
        case ZLIB_FILEFUNC_SEEK_CUR:
            io->position += offset;
            return 0;
        case ZLIB_FILEFUNC_SEEK_END:
            io->position = io->file.End() + offset;
            return 0;
        default:
            return -1;
        }
    }
    static int ZCALLBACK close(voidpf, voidpf) { return 0; }
    static int ZCALLBACK testError(voidpf, voidpf stream) { return static_cast<Io*>(stream)->error ? 1 : 0; }
};

ZipWriter::ZipWriter(TempArchiveFile& file) : io_(std::make_unique<Io>(file)) {
    zlib_filefunc64_def functions{};
    functions.zopen64_file = &Io::open;
    functions.zread_file = &Io::read;
    functions.zwrite_file = &Io::write;
    functions.ztell64_file = &Io::tell;
    functions.zseek64_file = &Io::seek;
    functions.zclose_file = &Io::close;
    functions.zerror_file = &Io::testError;
    functions.opaque = io_.get();
    zip_ = zipOpen2_64(file.Path().c_str(), APPEND_STATUS_CREATE, nullptr, &functions);
    if (!zip_)
        throw std::runtime_error("cannot start the archive " + file.Path());
}

ZipWriter::~ZipWriter() {
    // Only after a failure: the temporary file is about to go, this frees minizip's memory.
    if (zip_)
        zipClose(zip_, nullptr);
}

void ZipWriter::check(int rc, const char* what) const {
    if (io_->error)
        std::rethrow_exception(io_->error);
    if (rc != ZIP_OK)
        minizipFailure(std::string(what) + " " + io_->file.Path(), rc);
}

void ZipWriter::CopyEntriesFrom(const std::string& path, const std::set<std::string>& replaced,
                                std::vector<ExpectedEntry>& expected) {
    ZipReader old(path);
    unz_global_info64 global{};
    if (const int rc = unzGetGlobalInfo64(old.get(), &global); rc != UNZ_OK)
        old.fail("cannot read the central directory", rc);
    std::vector<char> comment(global.size_comment + 1);
    const int commentSize =
        unzGetGlobalComment(old.get(), comment.data(), static_cast<uLong>(comment.size()));
    if (commentSize < 0)
        old.fail("cannot read the archive's comment", commentSize);
    comment_.assign(comment.data(), static_cast<size_t>(commentSize));
    std::vector<char> chunk(kCopyChunk);
    old.forEach([&](uint64_t) {
        const ZipReader::Entry e = old.current();
        if (replaced.count(e.name))
            return;
        // An entry that cannot be read back cannot be checked in the new archive either.
        if (e.info.flag & 1)
            old.fail("holds an encrypted entry", UNZ_PARAMERROR);
        if (e.info.compression_method != 0 && e.info.compression_method != Z_DEFLATED)
            old.fail("holds an entry of a compression method other than Deflate", UNZ_BADZIPFILE);

        int method = 0;
        int level = 0;
        if (const int rc = unzOpenCurrentFile2(old.get(), &method, &level, 1); rc != UNZ_OK)
            old.fail("cannot open the entry " + e.name, rc);
        const int localSize = unzGetLocalExtrafield(old.get(), nullptr, 0);
        std::vector<char> local(localSize > 0 ? static_cast<size_t>(localSize) : 0);
        if (!local.empty() &&
            unzGetLocalExtrafield(old.get(), local.data(), static_cast<unsigned>(local.size())) != localSize)
            old.fail("cannot read the local extra field of " + e.name, UNZ_ERRNO);
        const std::vector<char> localExtra = withoutZip64(local);
        const std::vector<char> globalExtra = withoutZip64(e.extra);

        zip_fileinfo info{};
        info.dosDate = e.info.dosDate;
        info.tmz_date.tm_sec = e.info.tmu_date.tm_sec;
        info.tmz_date.tm_min = e.info.tmu_date.tm_min;
        info.tmz_date.tm_hour = e.info.tmu_date.tm_hour;
        info.tmz_date.tm_mday = e.info.tmu_date.tm_mday;
        info.tmz_date.tm_mon = e.info.tmu_date.tm_mon;
        info.tmz_date.tm_year = e.info.tmu_date.tm_year;
        info.internal_fa = e.info.internal_fa;
        info.external_fa = e.info.external_fa;
        const bool zip64 =
            e.info.uncompressed_size >= kNoZip64Limit || e.info.compressed_size >= kNoZip64Limit;
        check(zipOpenNewFileInZip4_64(
                  zip_, e.name.c_str(), &info, localExtra.data(), static_cast<uInt>(localExtra.size()),
                  globalExtra.data(), static_cast<uInt>(globalExtra.size()),
                  e.comment.empty() ? nullptr : e.comment.c_str(), method, 0, 1, -MAX_WBITS, DEF_MEM_LEVEL,
                  Z_DEFAULT_STRATEGY, nullptr, 0, e.info.version, e.info.flag & ~uLong{8}, zip64 ? 1 : 0),
              "cannot add an entry to");
        uint64_t copied = 0;
        for (;;) {
            const int got = unzReadCurrentFile(old.get(), chunk.data(), static_cast<unsigned>(chunk.size()));
            if (got < 0)
                old.fail("cannot read the entry " + e.name, got);
            if (got == 0)
                break;
            check(zipWriteInFileInZip(zip_, chunk.data(), static_cast<unsigned>(got)), "cannot write");
            copied += static_cast<uint64_t>(got);
        }
        if (copied != e.info.compressed_size)
            old.fail("the entry " + e.name + " is shorter than its directory says", UNZ_BADZIPFILE);
        unzCloseCurrentFile(old.get());
        check(zipCloseFileInZipRaw64(zip_, e.info.uncompressed_size, e.info.crc), "cannot end an entry in");

        ExpectedEntry kept;
        kept.name = e.name;
        kept.method = method;
        kept.crc = static_cast<uint32_t>(e.info.crc);
        kept.size = e.info.uncompressed_size;
        kept.compressedSize = e.info.compressed_size;
        expected.push_back(kept);
    });
}

namespace {

// The new entry's data, as minizip's raw mode takes it and as it lies in the temporary file.
class RawEntryData : public ziparchive::EntryData {
public:
    RawEntryData(void* zip, ZipWriter::Io& io, std::function<void(int, const char*)> check)
        : zip_(zip), io_(io), start_(io.position), check_(std::move(check)) {}

    uint64_t Start() const { return start_; }

    void Write(const uint8_t* data, size_t size) override {
        check_(zipWriteInFileInZip(zip_, data, static_cast<unsigned>(size)), "cannot write");
    }
    uint64_t InFile() const override { return io_.file.End() - start_; }
    void ReadBack(uint64_t offset, uint8_t* out, size_t size) const override {
        io_.file.ReadAt(start_ + offset, out, size);
    }
    void Close(uint32_t crc, uint64_t size) override {
        check_(zipCloseFileInZipRaw64(zip_, size, crc), "cannot end an entry in");
    }

private:
    void* zip_;
    ZipWriter::Io& io_;
    uint64_t start_;
    std::function<void(int, const char*)> check_;
};

} // namespace

ExpectedEntry ZipWriter::Add(const NewEntry& entry, unsigned threads,
                             const std::function<void(uint64_t)>& progress) {
    zip_fileinfo info{};
    info.dosDate = entry.dosDateTime;
    info.external_fa = kArchiveAttribute;
    const int method = entry.deflate ? Z_DEFLATED : 0;
    const bool zip64 = ziparchive::MaxEntryDataSize(entry.size, entry.deflate) >= kNoZip64Limit ||
                       entry.size >= kNoZip64Limit;
    const uLong flags = isAscii(entry.name) ? 0 : kUtf8NameFlag;
    check(zipOpenNewFileInZip4_64(zip_, entry.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, method,
                                  entry.deflate ? ziparchive::kDeflateLevel : 0, 1, -MAX_WBITS, DEF_MEM_LEVEL,
                                  Z_DEFAULT_STRATEGY, nullptr, 0, kVersionMadeBy, flags, zip64 ? 1 : 0),
          "cannot add an entry to");
    RawEntryData data(zip_, *io_, [this](int rc, const char* what) { check(rc, what); });
    const ziparchive::EntrySums sums =
        ziparchive::WriteEntry(entry.fd, entry.size, entry.deflate, threads, data, progress);

    ExpectedEntry added;
    added.name = entry.name;
    added.method = method;
    added.crc = sums.crc;
    added.size = sums.size;
    added.compressedSize = sums.compressedSize;
    added.dataOffset = data.Start();
    return added;
}

void ZipWriter::Close() {
    void* zip = zip_;
    zip_ = nullptr;
    check(zipClose(zip, comment_.empty() ? nullptr : comment_.c_str()), "cannot finish");
}

void CheckArchive(const std::string& path, const std::vector<ExpectedEntry>& expected) {
    ZipReader archive(path);
    if (archive.count() != expected.size())
        archive.fail("holds " + std::to_string(archive.count()) + " entries instead of " +
                         std::to_string(expected.size()),
                     UNZ_BADZIPFILE);
    std::vector<char> chunk(kCopyChunk);
    archive.forEach([&](uint64_t i) {
        const ExpectedEntry& want = expected[i];
        const ZipReader::Entry e = archive.current();
        if (e.name != want.name || static_cast<int>(e.info.compression_method) != want.method ||
            e.info.crc != want.crc || e.info.uncompressed_size != want.size ||
            e.info.compressed_size != want.compressedSize)
            archive.fail("the entry " + want.name + " is not as it was written: method " +
                             std::to_string(e.info.compression_method) + ", CRC-32 " +
                             std::to_string(e.info.crc) + ", " + std::to_string(e.info.uncompressed_size) +
                             " bytes, " + std::to_string(e.info.compressed_size) +
                             " compressed; written: method " + std::to_string(want.method) + ", CRC-32 " +
                             std::to_string(want.crc) + ", " + std::to_string(want.size) + " bytes, " +
                             std::to_string(want.compressedSize) + " compressed",
                         UNZ_BADZIPFILE);
        if (want.dataOffset) {
            // Its data was inflated and compared block by block; what is left is that the
            // headers lead readers to that data.
            int method = 0;
            int level = 0;
            if (const int rc = unzOpenCurrentFile2(archive.get(), &method, &level, 1); rc != UNZ_OK)
                archive.fail("cannot open the entry " + want.name, rc);
            const uint64_t start = unzGetCurrentFileZStreamPos64(archive.get());
            unzCloseCurrentFile(archive.get());
            if (start != *want.dataOffset)
                archive.fail("the entry " + want.name + " does not lead to its data", UNZ_BADZIPFILE);
            return;
        }
        if (const int rc = unzOpenCurrentFile(archive.get()); rc != UNZ_OK)
            archive.fail("cannot open the entry " + want.name, rc);
        uint64_t total = 0;
        for (;;) {
            const int got =
                unzReadCurrentFile(archive.get(), chunk.data(), static_cast<unsigned>(chunk.size()));
            if (got < 0) {
                unzCloseCurrentFile(archive.get());
                archive.fail("cannot inflate the entry " + want.name, got);
            }
            if (got == 0)
                break;
            total += static_cast<uint64_t>(got);
        }
        // minizip compares the CRC-32 once the whole entry has been read.
        const int rc = unzCloseCurrentFile(archive.get());
        if (rc != UNZ_OK || total != want.size)
            archive.fail("the entry " + want.name + " does not inflate to its size and CRC-32", rc);
    });
}
