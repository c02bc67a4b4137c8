/*
 * Runs batches and procedure calls against one shared EngineState. A batch is parsed whole first;
 * then each statement is offered to the statement families in turn until one returns an outcome,
 * while a sink around the reply sets message lines and gathers what the session keeps as last
 * error and row count. The procedure family gets callbacks into the same two routines, so a
 * procedure can run further text or statements. The setup and fault methods change the shared
 * state directly, under its mutex or through its atomics.
 */
#include "emulator/engine/Engine.h"

#include "emulator/Messages.h"
#include "emulator/engine/BackupAndRestore.h"
#include "emulator/engine/CatalogQueries.h"
#include "emulator/engine/Content.h"
#include "emulator/engine/CreateAndDrop.h"
#include "emulator/engine/DatabaseFiles.h"
#include "emulator/engine/EngineState.h"
#include "emulator/engine/Files.h"
#include "emulator/engine/OptionsAndShrink.h"
#include "emulator/engine/Procedures.h"
#include "emulator/engine/SessionStatements.h"
#include "emulator/engine/StatementFamily.h"
#include "emulator/engine/parser/SqlParser.h"

#include <stdexcept>
#include <unistd.h>

namespace sqlemu {

namespace {

// Gives a statement's own messages the line of the batch it starts on, and notes what @@ERROR and
// @@ROWCOUNT give the statement after it.
class StatementSink : public ForwardingReply {
public:
    StatementSink(ReplySink& inner, int32_t line) : ForwardingReply(inner), line_(line) {}
    // Severity 10 and below is information and leaves error alone; of several errors the last one
    // counts. A message that names a procedure already carries a line within that procedure, so it
    // passes unchanged.
    void message(const Message& m) override {
        if (m.severity > 10)
            error = m.number;
        if (!m.procedure.empty()) {
            inner_.message(m);
            return;
        }
        Message copy = m;
        copy.line = line_;
        inner_.message(copy);
    }
    // Only a done flagged with kDoneCount sets the count, and the last such done wins; a statement
    // that reports no count leaves 0.
    void done(DoneKind kind, uint16_t status, uint16_t curCmd, uint64_t count) override {
        if (status & kDoneCount)
            rowCount = static_cast<int64_t>(count);
        inner_.done(kind, status, curCmd, count);
    }

    // The sink is made anew for each statement, so these zeros are what a statement without errors
    // or counts hands to the session.
    int32_t error = 0;
    int64_t rowCount = 0;

private:
    int32_t line_;
};

// The switch has no default; a kind without a case falls through to the plain syntax error at the
// end.
Message parseFailureMessage(const ParseFailure& f, ServerVersion version) {
    switch (f.kind) {
    case ParseFailure::Syntax:
        return msg::incorrectSyntax(f.token);
    case ParseFailure::UnclosedQuote:
        return msg::unclosedQuote(f.token);
    case ParseFailure::UnclosedComment:
        return msg::missingEndComment();
    case ParseFailure::EmptyName:
        return msg::emptyName(version);
    case ParseFailure::NameTooLong:
        return msg::identifierTooLong(f.token);
    case ParseFailure::UnknownSetOption:
        return msg::unknownSetOption(f.token);
    case ParseFailure::BadDbcc:
        return msg::badDbcc();
    case ParseFailure::UndeclaredVariable:
        return msg::undeclaredVariable(version, f.token);
    }
    return msg::incorrectSyntax(f.token);
}

// An empty optional means the family does not handle this statement, so the order of families
// decides who answers when several could.
Outcome runStatement(const std::vector<std::unique_ptr<StatementFamily>>& families, Session& session,
                     const Statement& statement, ReplySink& sink) {
    for (const auto& family : families)
        if (auto outcome = family->run(session, statement, sink))
            return *outcome;
    // When runBatch called, its catch turns this into error 50000 for the client.
    throw std::logic_error("no statement family runs this statement");
}

} // namespace

// The order matters: FileArea opens both folders and throws when one is missing, so they are
// created first, and the catalogue is loaded before any family is built on the state.
Engine::Engine(EngineConfig config) : state_(std::make_unique<EngineState>(std::move(config))) {
    std::filesystem::create_directories(state_->config.stateDir);
    std::filesystem::create_directories(state_->dataDir);
    // Without a root the area stays empty, and an empty FileArea does not confine paths.
    if (!state_->config.fileRoot.empty())
        state_->files = FileArea(state_->config.fileRoot, state_->dataDir);
    state_->catalog.load();
    // Procedures come last: they answer every EXEC the families before them leave.
    families_.push_back(catalogQueries(*state_));
    families_.push_back(sessionStatements(*state_));
    families_.push_back(createAndDropStatements(*state_));
    families_.push_back(backupAndRestoreStatements(*state_));
    families_.push_back(optionsAndShrinkStatements(*state_));
    families_.push_back(databaseFileStatements(*state_));
    ProcedureRunner runner;
    // The callbacks capture this, which stays valid because an Engine can be neither copied nor
    // moved.
    runner.batch = [this](Session& s, std::string_view text,
                          const std::vector<ProcedureParameter>* parameters,
                          ReplySink& sink) { return runBatch(s, text, parameters, sink); };
    // No StatementSink is put around this path, so lines, last error and row count are left to the
    // sink and the caller.
    runner.statement = [this](Session& s, const Statement& statement, ReplySink& sink) {
        return runStatement(families_, s, statement, sink);
    };
    auto procedures = procedureStatements(*state_, std::move(runner));
    // The raw pointer is taken before ownership moves into families_; the object itself stays
    // where it is, so the pointer holds as long as families_ does.
    procedures_ = procedures.get();
    families_.push_back(std::move(procedures));
}

// Defaulted here because the unique_ptr members need the complete types to delete them. Members go
// in reverse order, so the families are destroyed before the state they refer to.
Engine::~Engine() = default;

ServerVersion Engine::version() const {
    return state_->config.version;
}

// A batch that does not compile returns Done, not Cancelled: its error reply is complete.
// Cancelled comes back only when the sink reports it before a statement or a statement itself ends
// that way.
Outcome Engine::runBatch(Session& session, std::string_view utf8Text,
                         const std::vector<ProcedureParameter>* parameters, ReplySink& sink) {
    ParsedBatch batch = parseBatch(utf8Text, parameters);
    if (batch.failure) {
        // Nothing of a batch that does not compile runs.
        Message m = parseFailureMessage(*batch.failure, state_->version());
        m.line = batch.failureLine;
        session.lastError = m.number;
        // An unclosed quote is answered with two messages on the same line, and lastError keeps
        // the number of the first.
        if (batch.failure->kind == ParseFailure::UnclosedQuote) {
            Message near = msg::incorrectSyntax(batch.failure->token);
            near.line = batch.failureLine;
            fail(sink, {m, near});
        } else {
            fail(sink, {m});
        }
        return Outcome::Done;
    }
    // SQL Server 2000 does not know the BACKUP options that came with 2005: the batch does not compile.
    if (state_->version() == ServerVersion::V2000)
        for (size_t i = 0; i < batch.statements.size(); ++i)
            if (const auto* backup = std::get_if<BackupDatabaseStmt>(&batch.statements[i]);
                backup && !backup->since2005Option.empty()) {
                // The scan covers the whole batch before anything runs, so such an option in the
                // third statement keeps the first two from running as well. Only the first one
                // found is reported.
                Message m = msg::unknownOption(backup->since2005Option, "BACKUP");
                m.line = batch.lines[i];
                session.lastError = m.number;
                fail(sink, {m});
                return Outcome::Done;
            }
    for (size_t i = 0; i < batch.statements.size(); ++i) {
        if (sink.cancelled())
            return Outcome::Cancelled;
        Outcome o = Outcome::Done;
        StatementSink statement(sink, batch.lines[i]);
        // The exception is reported through the statement's own sink, so it gets the right line
        // and becomes the last error. The outcome is still Done, so the next statement runs.
        try {
            o = runStatement(families_, session, batch.statements[i], statement);
        } catch (const std::exception& e) {
            // A failure of the emulator itself still ends the statement as an error the client can read.
            fail(statement, {Message{50000, 1, 16, e.what(), "", 1}});
        }
        // Stored before the cancel check, so a cancelled statement leaves its values too. After a
        // nested batch, the outer statement's values replace the ones the inner statements stored.
        session.lastError = statement.error;
        session.lastRowCount = statement.rowCount;
        if (o == Outcome::Cancelled)
            return o;
    }
    return Outcome::Done;
}

void Engine::executeBatch(Session& session, std::string_view utf8Text, ReplySink& sink) {
    beginSession(session);
    runBatch(session, utf8Text, nullptr, sink);
}

// Goes straight to the procedure family without parsing a batch, so messages reach the sink with
// the lines the family gave them.
void Engine::executeCall(Session& session, const ProcedureCall& call, ReplySink& sink) {
    beginSession(session);
    procedures_->call(session, call, sink);
}

// Lookup, file creation and saving happen under one lock, so two callers cannot both create the
// same name. An existing database is kept whatever its size.
void Engine::ensureDatabase(const std::string& name, int sizeMb) {
    EngineState& st = *state_;
    std::lock_guard lock(st.mutex);
    if (st.catalog.find(name))
        return;
    if (name.empty() || name.size() > 128)
        throw std::invalid_argument("A database name needs 1 to 128 characters.");
    CatalogDatabase db = st.makeDatabase(name);
    // The shift turns megabytes into bytes: 8 gives 8388608. Zero or a negative size counts as 1
    // MB.
    uint64_t size = static_cast<uint64_t>(sizeMb > 0 ? sizeMb : 1) << 20;
    // Two names may map to one file name; a file another database owns gets a distinct one.
    std::string base = fileNameFor(name);
    // For example "a/b" and "a_b" both map to "a_b"; if the first has those files, the second with
    // dbid 7 gets "a_b_7.mdf" and "a_b_7_log.ldf".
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
    // A quarter of the data file but at least 1 MB: 8 MB of data gets a 2 MB log, 2 MB gets 1 MB.
    log.sizeBytes = log.minSizeBytes = std::max<uint64_t>(uint64_t{1} << 20, size / 4);
    for (const CatalogFile* f : {&data, &log}) {
        // Must come before the creation, which refuses a name that exists. The result is ignored
        // because usually there is nothing to remove.
        st.files.remove(f->physicalName); // a leftover of a database the catalogue no longer knows
        if (st.files.createSparseFile(f->physicalName, f->sizeBytes))
            throw std::runtime_error("Cannot create the database file " + f->physicalName + ".");
    }
    // The entry joins the catalogue only once both files exist.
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

// Stored under the same key inUse looks up, so letter case does not matter; the database need not
// exist.
void Engine::setDatabaseInUse(const std::string& name, bool inUse) {
    std::lock_guard lock(state_->mutex);
    if (inUse)
        state_->faultInUse.insert(nameKey(name));
    else
        state_->faultInUse.erase(nameKey(name));
}

// An atomic, so no lock is taken; the same goes for the progress delay.
void Engine::setBackupDiskFull(bool full) {
    state_->diskFull = full;
}

// Pages form a set, so damaging one twice is the same as once.
void Engine::damagePage(const std::string& name, uint64_t pageNo) {
    std::lock_guard lock(state_->mutex);
    state_->damagedPages[nameKey(name)].insert(pageNo);
}

void Engine::clearDamagedPages() {
    std::lock_guard lock(state_->mutex);
    state_->damagedPages.clear();
}

// progressPause reads the value once at its start, so a change takes effect from the next step.
void Engine::setProgressDelay(std::chrono::milliseconds perStep) {
    state_->delayMs = perStep.count();
}

// Replaces the session's earlier entry, so one spid holds one database at a time. The name is
// copied as it is at this moment.
void Engine::beginSession(const Session& session) {
    std::lock_guard lock(state_->mutex);
    state_->sessionDb[session.spid] = session.database;
}

// Erasing a spid that was never registered does nothing.
void Engine::endSession(const Session& session) {
    std::lock_guard lock(state_->mutex);
    state_->sessionDb.erase(session.spid);
}

// The function is noexcept, so an exception that escaped would end the process; it counts as text
// that does not parse.
bool parseBatchOnly(std::string_view utf8Text) noexcept {
    try {
        return !parseBatch(utf8Text).failure.has_value();
    } catch (...) {
        return false;
    }
}

} // namespace sqlemu
