#include "emulator/engine/Procedures.h"

#include "emulator/Messages.h"

namespace sqlemu {

namespace {

class Procedures : public StatementFamily {
public:
    std::optional<Outcome> run(Session& s, const Statement& statement, ReplySink& sink) override;
};

std::optional<Outcome> Procedures::run(Session& s, const Statement& statement, ReplySink& sink) {
    (void)s;
    if (const auto* st = std::get_if<ExecStmt>(&statement)) {
        fail(sink, {msg::procedureNotFound(st->procedure)});
        return Outcome::Done;
    }
    return std::nullopt;
}

} // namespace

std::unique_ptr<StatementFamily> procedureStatements(EngineState& state) {
    (void)state;
    return std::make_unique<Procedures>();
}

} // namespace sqlemu
