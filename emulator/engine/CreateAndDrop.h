// CREATE DATABASE and DROP DATABASE: the catalogue entry and the files on disk.
#pragma once

#include "emulator/engine/StatementFamily.h"

#include <memory>

namespace sqlemu {

std::unique_ptr<StatementFamily> createAndDropStatements(EngineState& state);

} // namespace sqlemu
