#include "emulator/engine/CreateAndDrop.h"

#include "emulator/Messages.h"
#include "emulator/Product.h"
#include "emulator/engine/DatabaseFiles.h"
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
    const ServerVersion version = state_.config.version;
    // The primary file is a copy of model's to begin with; any other file without a size gets the
    // version's default.
    const uint64_t modelBytes = state_.catalog.modelDataBytes();
    const uint64_t defaultSize = product(version).defaultFileBytes;
    std::vector<CatalogFile> files;
    auto addFile = [&](const FileSpec& spec, char type) {
        CatalogFile f;
        f.type = type;
        f.logicalName = spec.hasLogicalName ? spec.logicalName : (type == 'D' ? st.name : st.name + "_log");
        f.physicalName = spec.fileName;
        f.fileGroup = type == 'L' ? "" : spec.fileGroup.empty() ? "PRIMARY" : spec.fileGroup;
        const bool primary = type == 'D' && files.empty();
        f.sizeBytes = f.minSizeBytes =
            type == 'S' ? 0 : spec.sizeBytes.value_or(primary ? modelBytes : defaultSize);
        f.maxSizeBytes = spec.maxSizeBytes.value_or(0);
        f.growth = spec.growth;
        f.growthPercent = spec.growthPercent;
        files.push_back(std::move(f));
    };
    for (const auto& spec : st.dataFiles) {
        if (spec.groupKind == 'S' && !atLeast(version, ServerVersion::V2012))
            return fail(sink, {msg::incorrectSyntax("CONTAINS")});
        if (spec.groupKind == 'M' && !atLeast(version, ServerVersion::V2016))
            return fail(sink, {msg::incorrectSyntax("MEMORY_OPTIMIZED_DATA")});
        if (!spec.fileGroup.empty()) {
            bool known = false;
            for (const auto& g : db.fileGroups)
                known = known || sameName(g.name, spec.fileGroup);
            if (!known)
                db.fileGroups.push_back({spec.fileGroup, spec.groupKind});
        }
        addFile(spec, spec.groupKind == 'R' ? 'D' : 'S');
    }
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
        std::filesystem::path primary(files.front().physicalName);
        spec.fileName = (primary.has_parent_path() ? primary.parent_path() : state_.dataDir).string() + "/" +
                        fileNameFor(st.name) + "_log.LDF";
        addFile(spec, 'L');
    }
    if (!checkNewFiles(state_, db, files, sink, msg::createFailed(version)))
        return;
    // The copy of model must fit into the primary file; the error names model's size rounded up to
    // whole megabytes.
    if (files.front().sizeBytes < modelBytes) {
        const uint64_t mb = (modelBytes + (uint64_t{1} << 20) - 1) >> 20;
        return fail(sink, {msg::primaryFileTooSmall(version, mb)});
    }
    if (!makeNewFiles(state_, files, sink, msg::createFailed(version)))
        return;
    auto undo = [&] {
        for (const auto& f : files)
            removeDatabaseFile(state_, f);
    };
    // The primary file 1, the first log 2, then the others in the order given.
    for (auto& f : files) {
        f.fileId = nextFileId(db.files, f.type);
        db.files.push_back(f);
    }
    sortByFileId(db.files);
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
        for (const auto& f : files)
            if (!isFolderType(f.type))
                sink.message(
                    msg::allocating(static_cast<double>(f.sizeBytes) / (1024.0 * 1024.0), f.logicalName));
    sink.done(DoneKind::Done, kDoneFinal, 0, 0);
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
            removeDatabaseFile(state_, f);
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
