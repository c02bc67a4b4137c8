#include "archive/ZipExtract.h"

#include "archive/LocalPaths.h"
#include "archive/TempArchiveFile.h"
#include "archive/ZipRecords.h"
#include "posix/FileDescriptor.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>
#include <vector>
#include <zlib.h>

namespace archive {

namespace {

constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kDescriptorSignature = 0x08074b50;
// Read and written a mebibyte at a time: two buffers and zlib's window, whatever the entry's size.
constexpr size_t kChunk = 1u << 20;
constexpr int kNameAttempts = 100;

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

std::string systemText(int error) {
    return std::strerror(error);
}

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint64_t le64(const uint8_t* p) {
    return static_cast<uint64_t>(le32(p)) | static_cast<uint64_t>(le32(p + 4)) << 32;
}

// The archive, its entry and where the entry's data lies, once every record agrees.
struct Entry {
    EntryRecord record;
    uint64_t dataOffset = 0;
};

class Extraction {
public:
    Extraction(const std::string& archivePath, const ExtractOptions& options)
        : archivePath_(archivePath), options_(options) {}

    ExtractedFile run();

private:
    [[noreturn]] void damaged(const std::string& what) const {
        throw ExtractError("Arhiva " + quoted(archivePath_) + " este deteriorata: " + what + ".");
    }
    Entry findEntry(const FileBytes& bytes);
    void checkDescriptor(const FileBytes& bytes, const Entry& entry, bool zip64, uint64_t limit) const;
    void makeRoom(int folder, uint64_t size);
    void createFile(int folder);
    void unpack(const FileBytes& bytes, const Entry& entry);
    void write(const uint8_t* data, size_t n);
    void removeFile();

    std::string archivePath_;
    const ExtractOptions& options_;
    std::string folderPath_;
    std::string prefix_; // the archive's path up to and including its last "/"
    std::string name_;   // the new file's name in the folder
    posix::FileDescriptor out_;
    uint64_t written_ = 0;
    uint64_t size_ = 0;
    uint64_t free_ = 0;
};

Entry Extraction::findEntry(const FileBytes& bytes) {
    Directory dir;
    try {
        dir = ReadDirectory(bytes);
    } catch (const std::exception&) {
        throw ExtractError("Arhiva " + quoted(archivePath_) +
                           " este deteriorata sau incompleta: directorul ei nu poate fi citit.");
    }
    if (dir.entries.size() != 1)
        throw ExtractError("Arhiva " + quoted(archivePath_) + " are " + std::to_string(dir.entries.size()) +
                           " intrari: se poate restaura numai dintr-o arhiva cu un singur fisier.");
    const EntryRecord& central = dir.entries.front();
    const std::string entryName = quoted(central.name);
    if (!central.name.empty() && (central.name.back() == '/' || central.name.back() == '\\'))
        throw ExtractError("Intrarea " + entryName + " a arhivei " + quoted(archivePath_) +
                           " este un folder, nu un fisier de back-up.");
    if (central.flags & (kFlagEncrypted | kFlagStrongEncryption))
        throw ExtractError("Intrarea " + entryName + " a arhivei " + quoted(archivePath_) +
                           " este criptata: nu poate fi despachetata.");
    if (central.method != kMethodStored && central.method != kMethodDeflate)
        throw ExtractError("Intrarea " + entryName + " a arhivei " + quoted(archivePath_) +
                           " este comprimata cu metoda " + std::to_string(central.method) +
                           ": se despacheteaza numai Deflate si fisierele stocate necomprimate.");

    LocalRecord local;
    try {
        local = ReadLocalHeader(bytes, central.localHeaderOffset);
    } catch (const std::exception&) {
        damaged("antetul local al intrarii " + entryName + " nu poate fi citit");
    }
    // Readers find the data through the local header: it must say what the directory says.
    bool agrees =
        local.name == central.name && local.method == central.method && local.flags == central.flags;
    if (!(central.flags & kFlagDataDescriptor))
        agrees = agrees && local.crc == central.crc && local.size == central.size &&
                 local.compressedSize == central.compressedSize;
    else
        // Written to a pipe, the sizes and CRC-32 follow the data; the header holds zeros or the same.
        agrees = agrees && (local.crc == 0 || local.crc == central.crc) &&
                 (local.size == 0 || local.size == central.size) &&
                 (local.compressedSize == 0 || local.compressedSize == central.compressedSize);
    if (!agrees)
        damaged("antetul local al intrarii " + entryName + " nu se potriveste cu directorul");
    if (local.dataOffset > dir.offset || central.compressedSize > dir.offset - local.dataOffset)
        damaged("datele intrarii " + entryName + " trec peste directorul arhivei");
    Entry entry{central, local.dataOffset};
    if (central.flags & kFlagDataDescriptor)
        checkDescriptor(bytes, entry, local.zip64 || central.zip64, dir.offset);
    return entry;
}

// The descriptor after the data, with or without its signature, in 32-bit or, for a Zip64 entry, 64-bit
// sizes.
void Extraction::checkDescriptor(const FileBytes& bytes, const Entry& entry, bool zip64,
                                 uint64_t limit) const {
    const uint64_t at = entry.dataOffset + entry.record.compressedSize;
    const size_t sizes = zip64 ? 16 : 8;
    uint8_t d[4 + 4 + 16] = {};
    const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof d, limit - at));
    bytes.Read(at, d, n);
    const EntryRecord& e = entry.record;
    auto matches = [&](size_t from) {
        if (from + 4 + sizes > n || le32(d + from) != e.crc)
            return false;
        const uint8_t* s = d + from + 4;
        return zip64 ? le64(s) == e.compressedSize && le64(s + 8) == e.size
                     : le32(s) == e.compressedSize && le32(s + 4) == e.size;
    };
    const bool signed_ = n >= 4 && le32(d) == kDescriptorSignature;
    if (!((signed_ && matches(4)) || matches(0)))
        damaged("descriptorul de date al intrarii " + quoted(e.name) + " nu se potriveste cu directorul");
}

void Extraction::makeRoom(int folder, uint64_t size) {
    struct statvfs fs {};
    if (::fstatvfs(folder, &fs) != 0)
        return; // the writes will tell
    const uint64_t available = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    free_ = available;
    if (available < size)
        throw ExtractError("Nu este loc in folderul " + quoted(folderPath_) +
                           " pentru fisierul de back-up din arhiva: are " + std::to_string(size) +
                           " octeti, iar liberi sunt " + std::to_string(available) + " octeti.");
}

void Extraction::createFile(int folder) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const std::string name = UnpackedName(FileNameOf(archivePath_), RandomHexDigits());
        const int fd = ::openat(folder, name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd >= 0) {
            out_ = posix::FileDescriptor(fd);
            name_ = name;
            return;
        }
        if (errno != EEXIST)
            break;
    }
    throw ExtractError("In folderul " + quoted(folderPath_) +
                       " nu se poate crea fisierul de back-up din arhiva (" + systemText(errno) + ").");
}

void Extraction::write(const uint8_t* data, size_t n) {
    const posix::Transfer done = posix::WriteFully(out_.get(), data, n);
    written_ += done.bytes;
    if (done.error != 0)
        throw ExtractError("Fisierul de back-up din arhiva (" + std::to_string(size_) +
                           " octeti) nu a putut fi scris in folderul " + quoted(folderPath_) + " (" +
                           systemText(done.error) + "); liberi erau " + std::to_string(free_) + " octeti.");
    if (options_.progress)
        options_.progress(written_, size_);
    if (const auto& hook = ExtractChunkHook())
        hook(written_);
    if (options_.abandon && options_.abandon->load())
        throw ExtractAbandoned{};
}

void Extraction::unpack(const FileBytes& bytes, const Entry& entry) {
    const EntryRecord& e = entry.record;
    const std::string entryName = quoted(e.name);
    std::vector<uint8_t> in(kChunk);
    std::vector<uint8_t> out(kChunk);
    uLong crc = crc32(0, nullptr, 0);
    const bool deflate = e.method == kMethodDeflate;
    z_stream s{};
    if (deflate && inflateInit2(&s, -MAX_WBITS) != Z_OK)
        throw std::bad_alloc();
    const std::unique_ptr<z_stream, int (*)(z_stream*)> end(deflate ? &s : nullptr, inflateEnd);
    bool ended = !deflate;
    for (uint64_t done = 0; done < e.compressedSize;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(in.size(), e.compressedSize - done));
        bytes.Read(entry.dataOffset + done, in.data(), n);
        done += n;
        if (!deflate) {
            if (written_ + n > e.size)
                damaged("intrarea " + entryName + " are mai multe date decat marimea din director");
            crc = crc32_z(crc, in.data(), n);
            write(in.data(), n);
            continue;
        }
        if (ended)
            damaged("fluxul Deflate al intrarii " + entryName + " se termina inaintea datelor ei");
        s.next_in = in.data();
        s.avail_in = static_cast<uInt>(n);
        while (s.avail_in > 0 && !ended) {
            s.next_out = out.data();
            s.avail_out = static_cast<uInt>(out.size());
            const int rc = inflate(&s, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END)
                damaged("datele intrarii " + entryName + " nu pot fi decomprimate");
            const size_t got = out.size() - s.avail_out;
            if (written_ + got > e.size)
                damaged("intrarea " + entryName + " are mai multe date decat marimea din director");
            crc = crc32_z(crc, out.data(), got);
            write(out.data(), got);
            ended = rc == Z_STREAM_END;
        }
        if (ended && (s.avail_in != 0 || done != e.compressedSize))
            damaged("fluxul Deflate al intrarii " + entryName + " se termina inaintea datelor ei");
    }
    if (!ended)
        damaged("datele intrarii " + entryName + " se termina prea devreme");
    if (written_ != e.size)
        damaged("intrarea " + entryName + " are " + std::to_string(written_) + " octeti, nu " +
                std::to_string(e.size) + " cat spune directorul");
    if (static_cast<uint32_t>(crc) != e.crc)
        damaged("suma CRC-32 a intrarii " + entryName + " nu este cea din director");
}

void Extraction::removeFile() {
    if (out_.get() < 0)
        return;
    struct stat st {};
    if (::fstat(out_.get(), &st) == 0)
        RemoveIfUnchanged(prefix_ + name_, IdentityOf(st));
}

ExtractedFile Extraction::run() {
    const auto slash = archivePath_.rfind('/');
    prefix_ = slash == std::string::npos ? std::string() : archivePath_.substr(0, slash + 1);
    folderPath_ = FolderOf(archivePath_);

    const posix::FileDescriptor archive(::open(archivePath_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (archive.get() < 0)
        throw ExtractError("Arhiva " + quoted(archivePath_) + " nu poate fi citita (" + systemText(errno) +
                           ").");
    std::unique_ptr<FileBytes> bytes;
    try {
        bytes = std::make_unique<FileBytes>(archive.get(), "the archive");
    } catch (const std::system_error& e) {
        throw ExtractError("Arhiva " + quoted(archivePath_) + " nu poate fi citita (" +
                           systemText(e.code().value()) + ").");
    }
    Entry entry;
    try {
        entry = findEntry(*bytes);
    } catch (const std::system_error& e) {
        throw ExtractError("Arhiva " + quoted(archivePath_) + " nu poate fi citita (" +
                           systemText(e.code().value()) + ").");
    }
    size_ = entry.record.size;

    const posix::FileDescriptor folder(::open(folderPath_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0)
        throw ExtractError("In folderul " + quoted(folderPath_) +
                           " nu se poate crea fisierul de back-up din arhiva (" + systemText(errno) + ").");
    makeRoom(folder.get(), size_);

    createFile(folder.get());
    try {
        try {
            unpack(*bytes, entry);
        } catch (const std::system_error& e) {
            // A read of the archive that failed part-way: the archive changed, or its disk did.
            throw ExtractError("Arhiva " + quoted(archivePath_) + " nu poate fi citita (" +
                               systemText(e.code().value()) + ").");
        } catch (const ExtractError&) {
            throw;
        } catch (const std::runtime_error&) {
            // FileBytes: the file is shorter than its directory says.
            damaged("se termina inaintea datelor intrarii " + quoted(entry.record.name));
        }
        struct stat st {};
        if (::fstat(out_.get(), &st) != 0)
            throw ExtractError("Fisierul de back-up din arhiva nu poate fi gasit in folderul " +
                               quoted(folderPath_) + " (" + systemText(errno) + ").");
        if (::close(out_.release()) != 0) {
            const int error = errno;
            RemoveIfUnchanged(prefix_ + name_, IdentityOf(st));
            throw ExtractError("Fisierul de back-up din arhiva (" + std::to_string(size_) +
                               " octeti) nu a putut fi scris in folderul " + quoted(folderPath_) + " (" +
                               systemText(error) + ").");
        }
        return {prefix_ + name_, IdentityOf(st)};
    } catch (...) {
        removeFile();
        throw;
    }
}

} // namespace

bool BeginsWithZipRecord(const std::string& path) {
    const posix::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    uint8_t head[4] = {};
    return ::pread(fd.get(), head, sizeof head, 0) == sizeof head && le32(head) == kLocalSignature;
}

std::string UnpackedName(const std::string& archiveName, const std::string& hexDigits) {
    std::string base = archiveName;
    if (const auto dot = base.rfind('.'); dot != std::string::npos)
        base.resize(dot);
    return base + ".restore-" + hexDigits + ".bak";
}

ExtractedFile ExtractSoleEntry(const std::string& archivePath, const ExtractOptions& options) {
    return Extraction(archivePath, options).run();
}

std::function<void(uint64_t)>& ExtractChunkHook() {
    static std::function<void(uint64_t)> hook;
    return hook;
}

} // namespace archive
