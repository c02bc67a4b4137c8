// Procedures: sp_executesql, sp_prepare, sp_execute, sp_prepexec and sp_unprepare, whether a client
// calls them in an RPC request (by name or by id) or EXECs them in a batch; the calls of every
// other procedure, which run as their EXEC statement would; and SQL Server's 2812 for a procedure
// the server does not know.
#pragma once

#include "emulator/ProcedureCall.h"
#include "emulator/engine/StatementFamily.h"

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace sqlemu {

// What the procedures need of the engine: running statement text, with parameters standing for
// their names, and running one statement through the families.
struct ProcedureRunner {
    std::function<Outcome(Session&, std::string_view, const std::vector<ProcedureParameter>*, ReplySink&)>
        batch;
    std::function<Outcome(Session&, const Statement&, ReplySink&)> statement;
};

class ProcedureStatements : public StatementFamily {
public:
    // One call of an RPC request, answered as SQL Server answers a procedure: the results of its
    // statements, each ending with DONEINPROC, a RETURNVALUE for each output parameter, RETURNSTATUS
    // and DONEPROC.
    virtual void call(Session& session, const ProcedureCall& call, ReplySink& sink) = 0;
};

std::unique_ptr<ProcedureStatements> procedureStatements(EngineState& state, ProcedureRunner runner);

} // namespace sqlemu
