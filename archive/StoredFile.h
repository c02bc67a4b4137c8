#pragma once

// Which file an archive holds, and its delete: by name, but only while the
// name still leads to that very file, unchanged since it was read.

#include <ctime>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace archive {

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
};

FileIdentity IdentityOf(const struct stat& st);
bool operator==(const FileIdentity& a, const FileIdentity& b);

// Deletes the file at path at once when the name still leads to the file of
// that identity (not through a symbolic link); says whether it went. Between
// the last look at the name and the unlink, a few system calls apart, another
// program can still put a file there: no system call unlinks a name only when
// it leads to a given file.
bool RemoveIfUnchanged(const std::string& path, const FileIdentity& identity);

} // namespace archive
