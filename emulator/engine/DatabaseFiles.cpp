#include "emulator/engine/DatabaseFiles.h"

#include "emulator/Messages.h"
#include "emulator/engine/BackupFile.h"
#include "emulator/engine/Files.h"

namespace sqlemu {

namespace {

constexpr uint64_t kMaxFolderBytes = uint64_t{64} << 20; // what the emulator keeps of one container

// A new container's own file, as the server leaves one in every FILESTREAM container.
const char* const kContainerHeader = "filestream.hdr";

void failWith(ReplySink& sink, const Message& first, const Message& trailer) {
    fail(sink, {first, trailer});
}

// From 2005 on a folder that cannot be found fails the directory lookup; a file the server may not
// create is CREATE FILE's error in every version.
Message osFailure(ServerVersion version, const std::string& path, msg::OsError e) {
    if (version == ServerVersion::V2000 || e == msg::OsError::AccessDenied)
        return msg::createFileError(path, e);
    return msg::directoryLookup(path, e);
}

class DatabaseFileStatements : public StatementFamily {
public:
    explicit DatabaseFileStatements(EngineState& state) : state_(state) {}
    std::optional<Outcome> run(Session& s, const Statement& statement, ReplySink& sink) override {
        if (const auto* st = std::get_if<AlterDatabaseFilesStmt>(&statement)) {
            state_.locked(sink, [&](ReplySink& reply) { alter(s, *st, reply); });
            return Outcome::Done;
        }
        if (const auto* st = std::get_if<CreateFulltextCatalogStmt>(&statement)) {
            state_.locked(sink, [&](ReplySink& reply) { createCatalog(s, *st, reply); });
            return Outcome::Done;
        }
        return std::nullopt;
    }

private:
    void alter(Session& s, const AlterDatabaseFilesStmt& st, ReplySink& sink);
    void createCatalog(Session& s, const CreateFulltextCatalogStmt& st, ReplySink& sink);
    // Adds the files to db and saves the catalogue; false (with the messages sent) when they cannot be.
    bool addFiles(CatalogDatabase& db, std::vector<CatalogFile> added, ReplySink& sink,
                  const Message& trailer);
    EngineState& state_;
};

bool DatabaseFileStatements::addFiles(CatalogDatabase& db, std::vector<CatalogFile> added, ReplySink& sink,
                                      const Message& trailer) {
    if (!checkNewFiles(state_, db, added, sink, trailer) || !makeNewFiles(state_, added, sink, trailer))
        return false;
    const std::vector<CatalogFile> before = db.files;
    for (auto& f : added) {
        f.fileId = nextFileId(db.files, f.type);
        db.files.push_back(f);
    }
    sortByFileId(db.files);
    try {
        state_.catalog.save();
    } catch (...) {
        db.files = before;
        for (const auto& f : added)
            removeDatabaseFile(state_, f);
        throw;
    }
    return true;
}

void DatabaseFileStatements::alter(Session& s, const AlterDatabaseFilesStmt& st, ReplySink& sink) {
    const ServerVersion version = state_.version();
    CatalogDatabase* db = state_.alterable(s, st.name, sink);
    if (!db)
        return;
    if (db->system)
        return fail(sink, {msg::permissionDenied("ALTER DATABASE", db->name)});
    if (st.groupKind == 'S' && !atLeast(version, ServerVersion::V2012))
        return fail(sink, {msg::incorrectSyntax("CONTAINS")});
    if (st.groupKind == 'M' && !atLeast(version, ServerVersion::V2016))
        return fail(sink, {msg::incorrectSyntax("MEMORY_OPTIMIZED_DATA")});

    if (st.kind == AlterDatabaseFilesStmt::AddFileGroup) {
        if (sameName(st.fileGroup, "PRIMARY"))
            return fail(sink, {msg::fileGroupExists(st.fileGroup)});
        for (const auto& g : db->fileGroups)
            if (sameName(g.name, st.fileGroup))
                return fail(sink, {msg::fileGroupExists(st.fileGroup)});
        db->fileGroups.push_back({st.fileGroup, st.groupKind});
        try {
            state_.catalog.save();
        } catch (...) {
            db->fileGroups.pop_back();
            throw;
        }
        return sink.done(DoneKind::Done, kDoneFinal, 0, 0);
    }

    char type = 'L';
    std::string group;
    if (st.kind == AlterDatabaseFilesStmt::AddFile) {
        type = 'D';
        group = "PRIMARY";
        if (!st.fileGroup.empty() && !sameName(st.fileGroup, "PRIMARY")) {
            const CatalogFileGroup* found = nullptr;
            for (const auto& g : db->fileGroups)
                if (sameName(g.name, st.fileGroup))
                    found = &g;
            if (!found)
                return fail(sink, {msg::invalidFileGroup(st.fileGroup)});
            group = found->name;
            if (found->kind != 'R')
                type = 'S';
        }
    }
    const uint64_t defaultSize = uint64_t{1} << 20;
    std::vector<CatalogFile> added;
    for (const auto& spec : st.files) {
        CatalogFile f;
        f.type = type;
        f.logicalName = spec.logicalName;
        f.physicalName = spec.fileName;
        f.fileGroup = type == 'L' ? "" : group;
        f.sizeBytes = f.minSizeBytes = isFolderType(type) ? 0 : spec.sizeBytes.value_or(defaultSize);
        f.maxSizeBytes = spec.maxSizeBytes.value_or(0);
        f.growth = spec.growth;
        f.growthPercent = spec.growthPercent;
        added.push_back(std::move(f));
    }
    if (!addFiles(*db, std::move(added), sink, msg::filesNotInitialized()))
        return;
    sink.done(DoneKind::Done, kDoneFinal, 0, 0);
}

// A catalogue is a folder of its own on 2005, named after it in the folder IN PATH names; from 2008
// on a catalogue is a name only, kept with the database's files, and IN PATH has no effect.
void DatabaseFileStatements::createCatalog(Session& s, const CreateFulltextCatalogStmt& st, ReplySink& sink) {
    const ServerVersion version = state_.version();
    if (version == ServerVersion::V2000)
        return fail(sink, {msg::incorrectSyntax("FULLTEXT")});
    if (s.inUserTransaction())
        return fail(sink, {msg::notAllowedInTransaction("CREATE FULLTEXT CATALOG")});
    CatalogDatabase* db = state_.catalog.find(s.database);
    if (!db || db->system || s.role == Role::Public)
        return fail(sink, {msg::permissionDenied("CREATE FULLTEXT CATALOG", s.database)});
    if (version != ServerVersion::V2005)
        return sink.done(DoneKind::Done, kDoneFinal, 0, 0);
    const std::string root = st.path ? *st.path : state_.dataDir.string();
    CatalogFile f;
    f.type = 'F';
    f.logicalName = "sysft_" + st.name;
    f.physicalName = (root.empty() || root.back() != '/' ? root + "/" : root) + fileNameFor(st.name);
    f.fileGroup = "PRIMARY";
    if (!addFiles(*db, {f}, sink, msg::filesNotInitialized()))
        return;
    sink.done(DoneKind::Done, kDoneFinal, 0, 0);
}

} // namespace

bool checkNewFiles(EngineState& state, const CatalogDatabase& db, const std::vector<CatalogFile>& added,
                   ReplySink& sink, const Message& trailer) {
    const ServerVersion version = state.version();
    for (size_t i = 0; i < added.size(); ++i) {
        const CatalogFile& f = added[i];
        if (f.logicalName.empty()) {
            fail(sink, {msg::emptyName(version)});
            return false;
        }
        bool taken = false;
        for (const auto& other : db.files)
            taken = taken || sameName(other.logicalName, f.logicalName);
        for (size_t j = 0; j < i; ++j)
            taken = taken || sameName(added[j].logicalName, f.logicalName);
        if (taken) {
            failWith(sink, msg::fileNameInUse(f.logicalName), trailer);
            return false;
        }
        if (!isFolderType(f.type) && f.sizeBytes < 512 * 1024) {
            failWith(sink,
                     Message{5174, 1, 16, "Each file size must be greater than or equal to 512 KB.", "", 1},
                     trailer);
            return false;
        }
    }
    for (size_t i = 0; i < added.size(); ++i) {
        const std::string& path = added[i].physicalName;
        bool duplicate = false;
        for (size_t j = 0; j < i; ++j)
            duplicate = duplicate || sameName(added[j].physicalName, path);
        for (const auto& other : db.files)
            duplicate = duplicate || sameName(other.physicalName, path);
        // A container's folder must not be there yet; the folder above it must.
        if (isFolderType(added[i].type) &&
            (duplicate || state.files.exists(path) || state.catalog.ownerOfPath(path))) {
            failWith(sink, msg::fileExists(version, path), trailer);
            return false;
        }
        if (auto e = state.files.checkCreatable(path)) {
            failWith(sink, osFailure(version, path, *e), trailer);
            return false;
        }
        if (duplicate || state.files.exists(path) || state.catalog.ownerOfPath(path)) {
            failWith(sink, msg::fileExists(version, path), trailer);
            return false;
        }
    }
    return true;
}

bool makeNewFiles(EngineState& state, const std::vector<CatalogFile>& added, ReplySink& sink,
                  const Message& trailer) {
    const ServerVersion version = state.version();
    std::vector<const CatalogFile*> made;
    auto undo = [&] {
        for (const CatalogFile* f : made)
            removeDatabaseFile(state, *f);
    };
    for (const auto& f : added) {
        std::optional<msg::OsError> e;
        if (isFolderType(f.type)) {
            e = state.files.makeFolder(f.physicalName);
            if (!e && f.type == 'S') {
                made.push_back(&f);
                e = state.files.writeTree(f.physicalName, {{kContainerHeader, false, std::string(64, '\0')}});
                if (e)
                    made.pop_back(), state.files.removeTree(f.physicalName);
            }
            if (!e && f.type == 'F')
                made.push_back(&f);
            if (!e)
                continue;
        } else {
            e = state.files.createSparseFile(f.physicalName, f.sizeBytes);
            if (!e) {
                made.push_back(&f);
                continue;
            }
        }
        undo();
        failWith(sink,
                 *e == msg::OsError::DiskFull ? msg::writeFailed(f.physicalName, *e)
                                              : osFailure(version, f.physicalName, *e),
                 trailer);
        return false;
    }
    return true;
}

void removeDatabaseFile(EngineState& state, const CatalogFile& f) {
    if (isFolderType(f.type))
        state.files.removeTree(f.physicalName);
    else
        state.files.remove(f.physicalName);
}

std::optional<std::string> packedFolder(EngineState& state, const std::string& path) {
    std::vector<TreeEntry> entries;
    if (state.files.readTree(path, entries, kMaxFolderBytes))
        return std::nullopt;
    return packTree(entries);
}

std::unique_ptr<StatementFamily> databaseFileStatements(EngineState& state) {
    return std::make_unique<DatabaseFileStatements>(state);
}

} // namespace sqlemu
