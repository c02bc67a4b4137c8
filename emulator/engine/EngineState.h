// What every statement family shares: the catalogue and its lock, which session is in which
// database, the faults the engine carries out, and the helpers that shape an answer.
#pragma once

#include "emulator/Reply.h"
#include "emulator/Session.h"
#include "emulator/engine/Catalog.h"
#include "emulator/engine/Engine.h"
#include "emulator/engine/Files.h"

#include <atomic>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sqlemu {

// How a statement ended: on its own, or because the client cancelled it (the rest of the batch
// does not run then).
enum class Outcome { Done, Cancelled };

struct EngineState {
    explicit EngineState(EngineConfig c);

    EngineConfig config;
    std::filesystem::path dataDir;
    FileArea files;           // where statements may open files
    mutable std::mutex mutex; // guards everything below but the atomics
    Catalog catalog;
    std::set<std::string> faultInUse;     // name keys
    std::map<int, std::string> sessionDb; // spid -> current database
    std::map<std::string, int> busy;      // name key -> running backups and restores
    std::atomic<bool> diskFull{false};
    // name key -> the pages of the database's first data file that are damaged: their bytes no
    // longer fit their checksums (the emulator's files hold no pages; the damage is met on reading)
    std::map<std::string, std::set<uint64_t>> damagedPages;
    std::atomic<int64_t> delayMs{0};

    ServerVersion version() const { return config.version; }

    // In use: a fault, a session inside it (the asking one included, as a server counts it), or a
    // long statement on it. The caller holds mutex.
    bool inUse(const std::string& name) const;
    // Waits one progress step; false when the client cancelled meanwhile.
    bool progressPause(ReplySink& sink);
    // A new catalogue entry with the server's defaults; the caller holds mutex.
    CatalogDatabase makeDatabase(const std::string& name) const;

    // The database an ALTER DATABASE of the session may change; null once it has answered why not
    // (inside a transaction, no such database or not the session's to change, in the middle of a
    // restore). The caller holds mutex.
    CatalogDatabase* alterable(const Session& s, const std::string& name, ReplySink& sink);

    // Runs answer under the catalogue lock and sends what it answered once the lock is released.
    void locked(ReplySink& sink, const std::function<void(ReplySink&)>& answer);
};

// Passes everything on to another sink; subclasses change what they must.
class ForwardingReply : public ReplySink {
public:
    explicit ForwardingReply(ReplySink& inner) : inner_(inner) {}
    void message(const Message& m) override { inner_.message(m); }
    void columns(const std::vector<ColumnDef>& cols) override { inner_.columns(cols); }
    void row(const std::vector<Value>& values) override { inner_.row(values); }
    void done(DoneKind kind, uint16_t status, uint16_t curCmd, uint64_t rowCount) override {
        inner_.done(kind, status, curCmd, rowCount);
    }
    void returnStatus(int32_t status) override { inner_.returnStatus(status); }
    void returnValue(uint16_t ordinal, const std::string& name, const ColumnDef& type,
                     const Value& value) override {
        inner_.returnValue(ordinal, name, type, value);
    }
    void flush() override { inner_.flush(); }
    bool cancelled() override { return inner_.cancelled(); }
    void databaseChanged(const std::string& n, const std::string& o) override {
        inner_.databaseChanged(n, o);
    }
    void transactionChanged(TransactionChange change) override { inner_.transactionChanged(change); }

protected:
    ReplySink& inner_;
};

// The key under which SQL Server compares database names: letter case and trailing blanks ignored.
std::string nameKey(std::string_view name);

// Sends the messages and ends the statement with DONE_ERROR.
void fail(ReplySink& sink, std::initializer_list<Message> messages);

ColumnDef col(std::string name, SqlType type, uint16_t maxBytes = 0, bool nullable = false);
ColumnDef numericCol(std::string name, uint8_t precision, bool nullable = false);

// sysdatabases.version and the version recorded in a backup set.
int32_t databaseVersionNumber(ServerVersion v);

// sysadmin and dbcreator may create, restore and drop databases.
bool canCreate(const Session& s);

} // namespace sqlemu
