#pragma once

// What the restore suites against each server version share: the statements every restore
// sends first, the texts it shows, and the versions' names for the test names.

#include "emulator/Session.h"

#include <QString>

namespace {

const QString kVersionQuery = "sql: SELECT CAST(SERVERPROPERTY('ProductVersion') AS nvarchar(128))";
const QString kModelQuery =
    "sql: SELECT size FROM master.sys.master_files WHERE database_id = 3 AND file_id = 1";
const QString kOverwrite = QStringLiteral("Baza de date exista\r\nDoriti sa fie restaurata?");
const QString kRestored = QStringLiteral("Baza de date a fost restaurata.");

bool Later(sqlemu::ServerVersion version) {
    return sqlemu::atLeast(version, sqlemu::ServerVersion::V2012);
}

QString VersionName(sqlemu::ServerVersion version) {
    static const char* const kNames[] = {"Sql2000", "Sql2005", "Sql2012", "Sql2016", "Sql2022"};
    return kNames[static_cast<int>(version)];
}

} // namespace
