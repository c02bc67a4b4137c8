#include "archive/StoredFile.h"

#include "archive/LocalPaths.h"

#include <fcntl.h>
#include <unistd.h>

namespace archive {

FileIdentity IdentityOf(const struct stat& st) {
    FileIdentity id;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.size = st.st_size;
    id.modified = st.st_mtim;
    id.changed = st.st_ctim;
    return id;
}

bool operator==(const FileIdentity& a, const FileIdentity& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
           a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
}

bool RemoveIfUnchanged(const std::string& path, const FileIdentity& identity) {
    const std::string folder = FolderOf(path);
    const std::string name = FileNameOf(path);
    if (name.empty())
        return false;
    // The look and the unlink go through the same folder, whatever becomes of its path meanwhile.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return false;
    struct stat now {};
    const bool same =
        ::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && IdentityOf(now) == identity;
    const bool removed = same && ::unlinkat(dir, name.c_str(), 0) == 0;
    ::close(dir);
    return removed;
}

} // namespace archive
