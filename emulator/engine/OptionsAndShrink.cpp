#include "emulator/engine/OptionsAndShrink.h"

#include "emulator/Messages.h"
#include "emulator/engine/Content.h"
#include "emulator/engine/parser/SqlLexer.h"

#include <iterator>

namespace sqlemu {

namespace {

class OptionsAndShrink : public StatementFamily {
public:
    explicit OptionsAndShrink(EngineState& state) : state_(state) {}
    std::optional<Outcome> run(Session& s, const Statement& statement, ReplySink& sink) override;

private:
    void dboption(Session& s, const ExecStmt& st, ReplySink& sink);
    void alterDatabase(Session& s, const AlterDatabaseStmt& st, ReplySink& sink);
    void shrink(Session& s, const ShrinkDatabaseStmt& st, ReplySink& sink);
    EngineState& state_;
};

std::optional<Outcome> OptionsAndShrink::run(Session& s, const Statement& statement, ReplySink& sink) {
    if (const auto* st = std::get_if<ShrinkDatabaseStmt>(&statement)) {
        state_.locked(sink, [&](ReplySink& reply) { shrink(s, *st, reply); });
        return Outcome::Done;
    }
    if (const auto* st = std::get_if<AlterDatabaseStmt>(&statement)) {
        state_.locked(sink, [&](ReplySink& reply) { alterDatabase(s, *st, reply); });
        return Outcome::Done;
    }
    // From 2012 on sp_dboption is gone: it is a procedure the server does not know.
    const auto* st = std::get_if<ExecStmt>(&statement);
    if (st && equalsIgnoreCase(st->procedure, "sp_dboption") &&
        !atLeast(state_.version(), ServerVersion::V2012)) {
        state_.locked(sink, [&](ReplySink& reply) { dboption(s, *st, reply); });
        return Outcome::Done;
    }
    return std::nullopt;
}

namespace {

struct DbOption {
    const char* name;
    int32_t bit;
};
const DbOption kDbOptions[] = {{"autoclose", 1},
                               {"select into/bulkcopy", kStatusSelectIntoBulkcopy},
                               {"trunc. log on chkpt.", kStatusTruncLogOnChkpt},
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

void OptionsAndShrink::dboption(Session& s, const ExecStmt& st, ReplySink& sink) {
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
        sink.done(DoneKind::DoneProc, kDoneFinal, kCmdExecute, 0);
        return;
    }
    // Listing options is harmless; setting one changes master, which SQL Server refuses in a transaction.
    if (optValue && s.inUserTransaction())
        return procFail(msg::procedureInTransaction("sp_dboption"));
    CatalogDatabase* db = state_.catalog.find(*dbName);
    if (!db)
        return procFail(msg::dboptionNoDatabase(*dbName));
    if (db->restoring())
        return procFail(msg::databaseRestoring(db->name));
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
        sink.done(DoneKind::DoneProc, kDoneFinal, kCmdExecute, 0);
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
    state_.catalog.setStatus(*db, on ? (db->status | option->bit) : (db->status & ~option->bit));
    sink.returnStatus(0);
    sink.done(DoneKind::DoneProc, kDoneFinal, kCmdExecute, 0);
}

// The recovery model is what sp_dboption's 'trunc. log on chkpt.' and 'select into/bulkcopy' set,
// so either way of setting it shows in the other and in DATABASEPROPERTYEX.
void OptionsAndShrink::alterDatabase(Session& s, const AlterDatabaseStmt& st, ReplySink& sink) {
    CatalogDatabase* db = state_.alterable(s, st.name, sink);
    if (!db)
        return;
    int32_t status = db->status & ~(kStatusTruncLogOnChkpt | kStatusSelectIntoBulkcopy);
    if (st.recovery == AlterDatabaseStmt::Simple)
        status |= kStatusTruncLogOnChkpt;
    else if (st.recovery == AlterDatabaseStmt::BulkLogged)
        status |= kStatusSelectIntoBulkcopy;
    state_.catalog.setStatus(*db, status);
    sink.done(DoneKind::Done, kDoneFinal, 0, 0);
}

void OptionsAndShrink::shrink(Session& s, const ShrinkDatabaseStmt& st, ReplySink& sink) {
    const CatalogDatabase* db = nullptr;
    if (st.id) {
        db = *st.id == 0 ? state_.catalog.find(s.database) : state_.catalog.findById(*st.id);
        if (!db)
            return fail(sink, {msg::dbccNoDatabaseId(*st.id)});
    } else {
        db = state_.catalog.find(st.name);
        if (!db)
            return fail(sink, {msg::dbccNoDatabase(state_.config.version, st.name)});
    }
    if (s.role == Role::Public)
        return fail(sink, {msg::dbccPermission(s.login, "SHRINKDATABASE")});
    if (db->restoring())
        return fail(sink, {msg::databaseRestoring(db->name)});
    SqlType fileIdType = state_.config.version == ServerVersion::V2000 ? SqlType::SmallInt : SqlType::Int;
    sink.columns({col("DbId", SqlType::SmallInt), col("FileId", fileIdType), col("CurrentSize", SqlType::Int),
                  col("MinimumSize", SqlType::Int), col("UsedPages", SqlType::Int),
                  col("EstimatedPages", SqlType::Int)});
    uint64_t rows = 0;
    for (const auto& f : db->files) {
        // Containers and catalogues are folders, which a shrink leaves alone.
        if (f.type != 'D' && f.type != 'L')
            continue;
        ++rows;
        int64_t current = static_cast<int64_t>(f.sizeBytes / kPageSize);
        int64_t minimum = static_cast<int64_t>(f.minSizeBytes / kPageSize);
        // Data files are mostly used; a log holds little once it has been truncated.
        int64_t used = f.type == 'D' ? current * 82 / 100 : std::max<int64_t>(1, current / 16);
        sink.row({int64_t{db->dbid}, f.fileId, current, minimum, used, used});
    }
    sink.message(msg::dbccCompleted());
    sink.done(DoneKind::Done, kDoneCount, kCmdSelect, rows);
}

} // namespace

std::unique_ptr<StatementFamily> optionsAndShrinkStatements(EngineState& state) {
    return std::make_unique<OptionsAndShrink>(state);
}

} // namespace sqlemu
