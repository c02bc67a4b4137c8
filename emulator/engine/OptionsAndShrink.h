// sp_dboption (up to 2005) and DBCC SHRINKDATABASE.
#pragma once

#include "emulator/engine/StatementFamily.h"

#include <memory>

namespace sqlemu {

std::unique_ptr<StatementFamily> optionsAndShrinkStatements(EngineState& state);

} // namespace sqlemu
