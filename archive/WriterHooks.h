#pragma once

// Where tests step into the archive writer's work on its files, as a failing
// disk, a file system without unnamed files, a faulty compressor or a killed
// process would: the flush, the read-back, the data handed over to be written,
// the kind of temporary file, and each stage of an archive's commit. All empty outside tests, where the
// writer does the real thing.

#include <cstddef>
#include <cstdint>
#include <functional>

namespace archive {

enum class Stage {
    DirectoryWritten, // the whole archive is in its temporary file
    Flushed,          // ... and on disk
    Checked,          // ... and read back and found right
    Linked,           // an archive that replaces another: at its temporary name
    Committed,        // at its name, the name flushed to disk
};

struct WriterHooks {
    // In place of fsync(2) of the temporary archive and of its folder: 0, or -1 with errno set.
    std::function<int(int fd)> flush;
    // Makes opening an unnamed file fail with EOPNOTSUPP, as on NFS or SMB.
    bool refuseUnnamedFiles = false;
    // Sees (and may change) every run of bytes read back from the archive being
    // written, at its offset in that file; called on any thread.
    std::function<void(uint64_t offset, uint8_t* bytes, size_t size)> readBack;
    // Sees (and may change, or shorten) each chunk of an added file's entry data
    // before it is written, at its offset in that data; called on the writing thread.
    std::function<void(uint64_t offset, uint8_t* bytes, size_t& size)> toWrite;
    // Called on the writing thread as each stage is reached.
    std::function<void(Stage)> stage;
};

// The hooks in force.
WriterHooks& Hooks();

// Tells the stage hook, when there is one, that the stage is reached.
void Reach(Stage stage);

} // namespace archive
