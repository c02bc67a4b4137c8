#include "emulator/engine/Engine.h"

#include "emulator/Messages.h"
#include "emulator/engine/BackupAndRestore.h"
#include "emulator/engine/CatalogQueries.h"
#include "emulator/engine/Content.h"
#include "emulator/engine/CreateAndDrop.h"
#include "emulator/engine/EngineState.h"
#include "emulator/engine/Files.h"
#include "emulator/engine/OptionsAndShrink.h"
#include "emulator/engine/Procedures.h"
#include "emulator/engine/SessionStatements.h"
#include "emulator/engine/SqlParser.h"
#include "emulator/engine/StatementFamily.h"

#include <stdexcept>
#include <unistd.h>

namespace sqlemu {

namespace {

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

Outcome runStatement(const std::vector<std::unique_ptr<StatementFamily>>& families, Session& session,
                     const Statement& statement, ReplySink& sink) {
    for (const auto& family : families)
        if (auto outcome = family->run(session, statement, sink))
            return *outcome;
    throw std::logic_error("no statement family runs this statement");
}

} // namespace

Engine::Engine(EngineConfig config) : state_(std::make_unique<EngineState>(std::move(config))) {
    std::filesystem::create_directories(state_->config.stateDir);
    std::filesystem::create_directories(state_->dataDir);
    state_->catalog.load();
    // Procedures come last: they answer every EXEC the families before them leave.
    families_.push_back(catalogQueries(*state_));
    families_.push_back(sessionStatements(*state_));
    families_.push_back(createAndDropStatements(*state_));
    families_.push_back(backupAndRestoreStatements(*state_));
    families_.push_back(optionsAndShrinkStatements(*state_));
    families_.push_back(procedureStatements(*state_));
}

Engine::~Engine() = default;

ServerVersion Engine::version() const {
    return state_->config.version;
}

void Engine::executeBatch(Session& session, std::string_view utf8Text, ReplySink& sink) {
    EngineState& st = *state_;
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
            m = msg::emptyName(st.version());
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
            o = runStatement(families_, session, batch.statements[i], lined);
        } catch (const std::exception& e) {
            // A failure of the emulator itself still ends the statement as an error the client can read.
            fail(lined, {Message{50000, 1, 16, e.what(), "", 1}});
        }
        if (o == Outcome::Cancelled)
            return;
    }
}

void Engine::ensureDatabase(const std::string& name, int sizeMb) {
    EngineState& st = *state_;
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
