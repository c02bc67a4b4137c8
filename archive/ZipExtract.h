#pragma once

// A restore from an archive: its one entry unpacked beside it, for the server
// to read there. The entry is checked as it is unpacked (the local header
// against the directory, the data descriptor where there is one, the size and
// CRC-32 of what it inflates to), memory stays the same whatever its size, and
// whatever goes wrong, no file is left. The entry's own name is never used as
// a path. No Qt, so that the benchmark unpacks exactly as the window does.

#include "archive/StoredFile.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace archive {

// What the user is told when the entry cannot be unpacked: the text names the
// archive or the folder and says what was wrong.
class ExtractError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The extraction was given up on (ExtractOptions::abandon); nothing is left of it.
struct ExtractAbandoned {};

// Whether path names a regular file of this machine that begins with a local
// header's signature, "PK\3\4", whatever its name. One that cannot be read is none.
bool BeginsWithZipRecord(const std::string& path);

// "<archive name without its extension>.restore-<8 hex digits>.bak": a file
// the extraction makes; a kill can leave one behind.
std::string UnpackedName(const std::string& archiveName, const std::string& hexDigits);

struct ExtractOptions {
    // On the calling thread, as the data is written: the bytes written so far
    // and the entry's size.
    std::function<void(uint64_t written, uint64_t size)> progress;
    // Looked at between chunks: once true, the file goes and ExtractAbandoned is raised.
    const std::atomic<bool>* abandon = nullptr;
};

struct ExtractedFile {
    std::string path; // the archive's path up to its last "/", and the new name
    FileIdentity identity;
};

// Unpacks the one entry of the archive at archivePath into a new file of its
// folder (created with O_EXCL, mode 0600), after checking that the folder has
// room for it. Raises ExtractError, with nothing left, when the archive holds
// anything but one file entry, stored or Deflate, not encrypted, that reads
// back as its directory says, or when the file cannot be made or written.
ExtractedFile ExtractSoleEntry(const std::string& archivePath, const ExtractOptions& options = {});

// Where tests step in: after each chunk written to the new file, with the bytes written so far.
std::function<void(uint64_t written)>& ExtractChunkHook();

} // namespace archive
