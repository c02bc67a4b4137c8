#pragma once

// The ZIP container, through minizip: a new archive written into a temporary
// file, the entries of an archive already at the name carried over, and the
// check of the finished file read back by minizip's own reader. Failures throw.

#include "archive/TempArchiveFile.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

// What the finished archive must hold, entry by entry, in order.
struct ExpectedEntry {
    std::string name;
    int method = 0;
    uint32_t crc = 0;
    uint64_t size = 0;
    uint64_t compressedSize = 0;
    // An entry written here: where its data, already checked block by block,
    // begins in the file. A carried-over entry is inflated whole instead.
    std::optional<uint64_t> dataOffset;
};

// A file to add, open for reading at its start.
struct NewEntry {
    int fd = -1;
    uint64_t size = 0;
    std::string name; // bytes as the file system has them
    bool deflate = true;
    uint32_t dosDateTime = 0;
};

class ZipWriter {
public:
    explicit ZipWriter(TempArchiveFile& file);
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Carries every entry of the archive at path over, raw, but those whose
    // names are in `replaced`, and its comment. Throws when it is not a
    // readable ZIP archive.
    void CopyEntriesFrom(const std::string& path, const std::set<std::string>& replaced,
                         std::vector<ExpectedEntry>& expected);
    ExpectedEntry Add(const NewEntry& entry, unsigned threads, const std::function<void(uint64_t)>& progress);
    // Writes the central directory.
    void Close();

    struct Io;

private:
    void check(int rc, const char* what) const;

    std::unique_ptr<Io> io_;
    void* zip_ = nullptr;
    std::string comment_;
};

// Reads the archive at path back with minizip and compares it with expected.
void CheckArchive(const std::string& path, const std::vector<ExpectedEntry>& expected);
