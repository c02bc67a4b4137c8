// How GoogleTest prints the emulator's test parameters, so that test names and failures read as
// text instead of raw bytes; and the versions a suite runs against.
#pragma once

#include "emulator/Product.h"

#include <ostream>
#include <string>
#include <vector>

namespace sqlemu {

inline void PrintTo(ServerVersion v, std::ostream* os) {
    *os << "SQL Server " << product(v).year;
}

namespace testing {

inline const std::vector<ServerVersion> kEveryServerVersion = {ServerVersion::V2000, ServerVersion::V2005,
                                                               ServerVersion::V2012, ServerVersion::V2016,
                                                               ServerVersion::V2022};

// A test's name for the version: "V2016".
inline std::string versionName(ServerVersion v) {
    return "V" + product(v).year;
}

} // namespace testing

} // namespace sqlemu
