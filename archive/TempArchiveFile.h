#pragma once

// The file a new archive is written to: created beside its final name, every
// write and the close checked (a failure throws std::system_error with errno),
// flushed to disk, and renamed into place only when asked. Until then the
// destructor removes it. While it is written, a thread of its own flushes what
// has been written so far now and then, so that the flush at the end has
// little left to wait for.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>

class TempArchiveFile {
public:
    // mode: the permission bits to give it (those of the archive it replaces);
    // without, the usual ones for a new file.
    TempArchiveFile(const std::string& finalPath, std::optional<mode_t> mode);
    ~TempArchiveFile();
    TempArchiveFile(const TempArchiveFile&) = delete;
    TempArchiveFile& operator=(const TempArchiveFile&) = delete;

    const std::string& Path() const { return path_; }

    // Writes all n bytes at offset, or throws.
    void WriteAt(uint64_t offset, const void* data, size_t n);
    // Reads exactly n bytes at offset back from the file, or throws; any thread.
    void ReadAt(uint64_t offset, void* out, size_t n) const;
    // One past the furthest byte written.
    uint64_t End() const { return end_; }

    void Sync();
    void Close();
    // Renames the closed file to finalPath. Without replace, a file that has
    // appeared at that name meanwhile is not overwritten: that throws.
    void Commit(const std::string& finalPath, bool replace);

private:
    void startWriteback();
    void flushLoop();
    void stopFlushing();

    std::string path_;
    int fd_ = -1;
    uint64_t end_ = 0;
    uint64_t writebackFrom_ = 0;
    uint64_t flushedAt_ = 0;
    bool committed_ = false;

    std::mutex flushMutex_;
    std::condition_variable flushCv_;
    bool flushWanted_ = false;
    bool flushStop_ = false;
    std::thread flusher_;
};
