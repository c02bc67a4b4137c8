// USE, SET and the transaction statements: what changes only the session.
#pragma once

#include "emulator/engine/StatementFamily.h"

#include <memory>

namespace sqlemu {

std::unique_ptr<StatementFamily> sessionStatements(EngineState& state);

} // namespace sqlemu
