// One family of statements (catalogue queries, database creation and drop, backup and restore,
// options and shrink, procedures). The engine offers each statement of a batch to its families in
// turn; the family that takes it runs it and answers through the sink.
#pragma once

#include "emulator/Reply.h"
#include "emulator/Session.h"
#include "emulator/engine/EngineState.h"
#include "emulator/engine/parser/SqlParser.h"

#include <optional>

namespace sqlemu {

class StatementFamily {
public:
    virtual ~StatementFamily() = default;
    // Runs statement when it belongs to this family; nullopt when it does not.
    virtual std::optional<Outcome> run(Session& session, const Statement& statement, ReplySink& sink) = 0;
};

} // namespace sqlemu
