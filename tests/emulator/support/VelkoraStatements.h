// The statements Velkora sends to a server of the version, in the order of one full round
// (learn the version, create, set the option, shrink, back up, list, check and restore the
// backup, drop), for tests that drive the emulator with clients of their own.
#pragma once

#include "emulator/Session.h"

#include <filesystem>
#include <string>
#include <vector>

namespace sqlemu::testing {

struct VelkoraStatement {
    std::string sql;
    // A text the statement's answer (its rows or messages) holds when it worked; empty when the
    // version answers the statement with nothing at all but its end.
    std::string expected;
    // The statement with %s where a client may pass its values as parameters (T-SQL takes a
    // variable there), and those values; empty when it takes none.
    std::string parameterised;
    std::vector<std::string> parameters;
};

// Files go to dir: database "Interop", its backup Interop.bak, and the restored copy "InteropCopy".
std::vector<VelkoraStatement> velkoraStatements(const std::filesystem::path& dir, ServerVersion version);

} // namespace sqlemu::testing
