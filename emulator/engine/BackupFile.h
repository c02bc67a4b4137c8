// Backup files of the emulator's own format: a media header, then one or more
// backup sets, each with a header (database, set name, files) and its checksum,
// the pages of each file, a CRC-32 of those pages and an end-of-set mark. Written
// through a temporary file and renamed, so a failed or cancelled backup leaves
// nothing half-written.
//
// The media header, the set headers and the end-of-set mark are always checked. A set
// written WITH CHECKSUM says so in its header; its pages' CRC-32 is then its backup
// checksum, and its data pages carry checksums of their own, both checked on reading.
// Sets written without it are read as before: their pages' CRC-32 is read by nobody.
//
// A set header ends in tagged sections (FileIds, filegroups, checksums), each a tag, a length
// and that many bytes, which a reader that does not know the tag skips; a set written without
// these options has no checksums section, as sets written before it.
#pragma once

#include "emulator/Messages.h"
#include "emulator/Reply.h"
#include "emulator/engine/Files.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace sqlemu {

struct BackupFileEntry {
    std::string logicalName;
    std::string physicalName;
    char type = 'D';
    std::string fileGroup;
    uint64_t sizeBytes = 0;
    uint64_t minSizeBytes = 0;
    uint64_t maxSizeBytes = 0;
    uint64_t growth = 10;
    bool growthPercent = true;
    uint64_t pageCount = 0; // pages of this file held in the set (for a folder: its content, packed)
    int64_t fileId = 0;     // sets written before FileIds were kept get them when read
};

struct BackupFileGroup {
    std::string name;
    char kind = 'R';
};

struct BackupSetHeader {
    std::string databaseName;
    std::string setName;
    std::string description;
    uint32_t serverVersion = 0;
    uint64_t familyId = 0;
    uint64_t contentSeed = 0;
    DateTimeValue crdate;
    DateTimeValue backupStart;
    uint32_t cmptlevel = 0;
    uint32_t status = 0;
    std::vector<BackupFileEntry> files;      // by FileId
    std::vector<BackupFileGroup> fileGroups; // the database's own, beside PRIMARY
    bool hasChecksums = false;               // WITH CHECKSUM
    bool copyOnly = false;                   // WITH COPY_ONLY

    uint64_t dataOffset = 0; // where the pages start in the file (when read)
    // False when the file ends inside the set's pages or its end-of-set mark is not
    // there: only a reading of the whole set (a verify, a restore) finds out which.
    bool intact = true;
    uint64_t totalPages() const;
};

enum class BackupOpenError { None, OsFailure, NotABackup };

struct BackupListing {
    BackupOpenError error = BackupOpenError::None;
    msg::OsError osError = msg::OsError::FileNotFound;
    std::vector<BackupSetHeader> sets; // only the last one may be not intact
    // A new set may follow only sets that are whole.
    bool appendable() const;
};

// Reads the media header and the set headers of a backup file, as a server reads
// them to list a backup; the pages are not read. A set whose header reads well is
// listed even when the file ends inside it (a copy cut short), and nothing after
// such a set is. The engine reads through its FileArea; the second form, for tools and
// tests, reads anywhere.
BackupListing listBackupSets(const FileArea& files, const std::string& path);
BackupListing listBackupSets(const std::string& path);

class BackupWriter {
public:
    BackupWriter() = default;
    ~BackupWriter();
    BackupWriter(const BackupWriter&) = delete;
    BackupWriter& operator=(const BackupWriter&) = delete;

    // Starts a temporary file beside path; with append, the sets already in a
    // valid backup at path are kept ahead of the new one.
    std::optional<msg::OsError> open(const FileArea& files, const std::string& path, bool append);
    std::optional<msg::OsError> beginSet(const BackupSetHeader& header);
    std::optional<msg::OsError> writePages(const uint8_t* data, size_t bytes);
    // Closes the set and puts the file in place.
    std::optional<msg::OsError> finish();
    void abort(); // removes the temporary file

private:
    const FileArea* files_ = nullptr;
    std::string final_, temp_;
    std::FILE* f_ = nullptr;
    uint32_t dataCrc_ = 0;
    std::optional<msg::OsError> put(const void* data, size_t bytes);
};

// Streams the pages of one set, then its end.
class BackupReader {
public:
    BackupReader() = default;
    ~BackupReader();
    BackupReader(const BackupReader&) = delete;
    BackupReader& operator=(const BackupReader&) = delete;

    bool open(const FileArea& files, const std::string& path, const BackupSetHeader& set);
    // Reads the next bytes of the set's pages; why not, as Windows would say it
    // (HandleEof for a file that ends too soon).
    std::optional<msg::OsError> read(uint8_t* out, size_t bytes);
    enum class End { Whole, CutShort, Damaged };
    // After the last page: the pages' CRC-32 (skipped) and the end-of-set mark.
    End readEnd();
    // The CRC-32 of the set's pages that the writer put after them, once readEnd has read it.
    uint32_t storedPagesCrc() const { return storedCrc_; }

private:
    std::FILE* f_ = nullptr;
    uint32_t storedCrc_ = 0;
};

// A folder's content as the pages of a backup hold it, and back; nothing when the bytes are no
// such content.
std::string packTree(const std::vector<TreeEntry>& entries);
std::optional<std::vector<TreeEntry>> unpackTree(const std::string& bytes);

uint32_t crc32Update(uint32_t crc, const uint8_t* data, size_t n);

// A data page's own checksum, in its header, as servers from 2005 on write it: stamping
// sets it for the page's bytes; a page without one always holds.
void stampPageChecksum(uint8_t* page);
bool pageChecksumHolds(const uint8_t* page);

} // namespace sqlemu
