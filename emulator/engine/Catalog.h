// The server's list of databases with their files, kept in the state folder so
// that databases outlive a restart of the emulator.
#pragma once

#include "emulator/Reply.h"
#include "emulator/Session.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sqlemu {

struct CatalogFile {
    std::string logicalName;
    std::string physicalName; // the path text the client gave
    char type = 'D';       // 'D' data, 'L' log, 'S' container (a folder), 'F' full-text catalogue (a folder)
    std::string fileGroup; // "PRIMARY" for data files and catalogues, the group for others, empty for logs
    int64_t fileId = 0;    // as SQL Server numbers the files of a database
    uint64_t sizeBytes = 0;
    uint64_t minSizeBytes = 0; // the size it was created with
    uint64_t maxSizeBytes = 0; // 0: unlimited
    uint64_t growth = 10;
    bool growthPercent = true;
};

// sysdatabases.status bits: the options sp_dboption sets (and the recovery model they stand for),
// and a database in the middle of a restore ("loading").
inline constexpr int32_t kStatusSelectIntoBulkcopy = 4;
inline constexpr int32_t kStatusTruncLogOnChkpt = 8;
inline constexpr int32_t kStatusLoading = 32;

// A filegroup of a database's own, beside PRIMARY.
struct CatalogFileGroup {
    std::string name;
    char kind = 'R'; // 'R' rows, 'S' FILESTREAM, 'M' memory-optimized data
};

// The FileId SQL Server gives the next file of a type: the primary data file 1, the first log 2,
// any other data or log file the one after the highest so far (from 3 on), containers and
// full-text catalogues from 65537 on.
int64_t nextFileId(const std::vector<CatalogFile>& files, char type);
// Numbers files that came without FileIds (an older catalogue or backup) in their order, as the
// server would have numbered them; the order stays.
template <typename File> void numberFiles(std::vector<File>& files);
template <typename File> void sortByFileId(std::vector<File>& files) {
    std::stable_sort(files.begin(), files.end(),
                     [](const File& a, const File& b) { return a.fileId < b.fileId; });
}

struct CatalogDatabase {
    std::string name;
    int dbid = 0;
    int32_t status = 0;
    int32_t status2 = 0;
    DateTimeValue crdate;
    int cmptlevel = 90;
    uint64_t contentSeed = 0;
    uint64_t familyId = 0;                    // shared by a database and the backups made of it
    bool system = false;                      // master, tempdb, model, msdb: files are not real here
    std::vector<CatalogFile> files;           // by FileId
    std::vector<CatalogFileGroup> fileGroups; // in the order they were added; PRIMARY is implied

    // The data_space_id of a file's filegroup: PRIMARY 1, the others from 2 in their order; logs 0.
    int64_t dataSpaceId(const CatalogFile& f) const;

    // A restore began writing it and has not finished: nothing can use it until a
    // restore does; it can only be dropped or restored again.
    bool restoring() const { return (status & kStatusLoading) != 0; }
};

// SQL Server compares names without regard to case and ignores trailing blanks.
bool sameName(std::string_view a, std::string_view b);

class Catalog {
public:
    // modelDataBytes: the size of model's data file, which every new database's primary file must
    // at least have.
    Catalog(std::filesystem::path file, ServerVersion version, uint64_t modelDataBytes);

    // Reads the saved catalogue; throws std::runtime_error when it is unreadable.
    void load();
    // Writes the catalogue whole (temporary file, then rename).
    void save() const;

    CatalogDatabase* find(std::string_view name);
    const CatalogDatabase* find(std::string_view name) const;
    CatalogDatabase* findById(int64_t dbid);
    const std::vector<CatalogDatabase>& databases() const { return dbs_; } // dbid order

    int nextDbid() const; // the lowest free one above the system databases
    void add(CatalogDatabase db);
    void remove(std::string_view name);
    // Gives db, one of this catalogue's, the status and saves; a catalogue that cannot be written
    // leaves the old status. System databases are made anew at every start: nothing to save.
    void setStatus(CatalogDatabase& db, int32_t status);

    // A file path already used by some database, compared as SQL Server would on Windows.
    const CatalogDatabase* ownerOfPath(std::string_view path) const;

    int32_t defaultStatus() const;
    int32_t defaultStatus2() const;
    int defaultCmptlevel() const;
    uint64_t modelDataBytes() const { return modelDataBytes_; }

private:
    std::filesystem::path file_;
    ServerVersion version_;
    uint64_t modelDataBytes_;
    std::vector<CatalogDatabase> dbs_;
    void addSystemDatabases();
};

DateTimeValue nowAsDateTime();

template <typename File> void numberFiles(std::vector<File>& files) {
    std::vector<CatalogFile> numbered;
    for (auto& f : files) {
        if (f.fileId == 0)
            f.fileId = nextFileId(numbered, f.type);
        CatalogFile seen;
        seen.type = f.type;
        seen.fileId = f.fileId;
        numbered.push_back(seen);
    }
}

} // namespace sqlemu
