/*
 * Implements the state the statement families share and the helpers that shape their replies.
 * Names are compared through nameKey, which makes lookups of faults, running work and sessions
 * agree. Work on the catalogue goes through locked, which records the answer in a buffer under the
 * mutex and replays it to the client afterwards. Several methods expect the caller to hold that
 * mutex already and do not take it themselves.
 */
#include "emulator/engine/EngineState.h"

#include "emulator/Messages.h"
#include "emulator/Product.h"
#include "emulator/engine/Content.h"

#include <thread>

namespace sqlemu {

namespace {

// Collects a reply while the catalogue lock is held, to send it once the lock is released.
class BufferedReply : public ReplySink {
public:
    // Each recorded call captures its arguments by value, since the references passed in may be
    // gone by the time of the replay.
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
    void returnValue(uint16_t ordinal, const std::string& name, const ColumnDef& type,
                     const Value& value) override {
        ops_.push_back([=](ReplySink& s) { s.returnValue(ordinal, name, type, value); });
    }
    void flush() override {}
    // The real sink is not asked while the lock is held, so code running under locked does not
    // notice a cancel.
    bool cancelled() override { return false; }
    void databaseChanged(const std::string& n, const std::string& o) override {
        ops_.push_back([n, o](ReplySink& s) { s.databaseChanged(n, o); });
    }
    void transactionChanged(TransactionChange change) override {
        ops_.push_back([change](ReplySink& s) { s.transactionChanged(change); });
    }
    // Sends the calls in the order they were recorded, then forgets them, so a second replay sends
    // nothing.
    void replay(ReplySink& sink) {
        for (auto& op : ops_)
            op(sink);
        ops_.clear();
    }

private:
    std::vector<std::function<void(ReplySink&)>> ops_;
};

} // namespace

// "Sales  " becomes "sales". Only the letters A to Z are folded and only trailing spaces dropped;
// other bytes, such as those of accented letters in UTF-8, stay as they are.
std::string nameKey(std::string_view name) {
    while (!name.empty() && name.back() == ' ')
        name.remove_suffix(1);
    std::string k(name);
    for (char& c : k)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return k;
}

void fail(ReplySink& sink, std::initializer_list<Message> messages) {
    for (const auto& m : messages)
        sink.message(m);
    sink.done(DoneKind::Done, kDoneError, 0, 0);
}

ColumnDef col(std::string name, SqlType type, uint16_t maxBytes, bool nullable) {
    ColumnDef c;
    c.name = std::move(name);
    c.type = type;
    c.maxBytes = maxBytes;
    c.nullable = nullable;
    return c;
}

ColumnDef numericCol(std::string name, uint8_t precision, bool nullable) {
    ColumnDef c = col(std::move(name), SqlType::Numeric, 0, nullable);
    c.precision = precision;
    c.scale = 0;
    return c;
}

int32_t databaseVersionNumber(ServerVersion v) {
    return product(v).dbVersion;
}

// The pointer leads into the catalogue, so use it only while the lock is held.
CatalogDatabase* EngineState::alterable(const Session& s, const std::string& name, ReplySink& sink) {
    if (s.inUserTransaction()) {
        fail(sink, {msg::notAllowedInTransaction("ALTER DATABASE")});
        return nullptr;
    }
    CatalogDatabase* db = catalog.find(name);
    // A Public session gets the same messages as for a missing database, so the answer does not
    // reveal whether the name exists.
    if (!db || s.role == Role::Public) {
        fail(sink, {msg::alterDatabaseNotPossible(version(), name), msg::alterDatabaseFailed()});
        return nullptr;
    }
    if (db->restoring()) {
        fail(sink, {msg::alterDatabaseWhileRestoring(), msg::alterDatabaseFailed()});
        return nullptr;
    }
    return db;
}

bool canCreate(const Session& s) {
    return s.role == Role::Sysadmin || s.role == Role::Dbcreator;
}

// Members are initialised in the order they are declared, config first. The others must read
// config and not c, which has been moved from by then.
EngineState::EngineState(EngineConfig c)
    : config(std::move(c)), dataDir(config.stateDir / "data"),
      catalog(config.stateDir / "catalog.txt", config.version,
              config.modelDataBytes ? config.modelDataBytes : product(config.version).modelDataBytes) {}

bool EngineState::inUse(const std::string& name) const {
    std::string k = nameKey(name);
    if (faultInUse.count(k))
        return true;
    auto b = busy.find(k);
    if (b != busy.end() && b->second > 0)
        return true;
    // Sessions keep the name as given, so it is turned into a key here, while the two containers
    // above already hold keys.
    for (const auto& [id, db] : sessionDb)
        if (nameKey(db) == k)
            return true;
    return false;
}

// Sleeps in slices of at most 10 ms so that a cancel is noticed soon: a delay of 25 runs as 10, 10
// and 5. Without a delay the cancel is still checked once.
bool EngineState::progressPause(ReplySink& sink) {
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

// The entry is only returned; the caller must add it to the catalogue under the same lock, or
// another could be given the same dbid.
CatalogDatabase EngineState::makeDatabase(const std::string& name) const {
    CatalogDatabase db;
    db.name = name;
    db.dbid = catalog.nextDbid();
    db.status = catalog.defaultStatus();
    db.status2 = catalog.defaultStatus2();
    db.crdate = nowAsDateTime();
    db.cmptlevel = catalog.defaultCmptlevel();
    // The creation time is part of the text, so a database dropped and made again later under its
    // old name gets a different seed text.
    std::string seedText =
        name + "#" + std::to_string(db.crdate.days) + "." + std::to_string(db.crdate.ticks);
    db.contentSeed = contentSeedFor(seedText.data(), seedText.size());
    db.familyId = db.contentSeed ^ 0x5EEDF00Dull;
    return db;
}

// A slow client therefore cannot hold up other sessions. The mutex is not recursive, so answer
// must not lock it again; if answer throws, the lock is released and the buffered reply is
// dropped.
void EngineState::locked(ReplySink& sink, const std::function<void(ReplySink&)>& answer) {
    BufferedReply reply;
    {
        std::lock_guard lock(mutex);
        answer(reply);
    }
    reply.replay(sink);
}

} // namespace sqlemu
