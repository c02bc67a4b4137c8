// The statement engine of the SQL Server emulator: parses the batches a client sends, keeps the
// server's databases (catalogue, data and log files, backup files) in a state folder, and answers
// through a ReplySink that the wire layer encodes as TDS tokens. It knows nothing of sockets or
// packets. Each family of statements lives in a file of its own behind StatementFamily.
#pragma once

#include "emulator/ProcedureCall.h"
#include "emulator/Reply.h"
#include "emulator/Session.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sqlemu {

struct EngineConfig {
    std::filesystem::path stateDir; // created when missing; the catalogue persists there
    ServerVersion version = ServerVersion::V2005;
    // When set, every path a statement names must lie beneath this folder (or the state folder's
    // data folder); empty: anywhere the server's account may write, as on a real server.
    std::filesystem::path fileRoot{};
    // The model database's data file, in bytes; 0: as the version installs it.
    uint64_t modelDataBytes = 0;
};

struct EngineState;
enum class Outcome;
class StatementFamily;
class ProcedureStatements;

class Engine {
public:
    explicit Engine(EngineConfig config);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Runs one batch (one or more statements) and answers through sink, ending
    // each statement with a done(). Called from many connection threads at once.
    void executeBatch(Session& session, std::string_view utf8Text, ReplySink& sink);
    // Runs one call of an RPC request and answers as SQL Server answers a procedure: its results,
    // RETURNVALUE for each output parameter, RETURNSTATUS and DONEPROC.
    void executeCall(Session& session, const ProcedureCall& call, ReplySink& sink);

    // Setup for the API and the program: a database with deterministic content of
    // about sizeMb megabytes, created with its files in the state folder when missing.
    void ensureDatabase(const std::string& name, int sizeMb);
    bool hasDatabase(const std::string& name) const;
    std::vector<std::string> databaseNames() const; // sysdatabases order
    ServerVersion version() const;

    // Faults carried out by the engine.
    void setDatabaseInUse(const std::string& name, bool inUse);
    void setBackupDiskFull(bool full);
    // Damages page pageNo of the database's first data file (as a failing disk would); clear
    // heals every database's pages.
    void damagePage(const std::string& name, uint64_t pageNo);
    void clearDamagedPages();
    void setProgressDelay(std::chrono::milliseconds perStep);

    // A session logged in: from now on its current database counts as in use. (Calling it is
    // optional; the first batch of a session registers it too.)
    void beginSession(const Session& session);
    // The session ended: releases what it held (its current database).
    void endSession(const Session& session);

private:
    // Runs a batch's statements, with parameters standing for their names when given; Cancelled
    // when the client cancelled it.
    Outcome runBatch(Session& session, std::string_view utf8Text,
                     const std::vector<ProcedureParameter>* parameters, ReplySink& sink);

    std::unique_ptr<EngineState> state_;
    std::vector<std::unique_ptr<StatementFamily>> families_;
    ProcedureStatements* procedures_ = nullptr; // one of families_
};

// Parses a batch without running it (the fuzz target's entry); never throws.
bool parseBatchOnly(std::string_view utf8Text) noexcept;

} // namespace sqlemu
