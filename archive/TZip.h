#pragma once

// The window's ZIP archive component: it adds the files its FileSpec names to the
// archive its ArchiveFile names, and reports how many it stored. It stands on its
// own (no Qt), so that the benchmark archives a file exactly as the window does.
//
// An archive is never changed in place: the whole new archive is written to a
// temporary file in its folder, flushed to disk, read back and checked, and only
// then put at its name, and the name flushed to disk. Whatever goes wrong before
// it is at its name, nothing is stored, the temporary file goes, and a file
// already at the name stays as it was. When the name cannot be flushed, nothing
// is stored either: a new archive is taken away again, and one that replaced
// another stays at its name, holding the other's entries too.

#include "archive/StoredFile.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class TZip {
public:
    TZip();

    // The archive to write, a path of this machine (UTF-8). A name without an
    // extension gets DefaultExt.
    void SetArchiveFile(const std::string& path);
    const std::string& ArchiveFile() const { return archiveFile_; }

    // One file to take per line, each stored under its bare name.
    std::vector<std::string> FileSpec;

    // Files whose extension (with its ".") is one of these, compared without
    // regard to ASCII case, are stored without compression; the others are
    // compressed with Deflate at the normal level.
    std::vector<std::string> StoreFilesOfType;
    std::string DefaultExt;

    // Threads that compress and check; 0 means one per core of this machine.
    unsigned Threads = 0;

    // Called on the calling thread as the files are archived, with the bytes of
    // the file being added read and written to the archive so far.
    std::function<void(uint64_t bytesRead)> OnProgress;

    // Adds every file FileSpec names that this machine can read as a regular
    // file, an entry of the same name already in the archive replaced and the
    // others kept. Returns the number of files stored: 0 when nothing was, in
    // which case the archive is as it was (or absent) and LastError() says why.
    int Compress();
    const std::string& LastError() const { return lastError_; }
    // The system's error number behind that failure; 0 when it was not the system's.
    int LastErrorCode() const { return lastErrorCode_; }

    // The files the last Compress stored, each as it was when read: a file to
    // delete afterwards must still be that one (archive::RemoveIfUnchanged).
    struct StoredFile {
        std::string path;
        archive::FileIdentity identity;
    };
    const std::vector<StoredFile>& Stored() const { return stored_; }

private:
    std::string archiveFile_;
    std::vector<StoredFile> stored_;
    std::string lastError_;
    int lastErrorCode_ = 0;
};
