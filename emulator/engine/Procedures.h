// EXEC of the procedures no other family runs: SQL Server's 2812 for a procedure it does not know.
#pragma once

#include "emulator/engine/StatementFamily.h"

#include <memory>

namespace sqlemu {

std::unique_ptr<StatementFamily> procedureStatements(EngineState& state);

} // namespace sqlemu
