// BACKUP DATABASE, RESTORE FILELISTONLY, RESTORE VERIFYONLY and RESTORE DATABASE: long statements
// that report progress and notice a client's attention between their steps.
#pragma once

#include "emulator/engine/StatementFamily.h"

#include <memory>

namespace sqlemu {

std::unique_ptr<StatementFamily> backupAndRestoreStatements(EngineState& state);

} // namespace sqlemu
