#include "emulator/engine/BackupAndRestore.h"

#include "emulator/Messages.h"
#include "emulator/Product.h"
#include "emulator/engine/BackupFile.h"
#include "emulator/engine/Content.h"
#include "emulator/engine/Files.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sqlemu {

namespace {

class BackupAndRestore : public StatementFamily {
public:
    explicit BackupAndRestore(EngineState& state) : state_(state) {}
    std::optional<Outcome> run(Session& s, const Statement& statement, ReplySink& sink) override;

private:
    void restoreFilelist(const Session& s, const RestoreFilelistStmt& st, ReplySink& sink);
    Outcome verify(const Session& s, const RestoreVerifyStmt& st, ReplySink& sink);
    // From 2008 on reading a backup's headers needs the right to create databases; false once the
    // refusal has been sent.
    bool mayReadBackups(const Session& s, const std::string& stmt, ReplySink& sink);
    Outcome backup(Session& s, const BackupDatabaseStmt& st, ReplySink& sink);
    Outcome restore(Session& s, const RestoreDatabaseStmt& st, ReplySink& sink);
    // The set of a backup file that a statement names; nothing once its failure has been sent.
    std::optional<BackupSetHeader> namedSet(const std::string& disk, int fileNumber, const std::string& stmt,
                                            ReplySink& sink);
    EngineState& state_;
};

std::optional<Outcome> BackupAndRestore::run(Session& s, const Statement& statement, ReplySink& sink) {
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
    return std::nullopt;
}

bool BackupAndRestore::mayReadBackups(const Session& s, const std::string& stmt, ReplySink& sink) {
    if (!atLeast(state_.version(), ServerVersion::V2012) || canCreate(s))
        return true;
    fail(sink, {msg::permissionDenied("CREATE DATABASE", "master"), msg::terminating(stmt)});
    return false;
}

std::optional<BackupSetHeader> BackupAndRestore::namedSet(const std::string& disk, int fileNumber,
                                                          const std::string& stmt, ReplySink& sink) {
    BackupListing listing = listBackupSets(state_.files, disk);
    if (listing.error == BackupOpenError::OsFailure) {
        fail(sink,
             {msg::cannotOpenDevice(state_.config.version, disk, listing.osError), msg::terminating(stmt)});
        return std::nullopt;
    }
    if (listing.error == BackupOpenError::NotABackup) {
        fail(sink, {msg::badMediaFamily(disk), msg::terminating(stmt)});
        return std::nullopt;
    }
    if (fileNumber < 1 || static_cast<size_t>(fileNumber) > listing.sets.size()) {
        fail(sink, {msg::noSuchBackupSet(disk, fileNumber), msg::terminating(stmt)});
        return std::nullopt;
    }
    return listing.sets[static_cast<size_t>(fileNumber - 1)];
}

constexpr size_t kChunkPages = 64; // 512 KB per write: bounded memory whatever the database's size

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

void BackupAndRestore::restoreFilelist(const Session& s, const RestoreFilelistStmt& st, ReplySink& sink) {
    if (!mayReadBackups(s, "RESTORE FILELIST", sink))
        return;
    const std::optional<BackupSetHeader> named = namedSet(st.disk, st.fileNumber, "RESTORE FILELIST", sink);
    if (!named)
        return;
    const BackupSetHeader& set = *named;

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
    uint64_t fileId = 1;
    for (const auto& f : set.files) {
        std::vector<Value> row = {
            f.logicalName,          f.physicalName,
            std::string(1, f.type), f.type == 'D' ? Value{f.fileGroup} : Value{},
            numeric(f.sizeBytes),   numeric(f.maxSizeBytes ? f.maxSizeBytes : unlimited)};
        if (longList) {
            const std::vector<Value> more = {static_cast<int64_t>(fileId),
                                             numeric(0),
                                             Value{},
                                             guidFrom(set.familyId, fileId),
                                             Value{},
                                             Value{},
                                             static_cast<int64_t>(f.pageCount * kPageSize),
                                             int64_t{512},
                                             int64_t{f.type == 'D' ? 1 : 0},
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
        ++fileId;
    }
    sink.done(DoneKind::Done, kDoneCount, kCmdSelect, set.files.size());
}

namespace {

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

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

Outcome BackupAndRestore::backup(Session& s, const BackupDatabaseStmt& st, ReplySink& sink) {
    const std::string stmt = "BACKUP DATABASE";
    if (s.inUserTransaction()) {
        fail(sink, {msg::backupInTransaction(), msg::terminating(stmt)});
        return Outcome::Done;
    }
    auto start = std::chrono::steady_clock::now();
    CatalogDatabase db;
    std::unique_ptr<BusyMark> mark;
    {
        std::lock_guard lock(state_.mutex);
        const CatalogDatabase* found = state_.catalog.find(st.name);
        if (!found) {
            fail(sink, {msg::databaseNotFoundForUse(state_.config.version, st.name), msg::terminating(stmt)});
            return Outcome::Done;
        }
        if (s.role == Role::Public) {
            fail(sink, {msg::permissionDenied("BACKUP DATABASE", found->name), msg::terminating(stmt)});
            return Outcome::Done;
        }
        if (sameName(found->name, "tempdb")) {
            fail(sink, {msg::systemDatabaseRestore("tempdb"), msg::terminating(stmt)});
            return Outcome::Done;
        }
        if (found->restoring()) {
            fail(sink, {msg::databaseRestoring(found->name), msg::terminating(stmt)});
            return Outcome::Done;
        }
        db = *found;
        mark = std::make_unique<BusyMark>(state_.mutex, state_.busy, nameKey(db.name));
    }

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
        uint64_t pages = std::max<uint64_t>(1, f.sizeBytes / kPageSize);
        // A log holds only its active part in a backup.
        e.pageCount = f.type == 'D' ? pages : std::max<uint64_t>(1, pages / 16);
        header.files.push_back(std::move(e));
    }

    // A database's own file is held open by the server, so a backup cannot land on it.
    {
        std::lock_guard lock(state_.mutex);
        if (state_.catalog.ownerOfPath(st.disk)) {
            fail(sink, {msg::cannotOpenDevice(state_.config.version, st.disk, msg::OsError::SharingViolation),
                        msg::terminating(stmt)});
            return Outcome::Done;
        }
    }
    // Appending to a file that holds no backup would destroy it, and a set after one cut short could
    // never be read; only INIT may overwrite such a file.
    const auto unfit = [](const BackupListing& l) {
        return l.error == BackupOpenError::NotABackup ||
               (l.error == BackupOpenError::None && !l.appendable());
    };
    if (!st.init && state_.files.exists(st.disk) && unfit(listBackupSets(state_.files, st.disk))) {
        fail(sink, {msg::badMediaFamily(st.disk), msg::terminating(stmt)});
        return Outcome::Done;
    }
    BackupWriter writer;
    if (auto e = writer.open(state_.files, st.disk, !st.init)) {
        fail(sink, {msg::cannotOpenDevice(state_.config.version, st.disk, *e), msg::terminating(stmt)});
        return Outcome::Done;
    }
    if (auto e = writer.beginSet(header)) {
        fail(sink, {msg::writeFailed(st.disk, *e), msg::terminating(stmt)});
        return Outcome::Done;
    }
    const uint64_t total = header.totalPages();
    Progress progress(total, st.stats);
    std::vector<uint8_t> chunk(kChunkPages * kPageSize);
    uint64_t done = 0;
    bool cancelled = false;
    uint32_t fileNo = 0;
    uint32_t logNo = 0;
    for (const auto& f : header.files) {
        // Log files get their own page kind; data files share the seed.
        uint32_t contentFile = f.type == 'D' ? 0 : ++logNo;
        for (uint64_t page = 0; page < f.pageCount;) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(kChunkPages, f.pageCount - page));
            for (size_t i = 0; i < n; ++i)
                fillContentPage(header.contentSeed, contentFile,
                                page + i + (f.type == 'D' ? fileNo * (uint64_t{1} << 32) : 0),
                                chunk.data() + i * kPageSize);
            if (state_.diskFull.load() && done + n > total / 2) {
                writer.abort();
                fail(sink, {msg::writeFailed(st.disk, msg::OsError::DiskFull), msg::terminating(stmt)});
                return Outcome::Done;
            }
            if (auto e = writer.writePages(chunk.data(), n * kPageSize)) {
                writer.abort();
                fail(sink, {msg::writeFailed(st.disk, *e), msg::terminating(stmt)});
                return Outcome::Done;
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
    if (auto e = writer.finish()) {
        fail(sink, {msg::writeFailed(st.disk, *e), msg::terminating(stmt)});
        return Outcome::Done;
    }
    for (const auto& f : header.files)
        sink.message(msg::processedPages(f.pageCount, db.name, f.logicalName, 1));
    sink.message(msg::successfullyProcessed(stmt, total, secondsSince(start)));
    sink.done(DoneKind::Done, 0, 0, 0);
    return Outcome::Done;
}

Outcome BackupAndRestore::verify(const Session& s, const RestoreVerifyStmt& st, ReplySink& sink) {
    const std::string stmt = "VERIFY DATABASE";
    if (!mayReadBackups(s, stmt, sink))
        return Outcome::Done;
    const std::optional<BackupSetHeader> set = namedSet(st.disk, st.fileNumber, stmt, sink);
    if (!set)
        return Outcome::Done;
    BackupReader reader;
    if (!reader.open(state_.files, st.disk, *set)) {
        fail(sink, {msg::cannotOpenDevice(state_.config.version, st.disk, osErrorFromErrno(errno)),
                    msg::terminating(stmt)});
        return Outcome::Done;
    }
    // Every page is read, as a restore would read it; what is in a page is not looked at.
    const uint64_t total = set->totalPages();
    Progress progress(total, st.stats);
    std::vector<uint8_t> chunk(kChunkPages * kPageSize);
    for (uint64_t done = 0; done < total;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunkPages, total - done));
        if (auto e = reader.read(chunk.data(), n * kPageSize)) {
            fail(sink, {msg::readFailed(state_.config.version, st.disk, *e), msg::terminating(stmt)});
            return Outcome::Done;
        }
        done += n;
        if (!progress.pagesDone(done, n, sink, [&] { return state_.progressPause(sink); }))
            return Outcome::Cancelled;
    }
    switch (reader.readEnd()) {
    case BackupReader::End::Whole:
        break;
    case BackupReader::End::CutShort:
        fail(sink, {msg::readFailed(state_.config.version, st.disk, msg::OsError::HandleEof),
                    msg::terminating(stmt)});
        return Outcome::Done;
    case BackupReader::End::Damaged:
        fail(sink, {msg::badMediaFamily(st.disk), msg::terminating(stmt)});
        return Outcome::Done;
    }
    sink.message(msg::backupSetValid(state_.config.version, st.fileNumber));
    sink.done(DoneKind::Done, 0, 0, 0);
    return Outcome::Done;
}

namespace {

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

} // namespace

Outcome BackupAndRestore::restore(Session& s, const RestoreDatabaseStmt& st, ReplySink& sink) {
    const std::string stmt = "RESTORE DATABASE";
    if (s.inUserTransaction()) {
        fail(sink, {msg::backupInTransaction(), msg::terminating(stmt)});
        return Outcome::Done;
    }
    auto start = std::chrono::steady_clock::now();
    const std::optional<BackupSetHeader> named = namedSet(st.disk, st.fileNumber, stmt, sink);
    if (!named)
        return Outcome::Done;
    const BackupSetHeader& set = *named;
    const ServerVersion version = state_.config.version;
    const bool v2000 = version == ServerVersion::V2000;

    std::vector<std::string> targets;
    std::unique_ptr<BusyMark> mark;
    {
        std::lock_guard lock(state_.mutex);
        const CatalogDatabase* existing = state_.catalog.find(st.name);
        if (existing && existing->system) {
            fail(sink, {msg::systemDatabaseRestore(existing->name), msg::terminating(stmt)});
            return Outcome::Done;
        }
        if (s.role == Role::Public) {
            fail(sink, {existing ? msg::restorePermission(existing->name)
                                 : msg::permissionDenied("CREATE DATABASE", "master"),
                        msg::terminating(stmt)});
            return Outcome::Done;
        }
        if ((existing && state_.inUse(existing->name, s.spid)) ||
            (!existing && state_.busy.count(nameKey(st.name)))) {
            fail(sink, {msg::exclusiveAccess(), msg::terminating(stmt)});
            return Outcome::Done;
        }
        if (existing && !st.replace && existing->familyId != set.familyId) {
            fail(sink, {msg::otherDatabaseInBackup(existing->name), msg::terminating(stmt)});
            return Outcome::Done;
        }
        const std::string dbName = existing ? existing->name : st.name;
        for (const auto& m : st.moves) {
            bool found = false;
            for (const auto& f : set.files)
                found = found || (!m.logicalName.empty() && sameName(f.logicalName, m.logicalName));
            if (!found) {
                fail(sink, {msg::logicalFileNotInDatabase(m.logicalName, dbName), msg::terminating(stmt)});
                return Outcome::Done;
            }
        }
        // Where each file goes: the last MOVE naming it, else the place recorded in the backup.
        for (const auto& f : set.files) {
            std::string target = f.physicalName;
            for (const auto& m : st.moves)
                if (sameName(f.logicalName, m.logicalName))
                    target = m.target;
            targets.push_back(target);
        }
        for (size_t i = 0; i < set.files.size(); ++i) {
            const std::string& target = targets[i];
            const std::string& logical = set.files[i].logicalName;
            auto refuse = [&](const Message& first) {
                if (v2000)
                    fail(sink,
                         {first, msg::cannotRestoreFileTo(version, logical, target), msg::terminating(stmt)});
                else
                    fail(sink, {first, msg::cannotRestoreFileTo(version, logical, target),
                                msg::restorePlanningProblems(), msg::terminating(stmt)});
            };
            if (auto e = state_.files.checkCreatable(target)) {
                refuse(v2000 ? msg::deviceActivation(target) : msg::directoryLookup(target, *e));
                return Outcome::Done;
            }
            // Written in place, the backup being read would be overwritten by its own pages.
            if (sameFile(state_.files, target, st.disk)) {
                refuse(v2000 ? msg::deviceActivation(target)
                             : msg::directoryLookup(target, msg::OsError::SharingViolation));
                return Outcome::Done;
            }
            const CatalogDatabase* owner = state_.catalog.ownerOfPath(target);
            if (owner && !(existing && owner->dbid == existing->dbid)) {
                refuse(msg::fileUsedByDatabase(target, owner->name));
                return Outcome::Done;
            }
            for (size_t j = 0; j < i; ++j)
                if (sameName(targets[j], target)) {
                    refuse(msg::fileUsedByDatabase(target, dbName));
                    return Outcome::Done;
                }
            if (!owner && !st.replace && state_.files.exists(target)) {
                if (v2000)
                    fail(sink, {msg::restoreOverExisting(logical, target), msg::terminating(stmt)});
                else
                    fail(sink, {msg::restoreOverExisting(logical, target), msg::restorePlanningProblems(),
                                msg::terminating(stmt)});
                return Outcome::Done;
            }
        }
        mark = std::make_unique<BusyMark>(state_.mutex, state_.busy, nameKey(st.name));
    }

    BackupReader reader;
    if (!reader.open(state_.files, st.disk, set)) {
        fail(sink,
             {msg::cannotOpenDevice(version, st.disk, osErrorFromErrno(errno)), msg::terminating(stmt)});
        return Outcome::Done;
    }
    std::vector<TargetFile> files(set.files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        TargetFile& f = files[i];
        f.path = targets[i];
        f.created = !state_.files.exists(f.path);
        OpenedFile opened = state_.files.open(f.path, O_WRONLY | O_CREAT, 0644);
        f.fd = std::move(opened.fd);
        if (!f.fd) {
            const msg::OsError e =
                opened.error == msg::OsError::FileNotFound ? msg::OsError::PathNotFound : opened.error;
            for (size_t j = 0; j < i; ++j)
                if (files[j].created)
                    state_.files.remove(files[j].path);
            const std::string& logical = set.files[i].logicalName;
            if (v2000)
                fail(sink, {msg::deviceActivation(f.path), msg::cannotRestoreFileTo(version, logical, f.path),
                            msg::terminating(stmt)});
            else
                fail(sink, {msg::directoryLookup(f.path, e),
                            msg::cannotRestoreFileTo(version, logical, f.path), msg::terminating(stmt)});
            return Outcome::Done;
        }
    }

    // From the first page written on, the database it replaces is gone and this one is in the
    // middle of a restore until the last page is in place. However the restore ends before that
    // (the backup cut short, a full disk, a cancel), the database stays so: in sysdatabases, of no
    // use to anyone, until it is dropped or a restore succeeds.
    {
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
        db.cmptlevel = std::clamp<int>(static_cast<int>(set.cmptlevel), product(version).lowestCmptlevel,
                                       state_.catalog.defaultCmptlevel());
        db.contentSeed = set.contentSeed;
        db.familyId = set.familyId;
        for (size_t i = 0; i < set.files.size(); ++i) {
            const BackupFileEntry& e = set.files[i];
            CatalogFile f;
            f.logicalName = e.logicalName;
            f.physicalName = targets[i];
            f.type = e.type;
            f.fileGroup = e.fileGroup;
            f.sizeBytes = e.sizeBytes;
            f.minSizeBytes = e.minSizeBytes;
            f.maxSizeBytes = e.maxSizeBytes;
            f.growth = e.growth;
            f.growthPercent = e.growthPercent;
            db.files.push_back(std::move(f));
        }
        const std::string name = db.name;
        state_.catalog.add(std::move(db));
        try {
            state_.catalog.save();
        } catch (...) {
            // Nothing is written yet: the database stays as it was.
            state_.catalog.remove(name);
            if (replaced)
                state_.catalog.add(*replaced);
            for (const auto& f : files)
                if (f.created)
                    state_.files.remove(f.path);
            throw;
        }
        // Files of the replaced database that the restored one does not use go with it.
        if (replaced)
            for (const auto& old : replaced->files) {
                bool kept = false;
                for (const auto& t : targets)
                    kept = kept || sameName(t, old.physicalName);
                if (!kept)
                    state_.files.remove(old.physicalName);
            }
    }

    const uint64_t total = set.totalPages();
    Progress progress(total, st.stats);
    std::vector<uint8_t> chunk(kChunkPages * kPageSize);
    uint64_t done = 0;
    for (size_t i = 0; i < set.files.size(); ++i) {
        const BackupFileEntry& entry = set.files[i];
        TargetFile& f = files[i];
        auto writeFailed = [&] {
            fail(sink, {msg::writeFailed(f.path, osErrorFromErrno(errno)), msg::terminating(stmt)});
            return Outcome::Done;
        };
        if (::ftruncate(f.fd.get(), 0) != 0)
            return writeFailed();
        for (uint64_t page = 0; page < entry.pageCount;) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(kChunkPages, entry.pageCount - page));
            if (auto e = reader.read(chunk.data(), n * kPageSize)) {
                fail(sink, {msg::readFailed(version, st.disk, *e), msg::terminating(stmt)});
                return Outcome::Done;
            }
            size_t off = 0;
            while (off < n * kPageSize) {
                ssize_t w = ::write(f.fd.get(), chunk.data() + off, n * kPageSize - off);
                if (w <= 0)
                    return writeFailed();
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
            return writeFailed();
    }
    switch (reader.readEnd()) {
    case BackupReader::End::Whole:
        break;
    case BackupReader::End::CutShort:
        fail(sink, {msg::readFailed(version, st.disk, msg::OsError::HandleEof), msg::terminating(stmt)});
        return Outcome::Done;
    case BackupReader::End::Damaged:
        fail(sink, {msg::badMediaFamily(st.disk), msg::terminating(stmt)});
        return Outcome::Done;
    }

    {
        std::lock_guard lock(state_.mutex);
        // Held busy throughout, the entry cannot have gone meanwhile.
        if (CatalogDatabase* db = state_.catalog.find(st.name)) {
            db->status &= ~kStatusLoading;
            try {
                state_.catalog.save();
            } catch (...) {
                db->status |= kStatusLoading;
                throw;
            }
        }
    }
    for (const auto& f : set.files)
        sink.message(msg::processedPages(f.pageCount, st.name, f.logicalName, st.fileNumber));
    sink.message(msg::successfullyProcessed(stmt, total, secondsSince(start)));
    sink.done(DoneKind::Done, 0, 0, 0);
    return Outcome::Done;
}

} // namespace

std::unique_ptr<StatementFamily> backupAndRestoreStatements(EngineState& state) {
    return std::make_unique<BackupAndRestore>(state);
}

} // namespace sqlemu
