#include "emulator/engine/CreateAndDrop.h"

#include "emulator/Messages.h"
#include "emulator/Product.h"
#include "emulator/engine/Files.h"

#include <unistd.h>

namespace sqlemu {

namespace {

class CreateAndDrop : public StatementFamily {
public:
    explicit CreateAndDrop(EngineState& state) : state_(state) {}
    std::optional<Outcome> run(Session& s, const Statement& statement, ReplySink& sink) override;

private:
    void createDatabase(Session& s, const CreateDatabaseStmt& st, ReplySink& sink);
    void dropDatabase(Session& s, const DropDatabaseStmt& st, ReplySink& sink);
    EngineState& state_;
};

std::optional<Outcome> CreateAndDrop::run(Session& s, const Statement& statement, ReplySink& sink) {
    if (const auto* st = std::get_if<CreateDatabaseStmt>(&statement)) {
        state_.locked(sink, [&](ReplySink& reply) { createDatabase(s, *st, reply); });
        return Outcome::Done;
    }
    if (const auto* st = std::get_if<DropDatabaseStmt>(&statement)) {
        state_.locked(sink, [&](ReplySink& reply) { dropDatabase(s, *st, reply); });
        return Outcome::Done;
    }
    return std::nullopt;
}

void CreateAndDrop::createDatabase(Session& s, const CreateDatabaseStmt& st, ReplySink& sink) {
    if (s.inUserTransaction())
        return fail(sink, {msg::notAllowedInTransaction("CREATE DATABASE")});
    if (!canCreate(s))
        return fail(sink, {msg::permissionDenied("CREATE DATABASE", "master")});
    if (state_.catalog.find(st.name) || state_.busy.count(nameKey(st.name)))
        return fail(sink, {msg::databaseExists(state_.config.version, st.name)});

    CatalogDatabase db = state_.makeDatabase(st.name);
    // The primary file is a copy of model's to begin with; any other file without a size gets the
    // version's default.
    const uint64_t modelBytes = state_.catalog.modelDataBytes();
    const uint64_t defaultSize = product(state_.config.version).defaultFileBytes;
    auto addFile = [&](const FileSpec& spec, char type) {
        CatalogFile f;
        f.type = type;
        f.logicalName = spec.hasLogicalName ? spec.logicalName : (type == 'D' ? st.name : st.name + "_log");
        f.physicalName = spec.fileName;
        f.fileGroup = type == 'D' ? "PRIMARY" : "";
        const bool primary = type == 'D' && db.files.empty();
        f.sizeBytes = f.minSizeBytes = spec.sizeBytes.value_or(primary ? modelBytes : defaultSize);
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
        spec.fileName = (state_.dataDir / (fileNameFor(st.name) + ".mdf")).string();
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
        spec.fileName = (primary.has_parent_path() ? primary.parent_path() : state_.dataDir).string() + "/" +
                        fileNameFor(st.name) + "_log.LDF";
        addFile(spec, 'L');
    }
    for (size_t i = 0; i < db.files.size(); ++i) {
        const CatalogFile& f = db.files[i];
        if (f.logicalName.empty())
            return fail(sink, {msg::emptyName(state_.config.version)});
        for (size_t j = 0; j < i; ++j)
            if (sameName(db.files[j].logicalName, f.logicalName))
                return fail(sink,
                            {msg::fileNameInUse(f.logicalName), msg::createFailed(state_.config.version)});
        if (f.sizeBytes < 512 * 1024)
            return fail(
                sink, {Message{5174, 1, 16, "Each file size must be greater than or equal to 512 KB.", "", 1},
                       msg::createFailed(state_.config.version)});
    }
    // From 2005 on a folder that cannot be found fails the directory lookup; a file the server may
    // not create is CREATE FILE's error in every version.
    auto osFailure = [&](const std::string& path, msg::OsError e) {
        if (state_.config.version == ServerVersion::V2000 || e == msg::OsError::AccessDenied)
            fail(sink, {msg::createFileError(path, e), msg::createFailed(state_.config.version)});
        else
            fail(sink, {msg::directoryLookup(path, e), msg::createFailed(state_.config.version)});
    };
    for (size_t i = 0; i < db.files.size(); ++i) {
        const std::string& path = db.files[i].physicalName;
        if (auto e = state_.files.checkCreatable(path))
            return osFailure(path, *e);
        bool duplicate = false;
        for (size_t j = 0; j < i; ++j)
            duplicate = duplicate || sameName(db.files[j].physicalName, path);
        if (duplicate || state_.files.exists(path) || state_.catalog.ownerOfPath(path))
            return fail(sink, {msg::fileExists(state_.config.version, path),
                               msg::createFailed(state_.config.version)});
    }
    // The copy of model must fit into the primary file; the error names model's size rounded up to
    // whole megabytes.
    if (db.files.front().sizeBytes < modelBytes) {
        const uint64_t mb = (modelBytes + (uint64_t{1} << 20) - 1) >> 20;
        return fail(sink, {msg::primaryFileTooSmall(state_.config.version, mb)});
    }
    std::vector<std::string> created;
    auto undo = [&] {
        for (const auto& p : created)
            state_.files.remove(p);
    };
    for (const auto& f : db.files) {
        if (auto e = state_.files.createSparseFile(f.physicalName, f.sizeBytes)) {
            undo();
            if (*e == msg::OsError::DiskFull)
                return fail(sink,
                            {msg::writeFailed(f.physicalName, *e), msg::createFailed(state_.config.version)});
            return osFailure(f.physicalName, *e);
        }
        created.push_back(f.physicalName);
    }
    std::string name = db.name;
    state_.catalog.add(db);
    try {
        state_.catalog.save();
    } catch (...) {
        state_.catalog.remove(name);
        undo();
        throw;
    }
    if (state_.config.version == ServerVersion::V2000)
        for (const auto& f : db.files)
            sink.message(
                msg::allocating(static_cast<double>(f.sizeBytes) / (1024.0 * 1024.0), f.logicalName));
    sink.done(DoneKind::Done, 0, 0, 0);
}

void CreateAndDrop::dropDatabase(Session& s, const DropDatabaseStmt& st, ReplySink& sink) {
    if (s.inUserTransaction())
        return fail(sink, {msg::notAllowedInTransaction("DROP DATABASE")});
    bool failed = false;
    for (const auto& name : st.names) {
        if (!canCreate(s)) {
            sink.message(state_.config.version == ServerVersion::V2000
                             ? msg::permissionDenied("DROP DATABASE", name)
                             : msg::dropNotFound(state_.config.version, name));
            failed = true;
            continue;
        }
        CatalogDatabase* db = state_.catalog.find(name);
        if (!db) {
            sink.message(msg::dropNotFound(state_.config.version, name));
            failed = true;
            continue;
        }
        if (db->system) {
            sink.message(msg::dropSystemDatabase(db->name));
            failed = true;
            continue;
        }
        if (state_.inUse(db->name)) {
            sink.message(msg::dropInUse(state_.config.version, db->name));
            failed = true;
            continue;
        }
        CatalogDatabase removed = *db;
        state_.catalog.remove(removed.name);
        try {
            state_.catalog.save();
        } catch (...) {
            state_.catalog.add(removed); // the files are still there: keep the database
            throw;
        }
        for (const auto& f : removed.files) {
            state_.files.remove(f.physicalName);
            if (state_.config.version == ServerVersion::V2000)
                sink.message(msg::deletingFile(f.physicalName));
        }
        if (sameName(s.database, removed.name)) {
            std::string old = s.database;
            s.database = "master";
            state_.sessionDb[s.spid] = "master";
            sink.databaseChanged("master", old);
        }
    }
    sink.done(DoneKind::Done, failed ? kDoneError : 0, 0, 0);
}

} // namespace

std::unique_ptr<StatementFamily> createAndDropStatements(EngineState& state) {
    return std::make_unique<CreateAndDrop>(state);
}

} // namespace sqlemu
