#include "emulator/engine/BackupAndRestore.h"

#include "emulator/Messages.h"
#include "emulator/Product.h"
#include "emulator/engine/BackupFile.h"
#include "emulator/engine/Content.h"
#include "emulator/engine/DatabaseFiles.h"
#include "emulator/engine/Files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace sqlemu {

namespace {

// The statements' names, as SQL Server's messages give them.
const std::string kBackupDatabase = "BACKUP DATABASE";
const std::string kRestoreDatabase = "RESTORE DATABASE";
const std::string kRestoreFilelist = "RESTORE FILELIST";
const std::string kVerifyDatabase = "VERIFY DATABASE";

// A statement of this family that cannot go on, with what SQL Server says before its closing
// "... is terminating abnormally." (3013). Thrown by refuse(), answered by run(): every check of
// these long statements ends them the same way, from however deep it is made.
struct Refusal {
    std::string statement;
    std::vector<Message> messages;
};

[[noreturn]] void refuse(const std::string& statement, std::vector<Message> messages) {
    throw Refusal{statement, std::move(messages)};
}

// The name the emulator's @@SERVERNAME gives, which its backups record.
constexpr const char* kServerName = "VELKORA-EMU";

// 512 KB per write: bounded memory whatever the database's size.
constexpr size_t kChunkPages = 64;
// A container's content, packed, at most.
constexpr uint64_t kMaxFolderPackBytes = uint64_t{80} << 20;

Value numeric(uint64_t v) {
    return NumericValue{false, v};
}

GuidValue guidFrom(uint64_t a, uint64_t b) {
    GuidValue g;
    for (int i = 0; i < 8; ++i) {
        g.bytes[i] = static_cast<uint8_t>(a >> (8 * i));
        g.bytes[8 + i] = static_cast<uint8_t>(b >> (8 * i));
    }
    g.bytes[7] = static_cast<uint8_t>((g.bytes[7] & 0x0F) | 0x40);
    return g;
}

// Counts a long statement as running on a database until it ends, however it ends.
class BusyMark {
public:
    BusyMark(std::mutex& m, std::map<std::string, int>& busy, std::string key)
        : m_(m), busy_(busy), key_(std::move(key)) {
        ++busy_[key_];
    }
    ~BusyMark() {
        std::lock_guard lock(m_);
        if (--busy_[key_] <= 0)
            busy_.erase(key_);
    }
    BusyMark(const BusyMark&) = delete;
    BusyMark& operator=(const BusyMark&) = delete;

private:
    std::mutex& m_;
    std::map<std::string, int>& busy_;
    std::string key_;
};

// Progress of a long statement in steps of a percentage: STATS messages, delays and cancel checks.
class Progress {
public:
    Progress(uint64_t total, int stats)
        : total_(total ? total : 1), step_(stats > 0 ? stats : 10), report_(stats > 0) {
        next_ = step_;
    }
    // Called after n more pages, done in all: sends "N percent processed." for each step
    // reached, at once, pausing there as pause() asks, and now and then looks for a client's
    // attention. False once the statement is to stop.
    template <typename Pause> bool pagesDone(uint64_t done, size_t n, ReplySink& sink, Pause&& pause) {
        while (next_ <= 100 && done * 100 >= static_cast<uint64_t>(next_) * total_) {
            if (report_) {
                sink.message(msg::percentProcessed(next_));
                sink.flush();
            }
            if (!pause())
                return false;
            next_ += step_;
        }
        return !(done % (kChunkPages * 16) < n && sink.cancelled());
    }

private:
    uint64_t total_;
    int step_;
    bool report_;
    int next_;
};

// The release whose backups record this database version: the newest one not past it.
ServerVersion releaseOfBackup(uint32_t databaseVersion) {
    ServerVersion release = ServerVersion::V2000;
    for (ServerVersion v : {ServerVersion::V2000, ServerVersion::V2005, ServerVersion::V2012,
                            ServerVersion::V2016, ServerVersion::V2022})
        if (static_cast<uint32_t>(product(v).dbVersion) <= databaseVersion)
            release = v;
    return release;
}

// As a server's messages give a version: "8.00.2039", "16.00.1000".
std::string versionText(const Product& p) {
    char text[32];
    std::snprintf(text, sizeof text, "%d.%02d.%04d", p.major, p.minor, p.build);
    return text;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What a restore settles under the lock before it touches a file: where each file of the set
// goes, and the mark that keeps the name busy until the restore ends.
struct RestorePlan {
    std::vector<std::string> targets; // one per file of the set, in its order
    std::unique_ptr<BusyMark> mark;
};

// A database file that a restore writes in place. Every one is opened before the
// first byte is written, so that one that cannot be opened leaves the database as
// it was.
struct TargetFile {
    std::string path;
    FileDescriptor fd;
    bool created = false; // by this restore: removed again when another cannot be opened
};

bool sameFile(const FileArea& files, const std::string& a, const std::string& b) {
    if (sameName(a, b))
        return true;
    OpenedFile fa = files.open(a, O_PATH);
    OpenedFile fb = files.open(b, O_PATH);
    struct stat sa {};
    struct stat sb {};
    return fa.fd && fb.fd && ::fstat(fa.fd.get(), &sa) == 0 && ::fstat(fb.fd.get(), &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The FileGroupId of a file of the set: PRIMARY 1, the database's own groups from 2; logs 0.
int64_t fileGroupId(const BackupSetHeader& set, const BackupFileEntry& f) {
    if (f.type == 'L')
        return 0;
    for (size_t i = 0; i < set.fileGroups.size(); ++i)
        if (sameName(set.fileGroups[i].name, f.fileGroup))
            return static_cast<int64_t>(i) + 2;
    return 1;
}

// What a verify or a restore checks of a set written WITH CHECKSUM, as it reads the pages: each
// data page's own checksum (3183 for the first that fails), then the set's backup checksum
// (3189). A set without checksums is read as before, unless CHECKSUM asks for them (3187).
class SetChecks {
public:
    SetChecks(const BackupSetHeader& set, std::optional<bool> asked, const std::string& stmt)
        : set_(set), stmt_(stmt) {
        if (asked.value_or(false) && !set.hasChecksums)
            refuse(stmt, {msg::noChecksumsInSet()});
        on_ = set.hasChecksums && asked.value_or(true);
    }
    // n pages of file fileIndex of the set, from page firstPage on; database names the
    // database in the message.
    void pages(size_t fileIndex, uint64_t firstPage, const uint8_t* data, size_t n,
               const std::string& database) {
        crc_ = crc32Update(crc_, data, n * kPageSize);
        if (!on_ || set_.files[fileIndex].type != 'D')
            return;
        for (size_t i = 0; i < n; ++i)
            if (!pageChecksumHolds(data + i * kPageSize))
                refuse(stmt_, {msg::restorePageError(static_cast<int>(set_.files[fileIndex].fileId),
                                                     firstPage + i, database)});
    }
    // After the set's end has been read.
    void end(const BackupReader& reader) const {
        if (on_ && reader.storedPagesCrc() != crc_)
            refuse(stmt_, {msg::backupSetDamaged()});
    }

private:
    const BackupSetHeader& set_;
    const std::string& stmt_;
    bool on_ = false;
    uint32_t crc_ = 0;
};

class BackupAndRestore : public StatementFamily {
public:
    explicit BackupAndRestore(EngineState& state) : state_(state) {}
    std::optional<Outcome> run(Session& s, const Statement& statement, ReplySink& sink) override;

private:
    void restoreFilelist(const Session& s, const RestoreFilelistStmt& st, ReplySink& sink);
    void restoreHeader(const Session& s, const RestoreHeaderStmt& st, ReplySink& sink);
    Outcome verify(const Session& s, const RestoreVerifyStmt& st, ReplySink& sink);
    Outcome backup(Session& s, const BackupDatabaseStmt& st, ReplySink& sink);
    Outcome restore(Session& s, const RestoreDatabaseStmt& st, ReplySink& sink);

    // What the statements share, each refusing stmt when it fails.
    // From 2008 on reading a backup's headers needs the right to create databases.
    void requireBackupReading(const Session& s, const std::string& stmt) const;
    // The set of a backup file that a statement names.
    BackupSetHeader namedSet(const std::string& disk, int fileNumber, const std::string& stmt) const;
    void openSet(BackupReader& reader, const std::string& disk, const BackupSetHeader& set,
                 const std::string& stmt) const;
    // After the last page: the set's end must be there and whole.
    void requireWholeSet(BackupReader& reader, const std::string& disk, const std::string& stmt) const;
    bool newerThanServer(const BackupSetHeader& set) const;
    // A set of a release this server cannot restore, found before anything is read or written.
    void requireRestorableVersion(const BackupSetHeader& set, const std::string& stmt) const;

    BackupSetHeader backupSetOf(const CatalogDatabase& db, const BackupDatabaseStmt& st) const;

    // The steps of a restore, in their order.
    RestorePlan planRestore(const Session& s, const RestoreDatabaseStmt& st, const BackupSetHeader& set);
    std::vector<TargetFile> openTargets(const RestorePlan& plan, const BackupSetHeader& set);
    void beginRestoring(const RestoreDatabaseStmt& st, const BackupSetHeader& set, const RestorePlan& plan,
                        const std::vector<TargetFile>& files);
    Outcome streamPages(BackupReader& reader, const RestoreDatabaseStmt& st, const BackupSetHeader& set,
                        std::vector<TargetFile>& files, SetChecks& checks, ReplySink& sink);
    Outcome restoreFolder(BackupReader& reader, const RestoreDatabaseStmt& st, const BackupSetHeader& set,
                          size_t index, const std::string& path, uint64_t& done, Progress& progress,
                          SetChecks& checks, ReplySink& sink);
    void endRestoring(const std::string& name);

    EngineState& state_;
};

std::optional<Outcome> BackupAndRestore::run(Session& s, const Statement& statement, ReplySink& sink) {
    try {
        if (const auto* st = std::get_if<BackupDatabaseStmt>(&statement))
            return backup(s, *st, sink);
        if (const auto* st = std::get_if<RestoreDatabaseStmt>(&statement))
            return restore(s, *st, sink);
        if (const auto* st = std::get_if<RestoreFilelistStmt>(&statement)) {
            // Reading a backup's header needs no lock.
            restoreFilelist(s, *st, sink);
            return Outcome::Done;
        }
        if (const auto* st = std::get_if<RestoreVerifyStmt>(&statement))
            return verify(s, *st, sink);
        if (const auto* st = std::get_if<RestoreHeaderStmt>(&statement)) {
            restoreHeader(s, *st, sink);
            return Outcome::Done;
        }
    } catch (const Refusal& r) {
        for (const Message& m : r.messages)
            sink.message(m);
        fail(sink, {msg::terminating(r.statement)});
        return Outcome::Done;
    }
    return std::nullopt;
}

void BackupAndRestore::requireBackupReading(const Session& s, const std::string& stmt) const {
    if (atLeast(state_.version(), ServerVersion::V2012) && !canCreate(s))
        refuse(stmt, {msg::permissionDenied("CREATE DATABASE", "master")});
}

BackupSetHeader BackupAndRestore::namedSet(const std::string& disk, int fileNumber,
                                           const std::string& stmt) const {
    BackupListing listing = listBackupSets(state_.files, disk);
    if (listing.error == BackupOpenError::OsFailure)
        refuse(stmt, {msg::cannotOpenDevice(state_.config.version, disk, listing.osError)});
    if (listing.error == BackupOpenError::NotABackup)
        refuse(stmt, {msg::badMediaFamily(disk)});
    if (fileNumber < 1 || static_cast<size_t>(fileNumber) > listing.sets.size())
        refuse(stmt, {msg::noSuchBackupSet(disk, fileNumber)});
    const BackupSetHeader& set = listing.sets[static_cast<size_t>(fileNumber - 1)];
    // 2000 and 2005 cannot read the media of a later release: its headers already make no sense
    // to them, so even the file list fails.
    if (!atLeast(state_.version(), ServerVersion::V2012) && newerThanServer(set))
        refuse(stmt, {msg::badMediaFamily(disk)});
    return set;
}

bool BackupAndRestore::newerThanServer(const BackupSetHeader& set) const {
    return set.serverVersion > static_cast<uint32_t>(product(state_.version()).dbVersion);
}

void BackupAndRestore::requireRestorableVersion(const BackupSetHeader& set, const std::string& stmt) const {
    // From 2012 on the headers of a later release still read; its pages do not. Nor do 2000's,
    // whose databases restore only on up to 2008 R2.
    const bool from2000 = releaseOfBackup(set.serverVersion) == ServerVersion::V2000;
    if (newerThanServer(set) || (from2000 && atLeast(state_.version(), ServerVersion::V2012)))
        refuse(stmt, {msg::backupVersionIncompatible(versionText(product(releaseOfBackup(set.serverVersion))),
                                                     versionText(product(state_.version())))});
}

void BackupAndRestore::openSet(BackupReader& reader, const std::string& disk, const BackupSetHeader& set,
                               const std::string& stmt) const {
    if (!reader.open(state_.files, disk, set))
        refuse(stmt, {msg::cannotOpenDevice(state_.config.version, disk, osErrorFromErrno(errno))});
}

void BackupAndRestore::requireWholeSet(BackupReader& reader, const std::string& disk,
                                       const std::string& stmt) const {
    switch (reader.readEnd()) {
    case BackupReader::End::Whole:
        return;
    case BackupReader::End::CutShort:
        refuse(stmt, {msg::readFailed(state_.config.version, disk, msg::OsError::HandleEof)});
    case BackupReader::End::Damaged:
        refuse(stmt, {msg::badMediaFamily(disk)});
    }
}

void BackupAndRestore::restoreFilelist(const Session& s, const RestoreFilelistStmt& st, ReplySink& sink) {
    requireBackupReading(s, kRestoreFilelist);
    const BackupSetHeader set = namedSet(st.disk, st.fileNumber, kRestoreFilelist);

    std::vector<ColumnDef> cols = {col("LogicalName", SqlType::NVarChar, 256),
                                   col("PhysicalName", SqlType::NVarChar, 520),
                                   col("Type", SqlType::Char, 1),
                                   col("FileGroupName", SqlType::NVarChar, 256, true),
                                   numericCol("Size", 20),
                                   numericCol("MaxSize", 20)};
    const ServerVersion version = state_.config.version;
    const bool longList = version != ServerVersion::V2000;
    const bool thumbprint = atLeast(version, ServerVersion::V2012); // since 2008
    const bool snapshotUrl = atLeast(version, ServerVersion::V2016);
    if (longList) {
        cols.push_back(col("FileId", SqlType::BigInt));
        cols.push_back(numericCol("CreateLSN", 25));
        cols.push_back(numericCol("DropLSN", 25, true));
        cols.push_back(col("UniqueId", SqlType::UniqueIdentifier));
        cols.push_back(numericCol("ReadOnlyLSN", 25, true));
        cols.push_back(numericCol("ReadWriteLSN", 25, true));
        cols.push_back(col("BackupSizeInBytes", SqlType::BigInt));
        cols.push_back(col("SourceBlockSize", SqlType::Int));
        cols.push_back(col("FileGroupId", SqlType::Int));
        cols.push_back(col("LogGroupGUID", SqlType::UniqueIdentifier, 0, true));
        cols.push_back(numericCol("DifferentialBaseLSN", 25, true));
        cols.push_back(col("DifferentialBaseGUID", SqlType::UniqueIdentifier));
        cols.push_back(col("IsReadOnly", SqlType::Bit));
        cols.push_back(col("IsPresent", SqlType::Bit));
        if (thumbprint)
            cols.push_back(col("TDEThumbprint", SqlType::VarBinary, 32, true));
        if (snapshotUrl)
            cols.push_back(col("SnapshotURL", SqlType::NVarChar, 720, true)); // nvarchar(360)
    }
    sink.columns(cols);
    const uint64_t unlimited = 35184372080640ull;
    // In FileId order, as the server lists them.
    std::vector<BackupFileEntry> files = set.files;
    sortByFileId(files);
    for (const auto& f : files) {
        const int64_t fileId = f.fileId;
        std::vector<Value> row = {
            f.logicalName,          f.physicalName,
            std::string(1, f.type), f.type != 'L' ? Value{f.fileGroup} : Value{},
            numeric(f.sizeBytes),   numeric(f.maxSizeBytes ? f.maxSizeBytes : unlimited)};
        if (longList) {
            const std::vector<Value> more = {fileId,
                                             numeric(0),
                                             Value{},
                                             guidFrom(set.familyId, static_cast<uint64_t>(fileId)),
                                             Value{},
                                             Value{},
                                             static_cast<int64_t>(f.pageCount * kPageSize),
                                             int64_t{512},
                                             fileGroupId(set, f),
                                             Value{},
                                             numeric(0),
                                             GuidValue{},
                                             int64_t{0},
                                             int64_t{1}};
            row.insert(row.end(), more.begin(), more.end());
            if (thumbprint)
                row.emplace_back(); // not encrypted
            if (snapshotUrl)
                row.emplace_back(); // no file-snapshot backup
        }
        sink.row(row);
    }
    sink.done(DoneKind::Done, kDoneCount, kCmdSelect, set.files.size());
}

// One row per set, with the columns of the version played: 2005 added the recovery forks and
// the flags as columns of their own (HasBackupChecksums, IsCopyOnly ...), 2008 the compressed
// size, 2012 containment, 2014 the encryption, 2022 the last three.
void BackupAndRestore::restoreHeader(const Session& s, const RestoreHeaderStmt& st, ReplySink& sink) {
    const std::string stmt = "RESTORE HEADERONLY";
    requireBackupReading(s, stmt);
    std::vector<BackupSetHeader> sets;
    if (st.fileNumber > 0) {
        sets.push_back(namedSet(st.disk, st.fileNumber, stmt));
    } else {
        namedSet(st.disk, 1, stmt); // the device's and the file's own errors
        sets = listBackupSets(state_.files, st.disk).sets;
    }
    const ServerVersion version = state_.config.version;
    const bool v2000 = version == ServerVersion::V2000;
    const bool since2008 = atLeast(version, ServerVersion::V2012); // the first after 2005 played here
    const bool since2012 = atLeast(version, ServerVersion::V2012);
    const bool since2014 = atLeast(version, ServerVersion::V2016);
    const bool since2022 = atLeast(version, ServerVersion::V2022);
    // 2000 spells the log sequence numbers Lsn, and has the differential base where later
    // versions have the last full backup's.
    const char* lsn = v2000 ? "Lsn" : "LSN";
    std::vector<ColumnDef> cols = {col("BackupName", SqlType::NVarChar, 256, true),
                                   col("BackupDescription", SqlType::NVarChar, 510, true),
                                   col("BackupType", SqlType::SmallInt),
                                   col("ExpirationDate", SqlType::DateTime, 0, true),
                                   col("Compressed", SqlType::TinyInt),
                                   col("Position", SqlType::SmallInt),
                                   col("DeviceType", SqlType::TinyInt),
                                   col("UserName", SqlType::NVarChar, 256),
                                   col("ServerName", SqlType::NVarChar, 256),
                                   col("DatabaseName", SqlType::NVarChar, 256),
                                   col("DatabaseVersion", SqlType::Int),
                                   col("DatabaseCreationDate", SqlType::DateTime),
                                   numericCol("BackupSize", 20),
                                   numericCol(std::string("First") + lsn, 25),
                                   numericCol(std::string("Last") + lsn, 25),
                                   numericCol(std::string("Checkpoint") + lsn, 25),
                                   numericCol(v2000 ? "DifferentialBaseLsn" : "DatabaseBackupLSN", 25, true),
                                   col("BackupStartDate", SqlType::DateTime),
                                   col("BackupFinishDate", SqlType::DateTime),
                                   col("SortOrder", SqlType::SmallInt),
                                   col("CodePage", SqlType::SmallInt),
                                   col("UnicodeLocaleId", SqlType::Int),
                                   col("UnicodeComparisonStyle", SqlType::Int),
                                   col("CompatibilityLevel", SqlType::TinyInt),
                                   col("SoftwareVendorId", SqlType::Int),
                                   col("SoftwareVersionMajor", SqlType::Int),
                                   col("SoftwareVersionMinor", SqlType::Int),
                                   col("SoftwareVersionBuild", SqlType::Int),
                                   col("MachineName", SqlType::NVarChar, 256),
                                   col("Flags", SqlType::Int),
                                   col("BindingID", SqlType::UniqueIdentifier),
                                   col("RecoveryForkID", SqlType::UniqueIdentifier),
                                   col("Collation", SqlType::NVarChar, 256)};
    if (!v2000) {
        for (const char* name : {"FamilyGUID"})
            cols.push_back(col(name, SqlType::UniqueIdentifier));
        for (const char* name :
             {"HasBulkLoggedData", "IsSnapshot", "IsReadOnly", "IsSingleUser", "HasBackupChecksums",
              "IsDamaged", "BeginsLogChain", "HasIncompleteMetaData", "IsForceOffline", "IsCopyOnly"})
            cols.push_back(col(name, SqlType::Bit));
        cols.push_back(col("FirstRecoveryForkID", SqlType::UniqueIdentifier));
        cols.push_back(numericCol("ForkPointLSN", 25, true));
        cols.push_back(col("RecoveryModel", SqlType::NVarChar, 120));
        cols.push_back(numericCol("DifferentialBaseLSN", 25, true));
        cols.push_back(col("DifferentialBaseGUID", SqlType::UniqueIdentifier, 0, true));
        cols.push_back(col("BackupTypeDescription", SqlType::NVarChar, 120));
        cols.push_back(col("BackupSetGUID", SqlType::UniqueIdentifier, 0, true));
    }
    if (since2008)
        cols.push_back(col("CompressedBackupSize", SqlType::BigInt));
    if (since2012)
        cols.push_back(col("containment", SqlType::TinyInt));
    if (since2014) {
        cols.push_back(col("KeyAlgorithm", SqlType::NVarChar, 64, true));
        cols.push_back(col("EncryptorThumbprint", SqlType::VarBinary, 20, true));
        cols.push_back(col("EncryptorType", SqlType::NVarChar, 64, true));
    }
    if (since2022) {
        cols.push_back(col("LastValidRestoreTime", SqlType::DateTime, 0, true));
        cols.push_back(col("TimeZone", SqlType::NVarChar, 64, true));
        cols.push_back(col("CompressionAlgorithm", SqlType::NVarChar, 64, true));
    }
    sink.columns(cols);
    int64_t position = st.fileNumber > 0 ? st.fileNumber : 1;
    for (const BackupSetHeader& set : sets) {
        // The server that wrote the set: the one whose database version it records.
        const Product* writer = &product(version);
        for (ServerVersion v : {ServerVersion::V2000, ServerVersion::V2005, ServerVersion::V2012,
                                ServerVersion::V2016, ServerVersion::V2022})
            if (static_cast<uint32_t>(product(v).dbVersion) == set.serverVersion)
                writer = &product(v);
        const uint64_t size = set.totalPages() * kPageSize + 3 * kPageSize; // the pages and the headers
        const unsigned __int128 firstLsn =
            static_cast<unsigned __int128>(set.contentSeed % 100000 + 1) * 10000000000ull;
        const bool simple = (set.status & kStatusTruncLogOnChkpt) != 0;
        const auto optional = [](const std::string& text) { return text.empty() ? Value{} : Value{text}; };
        std::vector<Value> row = {optional(set.setName),
                                  optional(set.description),
                                  int64_t{1},
                                  Value{},
                                  int64_t{0},
                                  position++,
                                  int64_t{2}, // a disk
                                  std::string("sa"),
                                  std::string(kServerName),
                                  set.databaseName,
                                  int64_t{set.serverVersion},
                                  set.crdate,
                                  numeric(size),
                                  NumericValue{false, firstLsn},
                                  NumericValue{false, firstLsn + 100000},
                                  NumericValue{false, firstLsn},
                                  v2000 ? Value{} : Value{numeric(0)},
                                  set.backupStart,
                                  set.backupStart,
                                  int64_t{52},
                                  int64_t{1252},
                                  int64_t{1033},
                                  int64_t{196609},
                                  int64_t{set.cmptlevel},
                                  int64_t{4608},
                                  int64_t{writer->major},
                                  int64_t{writer->minor},
                                  int64_t{writer->build},
                                  std::string(kServerName),
                                  int64_t{set.hasChecksums ? 16 : 0},
                                  guidFrom(set.familyId, 2),
                                  guidFrom(set.familyId, 3),
                                  std::string("SQL_Latin1_General_CP1_CI_AS")};
        if (!v2000) {
            const std::vector<Value> more = {guidFrom(set.familyId, 0),
                                             int64_t{0},
                                             int64_t{0},
                                             int64_t{0},
                                             int64_t{0},
                                             int64_t{set.hasChecksums ? 1 : 0},
                                             int64_t{0},
                                             int64_t{0},
                                             int64_t{0},
                                             int64_t{0},
                                             int64_t{set.copyOnly ? 1 : 0},
                                             guidFrom(set.familyId, 3),
                                             Value{},
                                             std::string(simple ? "SIMPLE" : "FULL"),
                                             Value{},
                                             Value{},
                                             std::string("Database"),
                                             guidFrom(set.familyId ^ set.contentSeed, set.backupStart.ticks)};
            row.insert(row.end(), more.begin(), more.end());
        }
        if (since2008)
            row.emplace_back(static_cast<int64_t>(size));
        if (since2012)
            row.emplace_back(int64_t{0});
        if (since2014)
            row.insert(row.end(), {std::string("NO_Encryption"), Value{}, Value{}});
        if (since2022)
            row.insert(row.end(), {Value{}, Value{}, Value{}});
        sink.row(row);
    }
    sink.done(DoneKind::Done, kDoneCount, kCmdSelect, sets.size());
}

BackupSetHeader BackupAndRestore::backupSetOf(const CatalogDatabase& db, const BackupDatabaseStmt& st) const {
    BackupSetHeader header;
    header.databaseName = db.name;
    header.setName = st.setName;
    header.description = st.description;
    header.serverVersion = static_cast<uint32_t>(databaseVersionNumber(state_.config.version));
    header.familyId = db.familyId;
    header.contentSeed = db.contentSeed;
    header.crdate = db.crdate;
    header.backupStart = nowAsDateTime();
    header.cmptlevel = static_cast<uint32_t>(db.cmptlevel);
    header.status = static_cast<uint32_t>(db.status);
    for (const auto& f : db.files) {
        BackupFileEntry e;
        e.logicalName = f.logicalName;
        e.physicalName = f.physicalName;
        e.type = f.type;
        e.fileGroup = f.fileGroup;
        e.sizeBytes = f.sizeBytes;
        e.minSizeBytes = f.minSizeBytes;
        e.maxSizeBytes = f.maxSizeBytes;
        e.growth = f.growth;
        e.growthPercent = f.growthPercent;
        e.fileId = f.fileId;
        uint64_t pages = std::max<uint64_t>(1, f.sizeBytes / kPageSize);
        // A log holds only its active part in a backup.
        e.pageCount = f.type == 'D' ? pages : std::max<uint64_t>(1, pages / 16);
        header.files.push_back(std::move(e));
    }
    for (const auto& g : db.fileGroups)
        header.fileGroups.push_back({g.name, g.kind});
    return header;
}

Outcome BackupAndRestore::backup(Session& s, const BackupDatabaseStmt& st, ReplySink& sink) {
    const std::string& stmt = kBackupDatabase;
    if (s.inUserTransaction())
        refuse(stmt, {msg::backupInTransaction()});
    auto start = std::chrono::steady_clock::now();
    CatalogDatabase db;
    std::unique_ptr<BusyMark> mark;
    std::set<uint64_t> damagedPages; // of the first data file
    {
        std::lock_guard lock(state_.mutex);
        const CatalogDatabase* found = state_.catalog.find(st.name);
        if (!found)
            refuse(stmt, {msg::databaseNotFoundForUse(state_.config.version, st.name)});
        if (s.role == Role::Public)
            refuse(stmt, {msg::permissionDenied("BACKUP DATABASE", found->name)});
        if (sameName(found->name, "tempdb"))
            refuse(stmt, {msg::systemDatabaseRestore("tempdb")});
        if (found->restoring())
            refuse(stmt, {msg::databaseRestoring(found->name)});
        db = *found;
        mark = std::make_unique<BusyMark>(state_.mutex, state_.busy, nameKey(db.name));
        if (auto damaged = state_.damagedPages.find(nameKey(db.name)); damaged != state_.damagedPages.end())
            damagedPages = damaged->second;
    }
    BackupSetHeader header = backupSetOf(db, st);
    header.hasChecksums = st.checksum;
    header.copyOnly = st.copyOnly;
    // A folder goes into the backup as its content, packed, in whole pages.
    std::map<size_t, std::string> folders;
    for (size_t i = 0; i < header.files.size(); ++i) {
        BackupFileEntry& f = header.files[i];
        if (!isFolderType(f.type))
            continue;
        std::optional<std::string> packed = packedFolder(state_, f.physicalName);
        if (!packed)
            refuse(stmt,
                   {msg::readFailed(state_.config.version, f.physicalName, msg::OsError::AccessDenied)});
        f.sizeBytes = f.minSizeBytes = packed->size();
        f.pageCount = (packed->size() + kPageSize - 1) / kPageSize;
        packed->resize(f.pageCount * kPageSize, '\0');
        folders[i] = std::move(*packed);
    }

    // A device that is a link is written where it leads, as a server writing to the path would.
    std::string device = st.disk;
    if (auto e = state_.files.followLinks(device))
        refuse(stmt, {msg::cannotOpenDevice(state_.config.version, st.disk, *e)});
    // A database's own file is held open by the server, so a backup cannot land on it.
    {
        std::lock_guard lock(state_.mutex);
        if (state_.catalog.ownerOfPath(st.disk) || state_.catalog.ownerOfPath(device))
            refuse(stmt,
                   {msg::cannotOpenDevice(state_.config.version, st.disk, msg::OsError::SharingViolation)});
    }
    // Appending to a file that holds no backup would destroy it, and a set after one cut short could
    // never be read; only INIT may overwrite such a file.
    const auto unfit = [](const BackupListing& l) {
        return l.error == BackupOpenError::NotABackup ||
               (l.error == BackupOpenError::None && !l.appendable());
    };
    if (!st.init && state_.files.exists(device) && unfit(listBackupSets(state_.files, device)))
        refuse(stmt, {msg::badMediaFamily(st.disk)});
    BackupWriter writer;
    if (auto e = writer.open(state_.files, device, !st.init))
        refuse(stmt, {msg::cannotOpenDevice(state_.config.version, st.disk, *e)});
    if (auto e = writer.beginSet(header))
        refuse(stmt, {msg::writeFailed(st.disk, *e)});
    const uint64_t total = header.totalPages();
    Progress progress(total, st.stats);
    std::vector<uint8_t> chunk(kChunkPages * kPageSize);
    uint64_t done = 0;
    bool cancelled = false;
    uint32_t fileNo = 0;
    uint32_t logNo = 0;
    // From 2005 on the data pages carry checksums of their own.
    const bool pageChecksums = atLeast(state_.config.version, ServerVersion::V2005);
    for (size_t index = 0; index < header.files.size(); ++index) {
        const BackupFileEntry& f = header.files[index];
        const auto folder = folders.find(index);
        // Log files get their own page kind; data files share the seed.
        uint32_t contentFile = f.type == 'D' ? 0 : f.type == 'L' ? ++logNo : 0;
        for (uint64_t page = 0; page < f.pageCount;) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(kChunkPages, f.pageCount - page));
            if (folder != folders.end())
                std::memcpy(chunk.data(), folder->second.data() + page * kPageSize, n * kPageSize);
            else
                for (size_t i = 0; i < n; ++i) {
                    uint8_t* bytes = chunk.data() + i * kPageSize;
                    fillContentPage(header.contentSeed, contentFile,
                                    page + i + (f.type == 'D' ? fileNo * (uint64_t{1} << 32) : 0), bytes);
                    if (f.type != 'D')
                        continue;
                    if (pageChecksums)
                        stampPageChecksum(bytes);
                    if (fileNo == 0 && damagedPages.count(page + i))
                        bytes[kPageSize / 2] ^= 0x5A; // a row's byte, changed after its page was written
                    // The server reads every page as it backs it up, but looks at its checksum only when
                    // asked.
                    if (st.checksum && !pageChecksumHolds(bytes)) {
                        writer.abort();
                        refuse(stmt, {msg::backupPageError(db.name, static_cast<int>(f.fileId), page + i,
                                                           f.physicalName)});
                    }
                }
            if (state_.diskFull.load() && done + n > total / 2) {
                writer.abort();
                refuse(stmt, {msg::writeFailed(st.disk, msg::OsError::DiskFull)});
            }
            if (auto e = writer.writePages(chunk.data(), n * kPageSize)) {
                writer.abort();
                refuse(stmt, {msg::writeFailed(st.disk, *e)});
            }
            page += n;
            done += n;
            if (!progress.pagesDone(done, n, sink, [&] { return state_.progressPause(sink); })) {
                cancelled = true;
                break;
            }
        }
        if (cancelled)
            break;
        if (f.type == 'D')
            ++fileNo;
    }
    if (cancelled) {
        writer.abort();
        return Outcome::Cancelled;
    }
    if (auto e = writer.finish())
        refuse(stmt, {msg::writeFailed(st.disk, *e)});
    for (const auto& f : header.files)
        sink.message(msg::processedPages(f.pageCount, db.name, f.logicalName, 1));
    sink.message(msg::successfullyProcessed(stmt, total, secondsSince(start)));
    sink.done(DoneKind::Done, kDoneFinal, 0, 0);
    return Outcome::Done;
}

Outcome BackupAndRestore::verify(const Session& s, const RestoreVerifyStmt& st, ReplySink& sink) {
    const std::string& stmt = kVerifyDatabase;
    requireBackupReading(s, stmt);
    const BackupSetHeader set = namedSet(st.disk, st.fileNumber, stmt);
    requireRestorableVersion(set, stmt);
    SetChecks checks(set, st.checksum, stmt);
    BackupReader reader;
    openSet(reader, st.disk, set, stmt);
    // Every page is read, as a restore would read it; what is in a page is looked at only
    // when the set carries checksums.
    Progress progress(set.totalPages(), st.stats);
    std::vector<uint8_t> chunk(kChunkPages * kPageSize);
    uint64_t done = 0;
    for (size_t fileIndex = 0; fileIndex < set.files.size(); ++fileIndex) {
        const uint64_t pages = set.files[fileIndex].pageCount;
        for (uint64_t page = 0; page < pages;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunkPages, pages - page));
            if (auto e = reader.read(chunk.data(), n * kPageSize))
                refuse(stmt, {msg::readFailed(state_.config.version, st.disk, *e)});
            checks.pages(fileIndex, page, chunk.data(), n, set.databaseName);
            page += n;
            done += n;
            if (!progress.pagesDone(done, n, sink, [&] { return state_.progressPause(sink); }))
                return Outcome::Cancelled;
        }
    }
    requireWholeSet(reader, st.disk, stmt);
    checks.end(reader);
    sink.message(msg::backupSetValid(state_.config.version, st.fileNumber));
    sink.done(DoneKind::Done, kDoneFinal, 0, 0);
    return Outcome::Done;
}

Outcome BackupAndRestore::restore(Session& s, const RestoreDatabaseStmt& st, ReplySink& sink) {
    if (s.inUserTransaction())
        refuse(kRestoreDatabase, {msg::backupInTransaction()});
    auto start = std::chrono::steady_clock::now();
    const BackupSetHeader set = namedSet(st.disk, st.fileNumber, kRestoreDatabase);
    requireRestorableVersion(set, kRestoreDatabase);
    SetChecks checks(set, st.checksum, kRestoreDatabase);
    const RestorePlan plan = planRestore(s, st, set);
    BackupReader reader;
    openSet(reader, st.disk, set, kRestoreDatabase);
    std::vector<TargetFile> files = openTargets(plan, set);
    beginRestoring(st, set, plan, files);
    if (streamPages(reader, st, set, files, checks, sink) == Outcome::Cancelled)
        return Outcome::Cancelled;
    requireWholeSet(reader, st.disk, kRestoreDatabase);
    checks.end(reader);
    endRestoring(st.name);
    for (const auto& f : set.files)
        sink.message(msg::processedPages(f.pageCount, st.name, f.logicalName, st.fileNumber));
    sink.message(msg::successfullyProcessed(kRestoreDatabase, set.totalPages(), secondsSince(start)));
    sink.done(DoneKind::Done, kDoneFinal, 0, 0);
    return Outcome::Done;
}

RestorePlan BackupAndRestore::planRestore(const Session& s, const RestoreDatabaseStmt& st,
                                          const BackupSetHeader& set) {
    const ServerVersion version = state_.config.version;
    const bool v2000 = version == ServerVersion::V2000;
    RestorePlan plan;
    std::lock_guard lock(state_.mutex);
    const CatalogDatabase* existing = state_.catalog.find(st.name);
    if (existing && existing->system)
        refuse(kRestoreDatabase, {msg::systemDatabaseRestore(existing->name)});
    if (s.role == Role::Public)
        refuse(kRestoreDatabase, {existing ? msg::restorePermission(existing->name)
                                           : msg::permissionDenied("CREATE DATABASE", "master")});
    if ((existing && state_.inUse(existing->name)) || (!existing && state_.busy.count(nameKey(st.name))))
        refuse(kRestoreDatabase, {msg::exclusiveAccess()});
    if (existing && !st.replace && existing->familyId != set.familyId)
        refuse(kRestoreDatabase, {msg::otherDatabaseInBackup(existing->name)});
    const std::string dbName = existing ? existing->name : st.name;
    for (const auto& m : st.moves) {
        bool found = false;
        for (const auto& f : set.files)
            found = found || (!m.logicalName.empty() && sameName(f.logicalName, m.logicalName));
        if (!found)
            refuse(kRestoreDatabase, {msg::logicalFileNotInDatabase(m.logicalName, dbName)});
    }
    // Where each file goes: the last MOVE naming it, else the place recorded in the backup.
    for (const auto& f : set.files) {
        std::string target = f.physicalName;
        for (const auto& m : st.moves)
            if (sameName(f.logicalName, m.logicalName))
                target = m.target;
        plan.targets.push_back(target);
    }
    // Every file that cannot go where it is to go is named with its own messages; the restore is
    // refused once all of them have been looked at.
    std::vector<Message> problems;
    for (size_t i = 0; i < set.files.size(); ++i) {
        const std::string& target = plan.targets[i];
        const std::string& logical = set.files[i].logicalName;
        const bool folder = isFolderType(set.files[i].type);
        const auto problem = [&](const Message& first) {
            problems.push_back(first);
            problems.push_back(msg::cannotRestoreFileTo(version, logical, target));
        };
        const CatalogDatabase* owner = state_.catalog.ownerOfPath(target);
        const bool ownedByReplaced = owner && existing && owner->dbid == existing->dbid;
        bool taken = false;
        for (size_t j = 0; j < i; ++j)
            taken = taken || sameName(plan.targets[j], target);
        if (owner && !ownedByReplaced) {
            problem(msg::fileUsedByDatabase(target, owner->name));
        } else if (taken) {
            problem(msg::fileUsedByDatabase(target, dbName));
        } else if (folder && !ownedByReplaced && state_.files.exists(target)) {
            // A container's folder is the server's to make: one already there is not written over.
            problem(msg::fileExists(version, target));
        } else if (folder && ownedByReplaced) {
            continue;
        } else if (auto e = state_.files.checkCreatable(target)) {
            problem(v2000 ? msg::deviceActivation(target) : msg::directoryLookup(target, *e));
        } else if (sameFile(state_.files, target, st.disk)) {
            // Written in place, the backup being read would be overwritten by its own pages.
            problem(v2000 ? msg::deviceActivation(target)
                          : msg::directoryLookup(target, msg::OsError::SharingViolation));
        } else if (!owner && !st.replace && state_.files.exists(target)) {
            problems.push_back(msg::restoreOverExisting(logical, target));
        }
    }
    if (!problems.empty()) {
        // From 2005 on the server adds that it could not plan the restore.
        if (!v2000)
            problems.push_back(msg::restorePlanningProblems());
        refuse(kRestoreDatabase, std::move(problems));
    }
    plan.mark = std::make_unique<BusyMark>(state_.mutex, state_.busy, nameKey(st.name));
    return plan;
}

std::vector<TargetFile> BackupAndRestore::openTargets(const RestorePlan& plan, const BackupSetHeader& set) {
    std::vector<TargetFile> files(set.files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        TargetFile& f = files[i];
        f.path = plan.targets[i];
        f.created = !state_.files.exists(f.path);
        if (isFolderType(set.files[i].type))
            continue; // made when its content has been read
        // Not blocking: a FIFO at the path would hold the session in open() past any cancel. Only a
        // regular file can hold a database file; anything else is refused as a file the server cannot use.
        OpenedFile opened = state_.files.open(f.path, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY, 0644);
        struct stat st {};
        if (opened.fd && (::fstat(opened.fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
            opened.fd.reset();
            opened.error = msg::OsError::AccessDenied;
        }
        f.fd = std::move(opened.fd);
        if (!f.fd) {
            const msg::OsError e =
                opened.error == msg::OsError::FileNotFound ? msg::OsError::PathNotFound : opened.error;
            for (size_t j = 0; j < i; ++j)
                if (files[j].created && !isFolderType(set.files[j].type))
                    state_.files.remove(files[j].path);
            const ServerVersion version = state_.config.version;
            refuse(kRestoreDatabase, {version == ServerVersion::V2000 ? msg::deviceActivation(f.path)
                                                                      : msg::directoryLookup(f.path, e),
                                      msg::cannotRestoreFileTo(version, set.files[i].logicalName, f.path)});
        }
    }
    return files;
}

// From the first page written on, the database it replaces is gone and this one is in the
// middle of a restore until the last page is in place. However the restore ends before that
// (the backup cut short, a full disk, a cancel), the database stays so: in sysdatabases, of no
// use to anyone, until it is dropped or a restore succeeds.
void BackupAndRestore::beginRestoring(const RestoreDatabaseStmt& st, const BackupSetHeader& set,
                                      const RestorePlan& plan, const std::vector<TargetFile>& files) {
    std::lock_guard lock(state_.mutex);
    std::optional<CatalogDatabase> replaced;
    CatalogDatabase db;
    if (const CatalogDatabase* now = state_.catalog.find(st.name)) {
        replaced = *now;
        db.dbid = now->dbid;
        db.name = now->name;
        state_.catalog.remove(now->name);
    } else {
        db.dbid = state_.catalog.nextDbid();
        db.name = st.name;
    }
    db.status = static_cast<int32_t>(set.status) | kStatusLoading;
    db.status2 = state_.catalog.defaultStatus2();
    db.crdate = nowAsDateTime();
    // A level the server no longer knows is raised to the lowest it does.
    db.cmptlevel =
        std::clamp<int>(static_cast<int>(set.cmptlevel), product(state_.config.version).lowestCmptlevel,
                        state_.catalog.defaultCmptlevel());
    db.contentSeed = set.contentSeed;
    db.familyId = set.familyId;
    for (size_t i = 0; i < set.files.size(); ++i) {
        const BackupFileEntry& e = set.files[i];
        CatalogFile f;
        f.logicalName = e.logicalName;
        f.physicalName = plan.targets[i];
        f.type = e.type;
        f.fileGroup = e.fileGroup;
        f.sizeBytes = e.sizeBytes;
        f.minSizeBytes = e.minSizeBytes;
        f.maxSizeBytes = e.maxSizeBytes;
        f.growth = e.growth;
        f.growthPercent = e.growthPercent;
        f.fileId = e.fileId;
        db.files.push_back(std::move(f));
    }
    sortByFileId(db.files);
    for (const auto& g : set.fileGroups)
        db.fileGroups.push_back({g.name, g.kind});
    const std::string name = db.name;
    // The restored pages are the backup's: none of them is damaged.
    state_.damagedPages.erase(nameKey(name));
    state_.catalog.add(std::move(db));
    try {
        state_.catalog.save();
    } catch (...) {
        // Nothing is written yet: the database stays as it was.
        state_.catalog.remove(name);
        if (replaced)
            state_.catalog.add(*replaced);
        for (size_t i = 0; i < files.size(); ++i)
            if (files[i].created && !isFolderType(set.files[i].type))
                state_.files.remove(files[i].path);
        throw;
    }
    // Files of the replaced database that the restored one does not use go with it.
    if (replaced)
        for (const auto& old : replaced->files) {
            bool kept = false;
            for (const auto& t : plan.targets)
                kept = kept || sameName(t, old.physicalName);
            if (!kept)
                removeDatabaseFile(state_, old);
        }
}

// Every page of the set into its file, then the end of the set; Cancelled when the client stopped it.
Outcome BackupAndRestore::streamPages(BackupReader& reader, const RestoreDatabaseStmt& st,
                                      const BackupSetHeader& set, std::vector<TargetFile>& files,
                                      SetChecks& checks, ReplySink& sink) {
    Progress progress(set.totalPages(), st.stats);
    std::vector<uint8_t> chunk(kChunkPages * kPageSize);
    uint64_t done = 0;
    for (size_t i = 0; i < set.files.size(); ++i) {
        const BackupFileEntry& entry = set.files[i];
        TargetFile& f = files[i];
        const auto writeFailed = [&] {
            refuse(kRestoreDatabase, {msg::writeFailed(f.path, osErrorFromErrno(errno))});
        };
        if (isFolderType(entry.type)) {
            if (restoreFolder(reader, st, set, i, f.path, done, progress, checks, sink) == Outcome::Cancelled)
                return Outcome::Cancelled;
            continue;
        }
        if (::ftruncate(f.fd.get(), 0) != 0)
            writeFailed();
        for (uint64_t page = 0; page < entry.pageCount;) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(kChunkPages, entry.pageCount - page));
            if (auto e = reader.read(chunk.data(), n * kPageSize))
                refuse(kRestoreDatabase, {msg::readFailed(state_.config.version, st.disk, *e)});
            // A damaged page is found before it is written, but the files written so far stay so.
            checks.pages(i, page, chunk.data(), n, st.name);
            size_t off = 0;
            while (off < n * kPageSize) {
                ssize_t w = ::write(f.fd.get(), chunk.data() + off, n * kPageSize - off);
                if (w <= 0)
                    writeFailed();
                off += static_cast<size_t>(w);
            }
            page += n;
            done += n;
            if (!progress.pagesDone(done, n, sink, [&] { return state_.progressPause(sink); }))
                return Outcome::Cancelled;
        }
        // The rest of the file is free space: sparse, as a new file would be.
        if (::ftruncate(f.fd.get(),
                        static_cast<off_t>(std::max(entry.sizeBytes, entry.pageCount * kPageSize))) != 0 ||
            ::fsync(f.fd.get()) != 0)
            writeFailed();
    }
    return Outcome::Done;
}

// A folder's content, packed in the set's pages, in place of what the folder held.
Outcome BackupAndRestore::restoreFolder(BackupReader& reader, const RestoreDatabaseStmt& st,
                                        const BackupSetHeader& set, size_t index, const std::string& path,
                                        uint64_t& done, Progress& progress, SetChecks& checks,
                                        ReplySink& sink) {
    const BackupFileEntry& entry = set.files[index];
    if (entry.pageCount * kPageSize > kMaxFolderPackBytes)
        refuse(kRestoreDatabase, {msg::badMediaFamily(st.disk)});
    std::string packed(static_cast<size_t>(entry.pageCount * kPageSize), '\0');
    for (uint64_t page = 0; page < entry.pageCount;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(kChunkPages, entry.pageCount - page));
        uint8_t* pages = reinterpret_cast<uint8_t*>(packed.data()) + page * kPageSize;
        if (auto e = reader.read(pages, n * kPageSize))
            refuse(kRestoreDatabase, {msg::readFailed(state_.config.version, st.disk, *e)});
        checks.pages(index, page, pages, n, st.name);
        page += n;
        done += n;
        if (!progress.pagesDone(done, n, sink, [&] { return state_.progressPause(sink); }))
            return Outcome::Cancelled;
    }
    const std::optional<std::vector<TreeEntry>> entries = unpackTree(packed);
    if (!entries)
        refuse(kRestoreDatabase, {msg::badMediaFamily(st.disk)});
    if (state_.files.isFolder(path))
        state_.files.removeTree(path);
    std::optional<msg::OsError> e = state_.files.makeFolder(path);
    if (!e)
        e = state_.files.writeTree(path, *entries);
    if (e)
        refuse(kRestoreDatabase, {msg::writeFailed(path, *e)});
    return Outcome::Done;
}

// The last page is in place: the database is of use again.
void BackupAndRestore::endRestoring(const std::string& name) {
    std::lock_guard lock(state_.mutex);
    // Held busy throughout, the entry cannot have gone meanwhile.
    if (CatalogDatabase* db = state_.catalog.find(name))
        state_.catalog.setStatus(*db, db->status & ~kStatusLoading);
}

} // namespace

std::unique_ptr<StatementFamily> backupAndRestoreStatements(EngineState& state) {
    return std::make_unique<BackupAndRestore>(state);
}

} // namespace sqlemu
