#pragma once

// The ZIP container, in records of our own (ZipRecords): a new archive written
// into its temporary file entry by entry, the entries of an archive already at
// the name carried over raw, and the check of the finished file, read back as
// outside readers read it. The entry data of the files added comes from the
// compressor (ParallelDeflate), which checks it chunk by chunk as it is written.
// Failures throw.

#include "archive/TempArchiveFile.h"
#include "archive/ZipRecords.h"

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace archive {

// What the finished archive must hold, entry by entry, in order.
struct ExpectedEntry {
    archive::EntryRecord record;
    // Its data was read back and checked as it was written (a file added here);
    // a carried-over entry is inflated whole by the check instead.
    bool dataChecked = false;
    uint64_t dataOffset = 0; // where that checked data begins in the file
};

// A file to add, open for reading at its start.
struct NewEntry {
    int fd = -1;
    uint64_t size = 0;
    std::string name; // bytes as the file system has them
    bool deflate = true;
    uint32_t dosDateTime = 0;
    mode_t mode = 0;
};

class ZipWriter {
public:
    explicit ZipWriter(TempArchiveFile& file) : file_(file) {}

    // Carries every entry of the archive open at fd over, raw, but those whose
    // names are in `replaced`, and its comment. Throws when it is not a ZIP
    // archive whose entries can be checked (encrypted ones, other methods than
    // Deflate or none).
    void CopyEntriesFrom(int fd, const std::set<std::string>& replaced, std::vector<ExpectedEntry>& expected);
    ExpectedEntry Add(const NewEntry& entry, unsigned threads, const std::function<void(uint64_t)>& progress);
    // Writes the central directory and the end records.
    void Close();

private:
    void write(const std::string& bytes);

    TempArchiveFile& file_;
    uint64_t position_ = 0;
    std::vector<archive::EntryRecord> written_;
    std::string comment_;
};

// Reads the archive back from its temporary file as unzip and 7-Zip do (end
// records, directory, every local header, the data through them) and compares
// each record with what was written. Throws when anything differs.
void CheckArchive(const TempArchiveFile& file, const std::vector<ExpectedEntry>& expected);

} // namespace archive
