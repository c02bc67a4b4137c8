// The files of a database beyond its first two: secondary data files and logs, filegroups,
// FILESTREAM and memory-optimized containers and full-text catalogues (folders), as CREATE DATABASE,
// ALTER DATABASE ... ADD and CREATE FULLTEXT CATALOG make them.
#pragma once

#include "emulator/engine/StatementFamily.h"

#include <memory>
#include <vector>

namespace sqlemu {

// Whether the type is a folder rather than a file.
inline bool isFolderType(char type) {
    return type == 'S' || type == 'F';
}

// Checks that the files added to db (db.files holds the ones it has) can be made: names, sizes, paths.
// Sends the server's messages, each followed by trailer, and returns false when one cannot.
bool checkNewFiles(EngineState& state, const CatalogDatabase& db, const std::vector<CatalogFile>& added,
                   ReplySink& sink, const Message& trailer);
// Creates them (a container gets its header file); on failure removes what it made, sends the
// messages and returns false.
bool makeNewFiles(EngineState& state, const std::vector<CatalogFile>& added, ReplySink& sink,
                  const Message& trailer);
// Removes a database's file or folder.
void removeDatabaseFile(EngineState& state, const CatalogFile& f);

// Reads a folder's content whole for a backup; nothing when it cannot be read.
std::optional<std::string> packedFolder(EngineState& state, const std::string& path);

std::unique_ptr<StatementFamily> databaseFileStatements(EngineState& state);

} // namespace sqlemu
