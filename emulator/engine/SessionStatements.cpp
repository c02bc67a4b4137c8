#include "emulator/engine/SessionStatements.h"

#include "emulator/Messages.h"

namespace sqlemu {

namespace {

class SessionStatements : public StatementFamily {
public:
    explicit SessionStatements(EngineState& state) : state_(state) {}
    std::optional<Outcome> run(Session& s, const Statement& statement, ReplySink& sink) override;

private:
    void use(Session& s, const UseStmt& st, ReplySink& sink);
    void transaction(Session& s, const TransactionStmt& st, ReplySink& sink);
    EngineState& state_;
};

std::optional<Outcome> SessionStatements::run(Session& s, const Statement& statement, ReplySink& sink) {
    if (const auto* st = std::get_if<UseStmt>(&statement)) {
        state_.locked(sink, [&](ReplySink& reply) { use(s, *st, reply); });
        return Outcome::Done;
    }
    if (const auto* st = std::get_if<TransactionStmt>(&statement)) {
        state_.locked(sink, [&](ReplySink& reply) { transaction(s, *st, reply); });
        return Outcome::Done;
    }
    if (const auto* st = std::get_if<SetStmt>(&statement)) {
        if (st->textSize)
            s.textSize = *st->textSize;
        sink.done(DoneKind::Done, kDoneFinal, 0, 0);
        return Outcome::Done;
    }
    return std::nullopt;
}

void SessionStatements::use(Session& s, const UseStmt& st, ReplySink& sink) {
    const CatalogDatabase* db = state_.catalog.find(st.name);
    if (!db)
        return fail(sink, {msg::databaseNotFoundForUse(state_.config.version, st.name)});
    if (db->restoring())
        return fail(sink, {msg::databaseRestoring(db->name)});
    std::string old = s.database;
    s.database = db->name;
    state_.sessionDb[s.spid] = db->name;
    sink.databaseChanged(db->name, old);
    sink.message(msg::databaseContextChanged(db->name));
    sink.done(DoneKind::Done, kDoneFinal, 0, 0);
}

void SessionStatements::transaction(Session& s, const TransactionStmt& st, ReplySink& sink) {
    // Only the outermost BEGIN and the COMMIT that closes it change the client's transaction;
    // ROLLBACK always ends the whole of it.
    int& count = s.tranCount;
    if (st.kind == TransactionStmt::Begin) {
        if (++count == 1)
            sink.transactionChanged(TransactionChange::Began);
    } else if (count == 0) {
        if (st.onlyWhenOpen)
            return sink.done(DoneKind::Done, kDoneFinal, 0, 0);
        return fail(sink, {msg::noTransaction(st.kind == TransactionStmt::Rollback)});
    } else if (st.kind == TransactionStmt::Commit) {
        if (--count == 0)
            sink.transactionChanged(TransactionChange::Committed);
    } else {
        count = 0;
        sink.transactionChanged(TransactionChange::RolledBack);
    }
    sink.done(DoneKind::Done, kDoneFinal, 0, 0);
}

} // namespace

std::unique_ptr<StatementFamily> sessionStatements(EngineState& state) {
    return std::make_unique<SessionStatements>(state);
}

} // namespace sqlemu
