// The statements Velkora sends to a server, in the order of one full round
// (create, set the option, shrink, back up, list and restore the backup, drop),
// for tests that drive the emulator with clients of their own.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace sqlemu::testing {

struct VelkoraStatement {
    std::string sql;
    // A text the statement's answer (rows or messages) holds when it worked; may be empty.
    std::string expected;
};

// Files go to dir: database "Interop", its backup Interop.bak, and the restored copy "InteropCopy".
std::vector<VelkoraStatement> velkoraStatements(const std::filesystem::path& dir);

} // namespace sqlemu::testing
