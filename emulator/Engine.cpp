#include "emulator/Engine.h"

#include "emulator/Backup.h"
#include "emulator/Catalog.h"
#include "emulator/Content.h"
#include "emulator/Messages.h"
#include "emulator/SqlLexer.h"
#include "emulator/SqlParser.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace sqlemu {

namespace {

constexpr uint16_t kCmdExecute = 0xE0;
constexpr size_t kChunkPages = 64; // 512 KB per write: bounded memory whatever the database's size

std::string nameKey(std::string_view name) {
    while (!name.empty() && name.back() == ' ')
        name.remove_suffix(1);
    std::string k(name);
    for (char& c : k)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return k;
}

// Collects a reply while the catalogue lock is held, to send it once the lock is released.
class BufferedReply : public ReplySink {
public:
    void message(const Message& m) override {
        ops_.push_back([m](ReplySink& s) { s.message(m); });
    }
    void columns(const std::vector<ColumnDef>& cols) override {
        ops_.push_back([cols](ReplySink& s) { s.columns(cols); });
    }
    void row(const std::vector<Value>& values) override {
        ops_.push_back([values](ReplySink& s) { s.row(values); });
    }
    void done(DoneKind kind, uint16_t status, uint16_t curCmd, uint64_t rowCount) override {
        ops_.push_back([=](ReplySink& s) { s.done(kind, status, curCmd, rowCount); });
    }
    void returnStatus(int32_t status) override {
        ops_.push_back([status](ReplySink& s) { s.returnStatus(status); });
    }
    void flush() override {}
    bool cancelled() override { return false; }
    void databaseChanged(const std::string& n, const std::string& o) override {
        ops_.push_back([n, o](ReplySink& s) { s.databaseChanged(n, o); });
    }
    void transactionChanged(TransactionChange change) override {
        ops_.push_back([change](ReplySink& s) { s.transactionChanged(change); });
    }
    void replay(ReplySink& sink) {
        for (auto& op : ops_)
            op(sink);
        ops_.clear();
    }

private:
    std::vector<std::function<void(ReplySink&)>> ops_;
};

void fail(ReplySink& sink, std::initializer_list<Message> messages) {
    for (const auto& m : messages)
        sink.message(m);
    sink.done(DoneKind::Done, kDoneError, 0, 0);
}

ColumnDef col(std::string name, SqlType type, uint16_t maxBytes = 0, bool nullable = false) {
    ColumnDef c;
    c.name = std::move(name);
    c.type = type;
    c.maxBytes = maxBytes;
    c.nullable = nullable;
    return c;
}

ColumnDef numericCol(std::string name, uint8_t precision, bool nullable = false) {
    ColumnDef c = col(std::move(name), SqlType::Numeric, 0, nullable);
    c.precision = precision;
    c.scale = 0;
    return c;
}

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

// A file name made from a database name never leaves the folder it is meant for.
std::string fileNameFor(const std::string& name) {
    std::string out;
    for (char c : name)
        out += (c == '/' || c == '\0') ? '_' : c;
    if (out.empty() || out == "." || out == "..")
        out = "_" + out;
    return out;
}

std::string versionText(ServerVersion v) {
    switch (v) {
    case ServerVersion::V2000:
        return "Microsoft SQL Server  2000 - 8.00.2039 (Intel X86) \n\tMay  3 2005 23:18:38 \n\tCopyright "
               "(c) "
               "1988-2003 Microsoft Corporation\n\tStandard Edition on Windows NT 5.2 (Build 3790: Service "
               "Pack 2)\n";
    case ServerVersion::V2005:
        return "Microsoft SQL Server 2005 - 9.00.5000.00 (Intel X86) \n\tDec 10 2010 10:56:29 \n\tCopyright "
               "(c) "
               "1988-2005 Microsoft Corporation\n\tStandard Edition on Windows NT 5.2 (Build 3790: Service "
               "Pack 2)\n";
    case ServerVersion::V2012:
        return "Microsoft SQL Server 2012 - 11.0.2100.60 (X64) \n\tFeb 10 2012 19:39:15 \n\tCopyright (c) "
               "Microsoft "
               "Corporation\n\tStandard Edition (64-bit) on Windows NT 6.1 <X64> (Build 7601: Service Pack "
               "1)\n";
    }
    return "";
}

int32_t databaseVersionNumber(ServerVersion v) {
    switch (v) {
    case ServerVersion::V2000:
        return 539;
    case ServerVersion::V2005:
        return 611;
    case ServerVersion::V2012:
        return 706;
    }
    return 611;
}

bool canCreate(const Session& s) {
    return s.role == Role::Sysadmin || s.role == Role::Dbcreator;
}

// Why a file cannot be created at path, as Windows would say it; nullopt when it can.
std::optional<msg::OsError> checkCreatable(const std::string& path) {
    if (path.empty() || path[0] != '/')
        return msg::OsError::PathNotFound;
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    struct stat st {};
    if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return msg::OsError::PathNotFound;
    if (::access(parent.c_str(), W_OK | X_OK) != 0)
        return msg::OsError::AccessDenied;
    struct stat fst {};
    if (::stat(path.c_str(), &fst) == 0 && S_ISDIR(fst.st_mode))
        return msg::OsError::AccessDenied;
    return std::nullopt;
}

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Creates a sparse file of the given size; fails when something is already there.
std::optional<msg::OsError> createSparseFile(const std::string& path, uint64_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno == ENOENT ? msg::OsError::PathNotFound : osErrorFromErrno(errno);
    bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    int err = errno;
    ::close(fd);
    if (!ok) {
        ::unlink(path.c_str());
        return osErrorFromErrno(err);
    }
    return std::nullopt;
}

enum class Outcome { Done, Cancelled };

// Gives a statement's own messages the line of the batch it starts on.
class StatementLineSink : public ReplySink {
public:
    StatementLineSink(ReplySink& inner, int32_t line) : inner_(inner), line_(line) {}
    void message(const Message& m) override {
        if (!m.procedure.empty()) {
            inner_.message(m);
            return;
        }
        Message copy = m;
        copy.line = line_;
        inner_.message(copy);
    }
    void columns(const std::vector<ColumnDef>& cols) override { inner_.columns(cols); }
    void row(const std::vector<Value>& values) override { inner_.row(values); }
    void done(DoneKind kind, uint16_t status, uint16_t curCmd, uint64_t rowCount) override {
        inner_.done(kind, status, curCmd, rowCount);
    }
    void returnStatus(int32_t status) override { inner_.returnStatus(status); }
    void flush() override { inner_.flush(); }
    bool cancelled() override { return inner_.cancelled(); }
    void databaseChanged(const std::string& n, const std::string& o) override {
        inner_.databaseChanged(n, o);
    }
    void transactionChanged(TransactionChange change) override { inner_.transactionChanged(change); }

private:
    ReplySink& inner_;
    int32_t line_;
};

} // namespace

struct Engine::State {
    EngineConfig config;
    std::filesystem::path dataDir;
    mutable std::mutex mutex;
    Catalog catalog;
    std::set<std::string> faultInUse;     // name keys
    std::map<int, std::string> sessionDb; // spid -> current database
    std::map<std::string, int> busy;      // name key -> running backups and restores
    std::atomic<bool> diskFull{false};
    std::atomic<int64_t> delayMs{0};

    explicit State(EngineConfig c)
        : config(std::move(c)), dataDir(config.stateDir / "data"),
          catalog(config.stateDir / "catalog.txt", config.version) {}

    ServerVersion v() const { return config.version; }

    // In use for a statement of session spid: a fault, another session inside it, or a long statement on it.
    bool inUse(const std::string& name, int spid) const {
        std::string k = nameKey(name);
        if (faultInUse.count(k))
            return true;
        auto b = busy.find(k);
        if (b != busy.end() && b->second > 0)
            return true;
        for (const auto& [id, db] : sessionDb)
            if (id != spid && nameKey(db) == k)
                return true;
        return false;
    }

    // Waits one progress step; false when the client cancelled meanwhile.
    bool progressPause(ReplySink& sink) {
        int64_t left = delayMs.load();
        while (left > 0) {
            if (sink.cancelled())
                return false;
            int64_t slice = left < 10 ? left : 10;
            std::this_thread::sleep_for(std::chrono::milliseconds(slice));
            left -= slice;
        }
        return !sink.cancelled();
    }

    Outcome run(Session& s, const Statement& st, ReplySink& sink);
    void selectSysdatabases(const SelectSysdatabasesStmt& st, ReplySink& sink);
    void selectConstants(Session& s, const SelectConstantsStmt& st, ReplySink& sink);
    void use(Session& s, const UseStmt& st, ReplySink& sink);
    void transaction(Session& s, const TransactionStmt& st, ReplySink& sink);
    void createDatabase(Session& s, const CreateDatabaseStmt& st, ReplySink& sink);
    void dropDatabase(Session& s, const DropDatabaseStmt& st, ReplySink& sink);
    void exec(Session& s, const ExecStmt& st, ReplySink& sink);
    void dboption(Session& s, const ExecStmt& st, ReplySink& sink);
    void shrink(Session& s, const ShrinkDatabaseStmt& st, ReplySink& sink);
    void restoreFilelist(const RestoreFilelistStmt& st, ReplySink& sink);
    Outcome backup(Session& s, const BackupDatabaseStmt& st, ReplySink& sink);
    Outcome restore(Session& s, const RestoreDatabaseStmt& st, ReplySink& sink);

    CatalogDatabase makeDatabase(const std::string& name) const {
        CatalogDatabase db;
        db.name = name;
        db.dbid = catalog.nextDbid();
        db.status = catalog.defaultStatus();
        db.status2 = catalog.defaultStatus2();
        db.crdate = nowAsDateTime();
        db.cmptlevel = catalog.defaultCmptlevel();
        std::string seedText =
            name + "#" + std::to_string(db.crdate.days) + "." + std::to_string(db.crdate.ticks);
        db.contentSeed = contentSeedFor(seedText.data(), seedText.size());
        db.familyId = db.contentSeed ^ 0x5EEDF00Dull;
        return db;
    }
};

Engine::Engine(EngineConfig config) : state_(std::make_unique<State>(std::move(config))) {
    std::filesystem::create_directories(state_->config.stateDir);
    std::filesystem::create_directories(state_->dataDir);
    state_->catalog.load();
}

Engine::~Engine() = default;

ServerVersion Engine::version() const {
    return state_->config.version;
}

void Engine::executeBatch(Session& session, std::string_view utf8Text, ReplySink& sink) {
    State& st = *state_;
    {
        std::lock_guard lock(st.mutex);
        st.sessionDb[session.spid] = session.database;
    }
    ParsedBatch batch = parseBatch(utf8Text);
    if (batch.failure) {
        const ParseFailure& f = *batch.failure;
        Message m;
        switch (f.kind) {
        case ParseFailure::Syntax:
            m = msg::incorrectSyntax(f.token);
            break;
        case ParseFailure::UnclosedQuote:
            m = msg::unclosedQuote(f.token);
            break;
        case ParseFailure::UnclosedComment:
            m = msg::missingEndComment();
            break;
        case ParseFailure::EmptyName:
            m = msg::emptyName(st.v());
            break;
        case ParseFailure::NameTooLong:
            m = msg::identifierTooLong(f.token);
            break;
        case ParseFailure::UnknownSetOption:
            m = msg::unknownSetOption(f.token);
            break;
        case ParseFailure::BadDbcc:
            m = msg::badDbcc();
            break;
        }
        m.line = batch.failureLine;
        if (f.kind == ParseFailure::UnclosedQuote) {
            Message near = msg::incorrectSyntax(f.token);
            near.line = batch.failureLine;
            fail(sink, {m, near});
        } else {
            fail(sink, {m});
        }
        return;
    }
    for (size_t i = 0; i < batch.statements.size(); ++i) {
        if (sink.cancelled())
            return;
        Outcome o = Outcome::Done;
        StatementLineSink lined(sink, batch.lines[i]);
        try {
            o = st.run(session, batch.statements[i], lined);
        } catch (const std::exception& e) {
            // A failure of the emulator itself still ends the statement as an error the client can read.
            fail(lined, {Message{50000, 1, 16, e.what(), "", 1}});
        }
        if (o == Outcome::Cancelled)
            return;
    }
}

Outcome Engine::State::run(Session& s, const Statement& statement, ReplySink& sink) {
    return std::visit(
        [&](const auto& stmt) -> Outcome {
            using T = std::decay_t<decltype(stmt)>;
            if constexpr (std::is_same_v<T, BackupDatabaseStmt>) {
                return backup(s, stmt, sink);
            } else if constexpr (std::is_same_v<T, RestoreDatabaseStmt>) {
                return restore(s, stmt, sink);
            } else {
                BufferedReply reply;
                {
                    std::unique_lock lock(mutex);
                    if constexpr (std::is_same_v<T, SelectSysdatabasesStmt>)
                        selectSysdatabases(stmt, reply);
                    if constexpr (std::is_same_v<T, SelectConstantsStmt>)
                        selectConstants(s, stmt, reply);
                    if constexpr (std::is_same_v<T, UseStmt>)
                        use(s, stmt, reply);
                    if constexpr (std::is_same_v<T, TransactionStmt>)
                        transaction(s, stmt, reply);
                    if constexpr (std::is_same_v<T, SetStmt>)
                        reply.done(DoneKind::Done, 0, 0, 0);
                    if constexpr (std::is_same_v<T, CreateDatabaseStmt>)
                        createDatabase(s, stmt, reply);
                    if constexpr (std::is_same_v<T, DropDatabaseStmt>)
                        dropDatabase(s, stmt, reply);
                    if constexpr (std::is_same_v<T, ExecStmt>)
                        exec(s, stmt, reply);
                    if constexpr (std::is_same_v<T, ShrinkDatabaseStmt>)
                        shrink(s, stmt, reply);
                    if constexpr (std::is_same_v<T, RestoreFilelistStmt>) {
                        // Reading a backup's header needs no lock.
                        lock.unlock();
                        restoreFilelist(stmt, reply);
                    }
                }
                reply.replay(sink);
                return Outcome::Done;
            }
        },
        statement);
}

// ---- SELECT --------------------------------------------------------------------------------

void Engine::State::selectSysdatabases(const SelectSysdatabasesStmt& st, ReplySink& sink) {
    const std::vector<ColumnDef> all = {col("name", SqlType::NVarChar, 256),
                                        col("dbid", SqlType::SmallInt),
                                        col("sid", SqlType::VarBinary, 85, true),
                                        col("mode", SqlType::SmallInt),
                                        col("status", SqlType::Int),
                                        col("status2", SqlType::Int),
                                        col("crdate", SqlType::DateTime),
                                        col("reserved", SqlType::DateTime),
                                        col("category", SqlType::Int),
                                        col("cmptlevel", SqlType::TinyInt),
                                        col("filename", SqlType::NVarChar, 520, true),
                                        col("version", SqlType::SmallInt, 0, true)};
    std::vector<size_t> pick;
    if (st.columns.empty()) {
        for (size_t i = 0; i < all.size(); ++i)
            pick.push_back(i);
    } else {
        for (const auto& c : st.columns) {
            size_t i = 0;
            while (i < all.size() && !sameName(all[i].name, c))
                ++i;
            if (i == all.size()) {
                fail(sink, {Message{207, 1, 16, "Invalid column name '" + c + "'.", "", 1}});
                return;
            }
            pick.push_back(i);
        }
    }
    std::vector<ColumnDef> cols;
    for (size_t i : pick)
        cols.push_back(all[i]);
    sink.columns(cols);
    uint64_t count = 0;
    for (const auto& db : catalog.databases()) {
        if (st.whereName && !sameName(db.name, *st.whereName))
            continue;
        std::string filename;
        for (const auto& f : db.files)
            if (f.type == 'D') {
                filename = f.physicalName;
                break;
            }
        std::vector<Value> full = {db.name,
                                   int64_t{db.dbid},
                                   std::vector<uint8_t>{0x01},
                                   int64_t{0},
                                   int64_t{db.status},
                                   int64_t{db.status2},
                                   db.crdate,
                                   DateTimeValue{0, 0},
                                   int64_t{0},
                                   int64_t{db.cmptlevel},
                                   filename,
                                   int64_t{databaseVersionNumber(config.version)}};
        std::vector<Value> row;
        for (size_t i : pick)
            row.push_back(full[i]);
        sink.row(row);
        ++count;
    }
    sink.done(DoneKind::Done, kDoneCount, kCmdSelect, count);
}

void Engine::State::selectConstants(Session& s, const SelectConstantsStmt& st, ReplySink& sink) {
    std::vector<ColumnDef> cols;
    std::vector<Value> row;
    for (const auto& item : st.items) {
        switch (item.kind) {
        case SelectItem::Version:
            cols.push_back(col(item.alias, SqlType::NVarChar, 600, true));
            row.push_back(versionText(config.version));
            break;
        case SelectItem::Spid:
            cols.push_back(col(item.alias, SqlType::SmallInt, 0, true));
            row.push_back(int64_t{s.spid});
            break;
        case SelectItem::ServerName:
            // The name the wire layer gives as the server of every message.
            cols.push_back(col(item.alias, SqlType::NVarChar, 256, true));
            row.push_back(std::string("VELKORA-EMU"));
            break;
        case SelectItem::TranCount:
            cols.push_back(col(item.alias, SqlType::Int, 0, true));
            row.push_back(int64_t{s.tranCount});
            break;
        case SelectItem::Language:
            cols.push_back(col(item.alias, SqlType::NVarChar, 256, true));
            row.push_back(std::string("us_english"));
            break;
        case SelectItem::Integer:
            cols.push_back(col(item.alias, SqlType::Int));
            row.push_back(item.integer);
            break;
        case SelectItem::Text: {
            bool ascii = true;
            for (unsigned char c : item.text)
                ascii = ascii && c < 0x80;
            size_t len = item.text.empty() ? 1 : item.text.size();
            if (item.unicode || !ascii)
                cols.push_back(col(item.alias, SqlType::NVarChar,
                                   static_cast<uint16_t>(std::min<size_t>(8000, 2 * len))));
            else
                cols.push_back(
                    col(item.alias, SqlType::Char, static_cast<uint16_t>(std::min<size_t>(8000, len))));
            row.push_back(item.text.substr(0, 4000));
            break;
        }
        }
    }
    sink.columns(cols);
    sink.row(row);
    sink.done(DoneKind::Done, kDoneCount, kCmdSelect, 1);
}

// ---- USE and transactions ------------------------------------------------------------------

void Engine::State::use(Session& s, const UseStmt& st, ReplySink& sink) {
    const CatalogDatabase* db = catalog.find(st.name);
    if (!db)
        return fail(sink, {msg::databaseNotFoundForUse(config.version, st.name)});
    std::string old = s.database;
    s.database = db->name;
    sessionDb[s.spid] = db->name;
    sink.databaseChanged(db->name, old);
    sink.message(msg::databaseContextChanged(db->name));
    sink.done(DoneKind::Done, 0, 0, 0);
}

void Engine::State::transaction(Session& s, const TransactionStmt& st, ReplySink& sink) {
    // Only the outermost BEGIN and the COMMIT that closes it change the client's transaction;
    // ROLLBACK always ends the whole of it.
    int& count = s.tranCount;
    if (st.kind == TransactionStmt::Begin) {
        if (++count == 1)
            sink.transactionChanged(TransactionChange::Began);
    } else if (count == 0) {
        if (st.onlyWhenOpen)
            return sink.done(DoneKind::Done, 0, 0, 0);
        return fail(sink, {msg::noTransaction(st.kind == TransactionStmt::Rollback)});
    } else if (st.kind == TransactionStmt::Commit) {
        if (--count == 0)
            sink.transactionChanged(TransactionChange::Committed);
    } else {
        count = 0;
        sink.transactionChanged(TransactionChange::RolledBack);
    }
    sink.done(DoneKind::Done, 0, 0, 0);
}

// ---- CREATE DATABASE -----------------------------------------------------------------------

void Engine::State::createDatabase(Session& s, const CreateDatabaseStmt& st, ReplySink& sink) {
    if (s.inUserTransaction())
        return fail(sink, {msg::notAllowedInTransaction("CREATE DATABASE")});
    if (!canCreate(s))
        return fail(sink, {msg::permissionDenied("CREATE DATABASE", "master")});
    if (catalog.find(st.name) || busy.count(nameKey(st.name)))
        return fail(sink, {msg::databaseExists(config.version, st.name)});

    CatalogDatabase db = makeDatabase(st.name);
    const uint64_t defaultSize = uint64_t{1} << 20;
    auto addFile = [&](const FileSpec& spec, char type) {
        CatalogFile f;
        f.type = type;
        f.logicalName = spec.hasLogicalName ? spec.logicalName : (type == 'D' ? st.name : st.name + "_log");
        f.physicalName = spec.fileName;
        f.fileGroup = type == 'D' ? "PRIMARY" : "";
        f.sizeBytes = f.minSizeBytes = spec.sizeBytes.value_or(defaultSize);
        f.maxSizeBytes = spec.maxSizeBytes.value_or(0);
        f.growth = spec.growth;
        f.growthPercent = spec.growthPercent;
        db.files.push_back(std::move(f));
    };
    for (const auto& spec : st.dataFiles)
        addFile(spec, 'D');
    if (st.dataFiles.empty()) {
        FileSpec spec;
        spec.logicalName = st.name;
        spec.hasLogicalName = true;
        spec.fileName = (dataDir / (fileNameFor(st.name) + ".mdf")).string();
        addFile(spec, 'D');
    }
    for (const auto& spec : st.logFiles)
        addFile(spec, 'L');
    if (st.logFiles.empty()) {
        // The log goes beside the primary data file, as SQL Server places it.
        FileSpec spec;
        spec.logicalName = st.name + "_log";
        spec.hasLogicalName = true;
        std::filesystem::path primary(db.files.front().physicalName);
        spec.fileName = (primary.has_parent_path() ? primary.parent_path() : dataDir).string() + "/" +
                        fileNameFor(st.name) + "_log.LDF";
        addFile(spec, 'L');
    }
    for (size_t i = 0; i < db.files.size(); ++i) {
        const CatalogFile& f = db.files[i];
        if (f.logicalName.empty())
            return fail(sink, {msg::emptyName(config.version)});
        for (size_t j = 0; j < i; ++j)
            if (sameName(db.files[j].logicalName, f.logicalName))
                return fail(sink, {msg::fileNameInUse(f.logicalName), msg::createFailed(config.version)});
        if (f.sizeBytes < 512 * 1024)
            return fail(
                sink, {Message{5174, 1, 16, "Each file size must be greater than or equal to 512 KB.", "", 1},
                       msg::createFailed(config.version)});
    }
    auto osFailure = [&](const std::string& path, msg::OsError e) {
        if (config.version == ServerVersion::V2000)
            fail(sink, {msg::createFileError(path, e), msg::createFailed(config.version)});
        else
            fail(sink, {msg::directoryLookup(path, e), msg::createFailed(config.version)});
    };
    for (size_t i = 0; i < db.files.size(); ++i) {
        const std::string& path = db.files[i].physicalName;
        if (auto e = checkCreatable(path))
            return osFailure(path, *e);
        bool duplicate = false;
        for (size_t j = 0; j < i; ++j)
            duplicate = duplicate || sameName(db.files[j].physicalName, path);
        if (duplicate || fileExists(path) || catalog.ownerOfPath(path))
            return fail(sink, {msg::fileExists(config.version, path), msg::createFailed(config.version)});
    }
    std::vector<std::string> created;
    auto undo = [&] {
        for (const auto& p : created)
            ::unlink(p.c_str());
    };
    for (const auto& f : db.files) {
        if (auto e = createSparseFile(f.physicalName, f.sizeBytes)) {
            undo();
            if (*e == msg::OsError::DiskFull)
                return fail(sink, {msg::writeFailed(f.physicalName, *e), msg::createFailed(config.version)});
            return osFailure(f.physicalName, *e);
        }
        created.push_back(f.physicalName);
    }
    std::string name = db.name;
    catalog.add(db);
    try {
        catalog.save();
    } catch (...) {
        catalog.remove(name);
        undo();
        throw;
    }
    if (config.version == ServerVersion::V2000)
        for (const auto& f : db.files)
            sink.message(
                msg::allocating(static_cast<double>(f.sizeBytes) / (1024.0 * 1024.0), f.logicalName));
    sink.done(DoneKind::Done, 0, 0, 0);
}

// ---- DROP DATABASE -------------------------------------------------------------------------

void Engine::State::dropDatabase(Session& s, const DropDatabaseStmt& st, ReplySink& sink) {
    if (s.inUserTransaction())
        return fail(sink, {msg::notAllowedInTransaction("DROP DATABASE")});
    bool failed = false;
    for (const auto& name : st.names) {
        if (!canCreate(s)) {
            sink.message(config.version == ServerVersion::V2000 ? msg::permissionDenied("DROP DATABASE", name)
                                                                : msg::dropNotFound(config.version, name));
            failed = true;
            continue;
        }
        CatalogDatabase* db = catalog.find(name);
        if (!db) {
            sink.message(msg::dropNotFound(config.version, name));
            failed = true;
            continue;
        }
        if (db->system) {
            sink.message(msg::dropSystemDatabase(db->name));
            failed = true;
            continue;
        }
        if (inUse(db->name, s.spid)) {
            sink.message(msg::dropInUse(config.version, db->name));
            failed = true;
            continue;
        }
        CatalogDatabase removed = *db;
        catalog.remove(removed.name);
        try {
            catalog.save();
        } catch (...) {
            catalog.add(removed); // the files are still there: keep the database
            throw;
        }
        for (const auto& f : removed.files) {
            ::unlink(f.physicalName.c_str());
            if (config.version == ServerVersion::V2000)
                sink.message(msg::deletingFile(f.physicalName));
        }
        if (sameName(s.database, removed.name)) {
            std::string old = s.database;
            s.database = "master";
            sessionDb[s.spid] = "master";
            sink.databaseChanged("master", old);
        }
    }
    sink.done(DoneKind::Done, failed ? kDoneError : 0, 0, 0);
}

// ---- EXEC sp_dboption ----------------------------------------------------------------------

void Engine::State::exec(Session& s, const ExecStmt& st, ReplySink& sink) {
    if (equalsIgnoreCase(st.procedure, "sp_dboption") && config.version != ServerVersion::V2012)
        return dboption(s, st, sink);
    fail(sink, {msg::procedureNotFound(st.procedure)});
}

namespace {

struct DbOption {
    const char* name;
    int32_t bit;
};
const DbOption kDbOptions[] = {{"autoclose", 1},
                               {"select into/bulkcopy", 4},
                               {"trunc. log on chkpt.", 8},
                               {"torn page detection", 16},
                               {"offline", 512},
                               {"read only", 1024},
                               {"dbo use only", 2048},
                               {"single user", 4096},
                               {"autoshrink", 4194304}};

std::string lowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The option named by text: its exact name, or a part of exactly one name.
const DbOption* findDbOption(const std::string& text) {
    std::string t = lowerAscii(text);
    for (const auto& o : kDbOptions)
        if (t == o.name)
            return &o;
    const DbOption* found = nullptr;
    for (const auto& o : kDbOptions)
        if (!t.empty() && std::string(o.name).find(t) != std::string::npos) {
            if (found)
                return nullptr;
            found = &o;
        }
    return found;
}

} // namespace

void Engine::State::dboption(Session& s, const ExecStmt& st, ReplySink& sink) {
    auto procFail = [&](const Message& m) {
        sink.message(m);
        sink.returnStatus(1);
        sink.done(DoneKind::DoneProc, kDoneError, kCmdExecute, 0);
    };
    std::optional<std::string> dbName, optName, optValue;
    size_t position = 0;
    for (const auto& a : st.args) {
        std::optional<std::string> v;
        if (!a.isNull)
            v = a.value;
        std::string n = lowerAscii(a.name);
        if (n == "@dbname" || (n.empty() && position == 0)) {
            dbName = v;
        } else if (n == "@optname" || (n.empty() && position == 1)) {
            optName = v;
        } else if (n == "@optvalue" || (n.empty() && position == 2)) {
            optValue = v;
        } else {
            return procFail(msg::dboptionUsage());
        }
        if (n.empty())
            ++position;
    }
    if (!dbName) {
        // No database: the list of settable options.
        sink.columns({col("Settable database options:", SqlType::NVarChar, 70)});
        for (const auto& o : kDbOptions)
            sink.row({std::string(o.name)});
        sink.done(DoneKind::DoneInProc, kDoneCount, kCmdSelect, std::size(kDbOptions));
        sink.returnStatus(0);
        sink.done(DoneKind::DoneProc, 0, kCmdExecute, 0);
        return;
    }
    // Listing options is harmless; setting one changes master, which SQL Server refuses in a transaction.
    if (optValue && s.inUserTransaction())
        return procFail(msg::procedureInTransaction("sp_dboption"));
    CatalogDatabase* db = catalog.find(*dbName);
    if (!db)
        return procFail(msg::dboptionNoDatabase(*dbName));
    if (!optValue) {
        // A database, with or without an option: the options that are set.
        const DbOption* only = optName ? findDbOption(*optName) : nullptr;
        if (optName && !only)
            return procFail(msg::dboptionNoOption(*optName));
        if (only) {
            sink.columns({col("OptionName", SqlType::NVarChar, 70), col("CurrentSetting", SqlType::Char, 3)});
            sink.row({std::string(only->name), std::string((db->status & only->bit) ? "ON" : "OFF")});
            sink.done(DoneKind::DoneInProc, kDoneCount, kCmdSelect, 1);
        } else {
            sink.columns({col("The following options are set:", SqlType::NVarChar, 70)});
            uint64_t n = 0;
            for (const auto& o : kDbOptions)
                if (db->status & o.bit) {
                    sink.row({std::string(o.name)});
                    ++n;
                }
            sink.done(DoneKind::DoneInProc, kDoneCount, kCmdSelect, n);
        }
        sink.returnStatus(0);
        sink.done(DoneKind::DoneProc, 0, kCmdExecute, 0);
        return;
    }
    if (s.role == Role::Public)
        return procFail(msg::dboptionNoPermission());
    const DbOption* option = optName ? findDbOption(*optName) : nullptr;
    if (!option)
        return procFail(msg::dboptionNoOption(optName.value_or("")));
    std::string value = lowerAscii(*optValue);
    bool on;
    if (value == "true" || value == "on") {
        on = true;
    } else if (value == "false" || value == "off") {
        on = false;
    } else {
        return procFail(msg::dboptionUsage());
    }
    int32_t before = db->status;
    db->status = on ? (db->status | option->bit) : (db->status & ~option->bit);
    if (!db->system) {
        try {
            catalog.save();
        } catch (...) {
            db->status = before;
            throw;
        }
    }
    sink.returnStatus(0);
    sink.done(DoneKind::DoneProc, 0, kCmdExecute, 0);
}

// ---- DBCC SHRINKDATABASE -------------------------------------------------------------------

void Engine::State::shrink(Session& s, const ShrinkDatabaseStmt& st, ReplySink& sink) {
    const CatalogDatabase* db = nullptr;
    if (st.id) {
        db = *st.id == 0 ? catalog.find(s.database) : catalog.findById(*st.id);
        if (!db)
            return fail(sink, {msg::dbccNoDatabaseId(*st.id)});
    } else {
        db = catalog.find(st.name);
        if (!db)
            return fail(sink, {msg::dbccNoDatabase(config.version, st.name)});
    }
    if (s.role == Role::Public)
        return fail(sink, {msg::dbccPermission(s.login, "SHRINKDATABASE")});
    SqlType fileIdType = config.version == ServerVersion::V2000 ? SqlType::SmallInt : SqlType::Int;
    sink.columns({col("DbId", SqlType::SmallInt), col("FileId", fileIdType), col("CurrentSize", SqlType::Int),
                  col("MinimumSize", SqlType::Int), col("UsedPages", SqlType::Int),
                  col("EstimatedPages", SqlType::Int)});
    int64_t fileId = 1;
    for (const auto& f : db->files) {
        int64_t current = static_cast<int64_t>(f.sizeBytes / kPageSize);
        int64_t minimum = static_cast<int64_t>(f.minSizeBytes / kPageSize);
        // Data files are mostly used; a log holds little once it has been truncated.
        int64_t used = f.type == 'D' ? current * 82 / 100 : std::max<int64_t>(1, current / 16);
        sink.row({int64_t{db->dbid}, fileId++, current, minimum, used, used});
    }
    sink.message(msg::dbccCompleted());
    sink.done(DoneKind::Done, kDoneCount, kCmdSelect, db->files.size());
}

// ---- RESTORE FILELISTONLY ------------------------------------------------------------------

void Engine::State::restoreFilelist(const RestoreFilelistStmt& st, ReplySink& sink) {
    const std::string stmt = "RESTORE FILELIST";
    BackupListing listing = listBackupSets(st.disk);
    if (listing.error == BackupOpenError::OsFailure)
        return fail(
            sink, {msg::cannotOpenDevice(config.version, st.disk, listing.osError), msg::terminating(stmt)});
    if (listing.error == BackupOpenError::NotABackup)
        return fail(sink, {msg::badMediaFamily(st.disk), msg::terminating(stmt)});
    if (st.fileNumber < 1 || static_cast<size_t>(st.fileNumber) > listing.sets.size())
        return fail(sink, {msg::noSuchBackupSet(st.disk, st.fileNumber), msg::terminating(stmt)});
    const BackupSetHeader& set = listing.sets[static_cast<size_t>(st.fileNumber - 1)];

    std::vector<ColumnDef> cols = {col("LogicalName", SqlType::NVarChar, 256),
                                   col("PhysicalName", SqlType::NVarChar, 520),
                                   col("Type", SqlType::Char, 1),
                                   col("FileGroupName", SqlType::NVarChar, 256, true),
                                   numericCol("Size", 20),
                                   numericCol("MaxSize", 20)};
    const bool longList = config.version != ServerVersion::V2000;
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
        if (config.version == ServerVersion::V2012)
            cols.push_back(col("TDEThumbprint", SqlType::VarBinary, 32, true));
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
            row.push_back(static_cast<int64_t>(fileId));
            row.push_back(numeric(0));
            row.push_back(Value{});
            row.push_back(guidFrom(set.familyId, fileId));
            row.push_back(Value{});
            row.push_back(Value{});
            row.push_back(static_cast<int64_t>(f.pageCount * kPageSize));
            row.push_back(int64_t{512});
            row.push_back(int64_t{f.type == 'D' ? 1 : 0});
            row.push_back(Value{});
            row.push_back(numeric(0));
            row.push_back(GuidValue{});
            row.push_back(int64_t{0});
            row.push_back(int64_t{1});
            if (config.version == ServerVersion::V2012)
                row.push_back(Value{});
        }
        sink.row(row);
        ++fileId;
    }
    sink.done(DoneKind::Done, kDoneCount, kCmdSelect, set.files.size());
}

// ---- BACKUP DATABASE -----------------------------------------------------------------------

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

Outcome Engine::State::backup(Session& s, const BackupDatabaseStmt& st, ReplySink& sink) {
    const std::string stmt = "BACKUP DATABASE";
    if (s.inUserTransaction()) {
        fail(sink, {msg::backupInTransaction(), msg::terminating(stmt)});
        return Outcome::Done;
    }
    auto start = std::chrono::steady_clock::now();
    CatalogDatabase db;
    std::unique_ptr<BusyMark> mark;
    {
        std::lock_guard lock(mutex);
        const CatalogDatabase* found = catalog.find(st.name);
        if (!found) {
            fail(sink, {msg::databaseNotFoundForUse(config.version, st.name), msg::terminating(stmt)});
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
        db = *found;
        mark = std::make_unique<BusyMark>(mutex, busy, nameKey(db.name));
    }

    BackupSetHeader header;
    header.databaseName = db.name;
    header.setName = st.setName;
    header.description = st.description;
    header.serverVersion = static_cast<uint32_t>(databaseVersionNumber(config.version));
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
        std::lock_guard lock(mutex);
        if (catalog.ownerOfPath(st.disk)) {
            fail(sink, {msg::cannotOpenDevice(config.version, st.disk, msg::OsError::SharingViolation),
                        msg::terminating(stmt)});
            return Outcome::Done;
        }
    }
    // Appending to a file that holds no backup would destroy it; only INIT may overwrite it.
    if (!st.init && fileExists(st.disk) && listBackupSets(st.disk).error == BackupOpenError::NotABackup) {
        fail(sink, {msg::badMediaFamily(st.disk), msg::terminating(stmt)});
        return Outcome::Done;
    }
    BackupWriter writer;
    if (auto e = writer.open(st.disk, !st.init)) {
        fail(sink, {msg::cannotOpenDevice(config.version, st.disk, *e), msg::terminating(stmt)});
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
            if (diskFull.load() && done + n > total / 2) {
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
            if (!progress.pagesDone(done, n, sink, [&] { return progressPause(sink); })) {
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

// ---- RESTORE DATABASE ----------------------------------------------------------------------

namespace {

// A restored file is written beside its target and put in place only when the whole restore succeeded.
struct RestoredFile {
    std::string target;
    std::string temp;
    int fd = -1;
    ~RestoredFile() {
        if (fd >= 0)
            ::close(fd);
        if (!temp.empty())
            ::unlink(temp.c_str());
    }
};

} // namespace

Outcome Engine::State::restore(Session& s, const RestoreDatabaseStmt& st, ReplySink& sink) {
    const std::string stmt = "RESTORE DATABASE";
    if (s.inUserTransaction()) {
        fail(sink, {msg::backupInTransaction(), msg::terminating(stmt)});
        return Outcome::Done;
    }
    auto start = std::chrono::steady_clock::now();
    BackupListing listing = listBackupSets(st.disk);
    if (listing.error == BackupOpenError::OsFailure) {
        fail(sink, {msg::cannotOpenDevice(config.version, st.disk, listing.osError), msg::terminating(stmt)});
        return Outcome::Done;
    }
    if (listing.error == BackupOpenError::NotABackup) {
        fail(sink, {msg::badMediaFamily(st.disk), msg::terminating(stmt)});
        return Outcome::Done;
    }
    if (st.fileNumber < 1 || static_cast<size_t>(st.fileNumber) > listing.sets.size()) {
        fail(sink, {msg::noSuchBackupSet(st.disk, st.fileNumber), msg::terminating(stmt)});
        return Outcome::Done;
    }
    const BackupSetHeader set = listing.sets[static_cast<size_t>(st.fileNumber - 1)];
    const bool v2000 = config.version == ServerVersion::V2000;

    std::vector<std::string> targets;
    std::unique_ptr<BusyMark> mark;
    {
        std::lock_guard lock(mutex);
        const CatalogDatabase* existing = catalog.find(st.name);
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
        if ((existing && inUse(existing->name, s.spid)) || (!existing && busy.count(nameKey(st.name)))) {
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
                    fail(sink, {first, msg::cannotRestoreFileTo(config.version, logical, target),
                                msg::terminating(stmt)});
                else
                    fail(sink, {first, msg::cannotRestoreFileTo(config.version, logical, target),
                                msg::restorePlanningProblems(), msg::terminating(stmt)});
            };
            if (auto e = checkCreatable(target)) {
                refuse(v2000 ? msg::deviceActivation(target) : msg::directoryLookup(target, *e));
                return Outcome::Done;
            }
            const CatalogDatabase* owner = catalog.ownerOfPath(target);
            if (owner && !(existing && owner->dbid == existing->dbid)) {
                refuse(msg::fileUsedByDatabase(target, owner->name));
                return Outcome::Done;
            }
            for (size_t j = 0; j < i; ++j)
                if (sameName(targets[j], target)) {
                    refuse(msg::fileUsedByDatabase(target, dbName));
                    return Outcome::Done;
                }
            if (!owner && !st.replace && fileExists(target)) {
                if (v2000)
                    fail(sink, {msg::restoreOverExisting(logical, target), msg::terminating(stmt)});
                else
                    fail(sink, {msg::restoreOverExisting(logical, target), msg::restorePlanningProblems(),
                                msg::terminating(stmt)});
                return Outcome::Done;
            }
        }
        mark = std::make_unique<BusyMark>(mutex, busy, nameKey(st.name));
    }

    // Stream every file's pages out of the backup into its temporary file.
    std::vector<std::unique_ptr<RestoredFile>> files;
    BackupReader reader;
    if (!reader.open(st.disk, set)) {
        fail(sink, {msg::cannotOpenDevice(config.version, st.disk, osErrorFromErrno(errno)),
                    msg::terminating(stmt)});
        return Outcome::Done;
    }
    const uint64_t total = set.totalPages();
    Progress progress(total, st.stats);
    bool cancelled = false;
    std::vector<uint8_t> chunk(kChunkPages * kPageSize);
    uint64_t done = 0;
    static std::atomic<uint64_t> tempCounter{0};
    for (size_t i = 0; i < set.files.size() && !cancelled; ++i) {
        const BackupFileEntry& f = set.files[i];
        auto rf = std::make_unique<RestoredFile>();
        rf->target = targets[i];
        rf->temp = targets[i] + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(tempCounter++);
        rf->fd = ::open(rf->temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (rf->fd < 0) {
            msg::OsError e = errno == ENOENT ? msg::OsError::PathNotFound : osErrorFromErrno(errno);
            rf->temp.clear();
            if (v2000)
                fail(sink, {msg::deviceActivation(targets[i]),
                            msg::cannotRestoreFileTo(config.version, f.logicalName, targets[i]),
                            msg::terminating(stmt)});
            else
                fail(sink, {msg::directoryLookup(targets[i], e),
                            msg::cannotRestoreFileTo(config.version, f.logicalName, targets[i]),
                            msg::terminating(stmt)});
            return Outcome::Done;
        }
        for (uint64_t page = 0; page < f.pageCount;) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(kChunkPages, f.pageCount - page));
            if (!reader.read(chunk.data(), n * kPageSize)) {
                fail(sink, {msg::damagedBackupSet(), msg::terminating(stmt)});
                return Outcome::Done;
            }
            size_t off = 0;
            while (off < n * kPageSize) {
                ssize_t w = ::write(rf->fd, chunk.data() + off, n * kPageSize - off);
                if (w <= 0) {
                    fail(sink,
                         {msg::writeFailed(targets[i], osErrorFromErrno(errno)), msg::terminating(stmt)});
                    return Outcome::Done;
                }
                off += static_cast<size_t>(w);
            }
            page += n;
            done += n;
            if (!progress.pagesDone(done, n, sink, [&] { return progressPause(sink); })) {
                cancelled = true;
                break;
            }
        }
        if (cancelled)
            break;
        // The rest of the file is free space: sparse, as a new file would be.
        if (::ftruncate(rf->fd, static_cast<off_t>(std::max(f.sizeBytes, f.pageCount * kPageSize))) != 0 ||
            ::fsync(rf->fd) != 0) {
            fail(sink, {msg::writeFailed(targets[i], osErrorFromErrno(errno)), msg::terminating(stmt)});
            return Outcome::Done;
        }
        ::close(rf->fd);
        rf->fd = -1;
        files.push_back(std::move(rf));
    }
    if (cancelled)
        return Outcome::Cancelled;
    if (!reader.verifyEnd()) {
        fail(sink, {msg::damagedBackupSet(), msg::terminating(stmt)});
        return Outcome::Done;
    }

    {
        std::lock_guard lock(mutex);
        // The new files go in place first; the replaced database goes only once they all are.
        for (auto& rf : files) {
            if (std::rename(rf->temp.c_str(), rf->target.c_str()) != 0) {
                fail(sink, {msg::writeFailed(rf->target, osErrorFromErrno(errno)), msg::terminating(stmt)});
                return Outcome::Done;
            }
            rf->temp.clear();
        }
        CatalogDatabase db;
        const CatalogDatabase* now = catalog.find(st.name);
        if (now) {
            db.dbid = now->dbid;
            db.name = now->name;
            // Files of the replaced database that the restored one no longer uses go away.
            for (const auto& old : now->files) {
                bool kept = false;
                for (const auto& t : targets)
                    kept = kept || sameName(t, old.physicalName);
                if (!kept)
                    ::unlink(old.physicalName.c_str());
            }
            catalog.remove(now->name);
        } else {
            db.dbid = catalog.nextDbid();
            db.name = st.name;
        }
        db.status = static_cast<int32_t>(set.status);
        db.status2 = catalog.defaultStatus2();
        db.crdate = nowAsDateTime();
        db.cmptlevel = std::min<int>(static_cast<int>(set.cmptlevel), catalog.defaultCmptlevel());
        if (db.cmptlevel < 80)
            db.cmptlevel = catalog.defaultCmptlevel();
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
        catalog.add(std::move(db));
        catalog.save();
    }
    for (const auto& f : set.files)
        sink.message(msg::processedPages(f.pageCount, st.name, f.logicalName, st.fileNumber));
    sink.message(msg::successfullyProcessed(stmt, total, secondsSince(start)));
    sink.done(DoneKind::Done, 0, 0, 0);
    return Outcome::Done;
}

// ---- Setup and faults ----------------------------------------------------------------------

void Engine::ensureDatabase(const std::string& name, int sizeMb) {
    State& st = *state_;
    std::lock_guard lock(st.mutex);
    if (st.catalog.find(name))
        return;
    if (name.empty() || name.size() > 128)
        throw std::invalid_argument("A database name needs 1 to 128 characters.");
    CatalogDatabase db = st.makeDatabase(name);
    uint64_t size = static_cast<uint64_t>(sizeMb > 0 ? sizeMb : 1) << 20;
    // Two names may map to one file name; a file another database owns gets a distinct one.
    std::string base = fileNameFor(name);
    if (st.catalog.ownerOfPath((st.dataDir / (base + ".mdf")).string()) ||
        st.catalog.ownerOfPath((st.dataDir / (base + "_log.ldf")).string()))
        base += "_" + std::to_string(db.dbid);
    CatalogFile data;
    data.logicalName = name;
    data.physicalName = (st.dataDir / (base + ".mdf")).string();
    data.type = 'D';
    data.fileGroup = "PRIMARY";
    data.sizeBytes = data.minSizeBytes = size;
    CatalogFile log;
    log.logicalName = name + "_log";
    log.physicalName = (st.dataDir / (base + "_log.ldf")).string();
    log.type = 'L';
    log.sizeBytes = log.minSizeBytes = std::max<uint64_t>(uint64_t{1} << 20, size / 4);
    for (const CatalogFile* f : {&data, &log}) {
        ::unlink(f->physicalName.c_str()); // a leftover of a database the catalogue no longer knows
        if (createSparseFile(f->physicalName, f->sizeBytes))
            throw std::runtime_error("Cannot create the database file " + f->physicalName + ".");
    }
    db.files = {data, log};
    st.catalog.add(std::move(db));
    st.catalog.save();
}

bool Engine::hasDatabase(const std::string& name) const {
    std::lock_guard lock(state_->mutex);
    return state_->catalog.find(name) != nullptr;
}

std::vector<std::string> Engine::databaseNames() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> names;
    for (const auto& db : state_->catalog.databases())
        names.push_back(db.name);
    return names;
}

void Engine::setDatabaseInUse(const std::string& name, bool inUse) {
    std::lock_guard lock(state_->mutex);
    if (inUse)
        state_->faultInUse.insert(nameKey(name));
    else
        state_->faultInUse.erase(nameKey(name));
}

void Engine::setBackupDiskFull(bool full) {
    state_->diskFull = full;
}

void Engine::setProgressDelay(std::chrono::milliseconds perStep) {
    state_->delayMs = perStep.count();
}

void Engine::beginSession(const Session& session) {
    std::lock_guard lock(state_->mutex);
    state_->sessionDb[session.spid] = session.database;
}

void Engine::endSession(const Session& session) {
    std::lock_guard lock(state_->mutex);
    state_->sessionDb.erase(session.spid);
}

bool parseBatchOnly(std::string_view utf8Text) noexcept {
    try {
        return !parseBatch(utf8Text).failure.has_value();
    } catch (...) {
        return false;
    }
}

} // namespace sqlemu
