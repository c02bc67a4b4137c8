// What each SQL Server release the emulator plays says of itself: its build, the texts of
// @@VERSION and SERVERPROPERTY, where its system databases live, how large its model database
// is, and the compatibility levels it knows. Every version-dependent number of the wire layer and
// the engine that is not a message comes from here.
#pragma once

#include "emulator/Session.h"

#include <cstdint>
#include <string>

namespace sqlemu {

struct Product {
    std::string year; // "2012": what --version takes
    int major = 0;
    int minor = 0;
    int build = 0;
    std::string productVersion;  // SERVERPROPERTY('ProductVersion'): "11.0.2100.60"
    std::string versionText;     // @@VERSION
    std::string productLevel;    // "RTM", "SP4"
    std::string edition;         // SERVERPROPERTY('Edition')
    std::string resourceVersion; // SERVERPROPERTY('ResourceVersion'); empty before 2005
    std::string clrVersion;      // SERVERPROPERTY('BuildClrVersion'); empty before 2005
    std::string dataFolder;      // where the system databases' files are, with its separator
    uint64_t modelDataBytes = 0; // the model database's data file as installed
    // The size of a file of CREATE DATABASE that names none, other than the primary one (which
    // takes model's).
    uint64_t defaultFileBytes = 0;
    int cmptlevel = 0;       // of a new database
    int lowestCmptlevel = 0; // a restored database below it is raised to it
    int32_t dbVersion = 0;   // sysdatabases.version, and the version a backup set records
    int tlsVersion = 0;      // the one TLS version it speaks (OpenSSL's constant)
    uint32_t highestTds = 0; // the newest TDS version it answers in (LOGINACK's value)
    // @@MICROSOFTVERSION: major version, minor version and build in one int.
    int64_t microsoftVersion() const { return (int64_t{major} << 24) | (int64_t{minor} << 16) | build; }
};

const Product& product(ServerVersion version);

} // namespace sqlemu
