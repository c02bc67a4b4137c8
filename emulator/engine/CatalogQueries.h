// SELECT from sysdatabases, and SELECT of constants and of the server's @@ values.
#pragma once

#include "emulator/engine/StatementFamily.h"

#include <memory>

namespace sqlemu {

std::unique_ptr<StatementFamily> catalogQueries(EngineState& state);

} // namespace sqlemu
