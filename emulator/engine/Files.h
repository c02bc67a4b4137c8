// The database and backup files at the paths clients give, and how Windows would name what goes
// wrong with them.
#pragma once

#include "emulator/Messages.h"

#include <cstdint>
#include <optional>
#include <string>

namespace sqlemu {

// Maps errno of a failed open or create to the Windows error SQL Server reports.
msg::OsError osErrorFromErrno(int err);

// Why a file cannot be created at path, as Windows would say it; nullopt when it can.
std::optional<msg::OsError> checkCreatable(const std::string& path);

bool fileExists(const std::string& path);

// Creates a sparse file of the given size; fails when something is already there.
std::optional<msg::OsError> createSparseFile(const std::string& path, uint64_t size);

// A file name made from a database name never leaves the folder it is meant for.
std::string fileNameFor(const std::string& name);

} // namespace sqlemu
