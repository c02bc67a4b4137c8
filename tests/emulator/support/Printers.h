// How GoogleTest prints the emulator's test parameters, so that test names and failures read as
// text instead of raw bytes.
#pragma once

#include "emulator/Session.h"

#include <ostream>

namespace sqlemu {

inline void PrintTo(ServerVersion v, std::ostream* os) {
    *os << (v == ServerVersion::V2000   ? "SQL Server 2000"
            : v == ServerVersion::V2005 ? "SQL Server 2005"
                                        : "SQL Server 2012");
}

} // namespace sqlemu
