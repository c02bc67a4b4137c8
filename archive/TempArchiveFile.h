#pragma once

// The file a new archive is written to before it takes its name: an unnamed
// file in the archive's folder (O_TMPFILE), so that a process killed while it
// writes leaves nothing behind. Where the file system has no unnamed files
// (NFS, SMB), a named one beside the archive instead, removed by the destructor
// unless committed. Every write is checked (a failure throws std::system_error
// with errno); while it is written, a thread of its own flushes what has been
// written so far now and then, so that the flush at the end has little left.

#include "posix/FileDescriptor.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>

namespace archive {

// Eight random hex digits: the part of a temporary file's name that no other file has.
std::string RandomHexDigits();

class TempArchiveFile {
public:
    // finalPath: where the archive will go. mode: the permission bits to give it
    // (those of the archive it replaces); without, the usual ones for a new file.
    TempArchiveFile(const std::string& finalPath, std::optional<mode_t> mode);
    ~TempArchiveFile();
    TempArchiveFile(const TempArchiveFile&) = delete;
    TempArchiveFile& operator=(const TempArchiveFile&) = delete;

    // How error texts name it.
    const std::string& Describe() const { return description_; }
    bool Unnamed() const { return unnamed_; }

    // Writes all n bytes at offset, or throws.
    void WriteAt(uint64_t offset, const void* data, size_t n);
    // Reads exactly n bytes at offset back from the file, or throws; any thread.
    void ReadAt(uint64_t offset, void* out, size_t n) const;
    // One past the furthest byte written.
    uint64_t End() const { return end_; }

    // Flushes the file's bytes to disk, or throws.
    void Sync();
    // Puts the file at its final name and flushes the folder, so that the name
    // lasts too. Without replace, a file that has appeared at that name meanwhile
    // is not overwritten: that throws. With replace, an unnamed file is linked
    // under a temporary name and renamed over the final one. When the folder
    // cannot be flushed, a new archive is taken away again, and that throws.
    void Commit(bool replace);

private:
    void openNamed();
    std::string temporaryName() const;
    void flushFolder(bool replace);
    void startWriteback();
    void flushLoop();
    void stopFlushing();

    std::string name_; // the archive's file name in its folder
    std::string description_;
    posix::FileDescriptor folder_;
    posix::FileDescriptor fd_;
    bool unnamed_ = false;
    std::string tempName_; // a named temporary file's name in the folder, while it has one
    uint64_t end_ = 0;
    uint64_t writebackFrom_ = 0;
    uint64_t flushedAt_ = 0;

    std::mutex flushMutex_;
    std::condition_variable flushCv_;
    bool flushWanted_ = false;
    bool flushStop_ = false;
    std::thread flusher_;
};

} // namespace archive
