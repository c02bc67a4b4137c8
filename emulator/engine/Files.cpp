/*
 * Does the file work behind statements and can keep it within two folders. A path is first matched
 * by its components against the spellings of those folders, then resolved by the kernel from the
 * folder's open handle, so links and ".." cannot lead out. Operations on an entry open its parent
 * folder first and then act on the name within it. Tree functions walk folders one handle at a
 * time without following links. Failures come back as the operating system errors the messages
 * quote, while the constructor throws.
 */
#include "emulator/engine/Files.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace sqlemu {

namespace fs = std::filesystem;

// Everything not listed counts as access denied, including EEXIST for a name already taken and
// EXDEV for a path that leaves its folder.
msg::OsError osErrorFromErrno(int err) {
    switch (err) {
    case ENOENT:
        return msg::OsError::FileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
        return msg::OsError::PathNotFound;
    case ENOSPC:
    case EDQUOT:
        return msg::OsError::DiskFull;
    default:
        return msg::OsError::AccessDenied;
    }
}

namespace {

// Opens path beneath the folder dirfd: no absolute path, ".." above it, or link (absolute, relative
// or of /proc) may lead out, however the folders below change meanwhile.
int openBeneath(int dirfd, const char* path, int flags, mode_t mode) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    // openat2 rejects a mode given without O_CREAT, unlike openat, which ignores it.
    how.mode = (flags & O_CREAT) ? mode : 0;
    // An attempt to leave the folder fails with EXDEV, which entryOf tells apart from a missing
    // folder.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0;; ++attempt) {
        // EINTR is retried without limit, EAGAIN only while attempt is below 16. errno is left for
        // the caller to read.
        long fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
        // EAGAIN: a rename elsewhere raced the lookup, which the kernel will not vouch for.
        if (fd >= 0 || !(errno == EINTR || (errno == EAGAIN && attempt < 16)))
            return static_cast<int>(fd);
    }
}

// The rest of path after the folder base, "." for base itself; nothing when path is not beneath
// base by its components as written.
std::optional<std::string> restBeneath(const fs::path& path, const fs::path& base) {
    // Comparing whole components keeps "/srv/data2" from passing as beneath "/srv/data". With that
    // base, "/srv/data/a/b.mdf" gives "a/b.mdf". A ".." is kept as written and left to the kernel
    // to judge.
    auto p = path.begin();
    for (const auto& component : base) {
        if (p == path.end() || *p != component)
            return std::nullopt;
        ++p;
    }
    std::string rest;
    for (; p != path.end(); ++p) {
        // A path iterator yields an empty last component for a trailing slash, so "/srv/data/a/"
        // gives "a/". For "/srv/data/" only "/" remains, which becomes "." below.
        if (p->empty()) {
            rest += '/'; // a trailing separator: path names a folder
            continue;
        }
        if (!rest.empty())
            rest += '/';
        rest += p->string();
    }
    return rest.empty() || rest == "/" ? std::string(".") : rest;
}

bool isLocalPath(const std::string& path) {
    return !path.empty() && path[0] == '/';
}

// An empty name comes from a path ending in a slash; "." and ".." stand for folders and not for an
// entry that could be removed or renamed.
bool isEntryName(const std::string& leaf) {
    return !leaf.empty() && leaf != "." && leaf != "..";
}

} // namespace

// Where a path leads: its rest, resolved from dirfd (beneath it when beneath is set).
struct FileArea::Place {
    // Borrowed from the area's folder list, so it is not closed here.
    int dirfd = AT_FDCWD;
    std::string rest;
    bool beneath = false;
};

// Holding the parent folder open ties the later unlink, rename or mkdir to the folder that was
// resolved, even if its path is changed in between.
struct FileArea::Entry {
    Place place;
    FileDescriptor folder;
    std::string name;
};

// Both folders must exist already, since canonical fails on a missing one.
FileArea::FileArea(const fs::path& root, const fs::path& dataFolder) {
    for (const fs::path& dir : {root, dataFolder}) {
        std::error_code error;
        fs::path resolved = fs::canonical(dir, error);
        if (error)
            throw std::runtime_error("cannot open the folder " + dir.string() + ": " + error.message());
        Folder folder;
        // The handle stands for the folder itself, so renaming it later does not change what paths
        // are resolved from.
        folder.fd = FileDescriptor(::open(resolved.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!folder.fd)
            throw std::runtime_error("cannot open the folder " + dir.string() + ": " + std::strerror(errno));
        fs::path given = fs::absolute(dir).lexically_normal();
        // "/srv/data/" keeps an empty last component after normalising, which would never match in
        // restBeneath; parent_path drops it.
        if (!given.has_filename())
            given = given.parent_path();
        folder.spellings.push_back(given);
        // Statements may name the folder as configured or by its real path, so both spellings are
        // kept when they differ.
        if (resolved != given)
            folder.spellings.push_back(resolved);
        folders_.push_back(std::move(folder));
    }
    // Without openat2 (a kernel before 5.6, or a sandbox that forbids it) nothing could keep paths
    // beneath the root: refuse to start rather than let them out.
    FileDescriptor probe(openBeneath(folders_.front().fd.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
    if (!probe)
        throw std::runtime_error(
            std::string("cannot keep files beneath a folder on this system (openat2): ") +
            std::strerror(errno));
}

// An area without folders confines nothing. Otherwise the first spelling that matches wins, the
// root before the data folder, and nothing is returned for a path outside both.
std::optional<FileArea::Place> FileArea::locate(const std::string& path) const {
    if (folders_.empty())
        return Place{AT_FDCWD, path, false};
    for (const auto& folder : folders_)
        for (const auto& spelling : folder.spellings)
            if (auto rest = restBeneath(path, spelling))
                return Place{folder.fd.get(), *rest, true};
    return std::nullopt;
}

// Adds O_CLOEXEC to every open, so descriptors do not leak into programs the process starts.
// Confined places go through openat2, others through plain openat.
int FileArea::openAt(const Place& place, int flags, mode_t mode) const {
    flags |= O_CLOEXEC;
    if (place.beneath)
        return openBeneath(place.dirfd, place.rest.c_str(), flags, mode);
    int fd;
    do {
        fd = ::openat(place.dirfd, place.rest.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

FileDescriptor FileArea::openFolderOf(const Place& place, std::string& leaf, int& err) const {
    // "a/b" is b in a, "b" is b in the folder resolved from, "/b" is b in "/".
    const size_t slash = place.rest.rfind('/');
    const bool here = slash == std::string::npos;
    // The max keeps the slash of "/b": its position is 0, so one character is taken and the folder
    // is "/". For "a/b" the position is 1 and the folder is "a".
    const Place folder{place.dirfd,
                       here ? std::string(1, '.') : place.rest.substr(0, std::max<size_t>(slash, 1)),
                       place.beneath};
    leaf = here ? place.rest : place.rest.substr(slash + 1);
    FileDescriptor fd(openAt(folder, O_PATH | O_DIRECTORY, 0));
    // errno is copied at once, before another call can change it.
    err = fd ? 0 : errno;
    return fd;
}

// The folder that holds path, opened within the area, and the name path has in it; or why there is
// none: a path of no folder here is error 3, a folder outside (or reached through a link leading
// out) error 5.
std::optional<msg::OsError> FileArea::entryOf(const std::string& path, Entry& entry) const {
    if (!isLocalPath(path))
        return msg::OsError::PathNotFound;
    auto place = locate(path);
    if (!place)
        return msg::OsError::AccessDenied;
    entry.place = *place;
    int err = 0;
    entry.folder = openFolderOf(entry.place, entry.name, err);
    if (!entry.folder)
        return err == EXDEV ? msg::OsError::AccessDenied : msg::OsError::PathNotFound;
    // Tested after the folder is opened, so a path whose folder is missing gives error 3 even when
    // its last name is unusable.
    if (!isEntryName(entry.name))
        return msg::OsError::AccessDenied;
    return std::nullopt;
}

// Creates nothing; it only predicts whether a later creation or overwrite can work.
std::optional<msg::OsError> FileArea::checkCreatable(const std::string& path) const {
    Entry entry;
    if (auto e = entryOf(path, entry))
        return e;
    // Making an entry in a folder takes both write and search permission on it.
    if (::faccessat(entry.folder.get(), ".", W_OK | X_OK, 0) != 0)
        return msg::OsError::AccessDenied;
    // O_PATH looks the file up without opening its content, so a FIFO does not block here. A file
    // that does not exist yet passes.
    FileDescriptor existing(openAt(entry.place, O_PATH, 0));
    struct stat st {};
    // Only a regular file can be written over: a folder, a FIFO (whose open would wait for a reader)
    // or a device can not.
    if (existing && ::fstat(existing.get(), &st) == 0 && !S_ISREG(st.st_mode))
        return msg::OsError::AccessDenied;
    return std::nullopt;
}

// A path outside the area counts as not existing. Links are followed, so a link whose target is
// gone does not exist either.
bool FileArea::exists(const std::string& path) const {
    if (!isLocalPath(path))
        return false;
    auto place = locate(path);
    return place && FileDescriptor(openAt(*place, O_PATH, 0));
}

OpenedFile FileArea::open(const std::string& path, int flags, mode_t mode) const {
    OpenedFile out;
    if (!isLocalPath(path)) {
        out.error = msg::OsError::PathNotFound;
        return out;
    }
    auto place = locate(path);
    if (!place)
        return out;
    out.fd = FileDescriptor(openAt(*place, flags, mode));
    if (out.fd)
        return out;
    int err = errno;
    // ENOENT does not tell whether the file or a folder on the way is missing. Opening the parent
    // decides: if that works only the file is missing (error 2), otherwise the path is (error 3).
    if (err == ENOENT) {
        std::string leaf;
        int folderErr = 0;
        out.error =
            openFolderOf(*place, leaf, folderErr) ? msg::OsError::FileNotFound : msg::OsError::PathNotFound;
        return out;
    }
    out.error = osErrorFromErrno(err);
    return out;
}

// O_EXCL makes an existing file an error, so nothing is overwritten.
std::optional<msg::OsError> FileArea::createSparseFile(const std::string& path, uint64_t size) const {
    OpenedFile file = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
    // A creation cannot fail because the file itself is missing, so that error is reported as a
    // missing path.
    if (!file.fd)
        return file.error == msg::OsError::FileNotFound ? msg::OsError::PathNotFound : file.error;
    // Sets the length without writing data: the file reads as zeros and takes up disk blocks only
    // where something is written later.
    if (::ftruncate(file.fd.get(), static_cast<off_t>(size)) != 0) {
        // Saved first, because closing and removing the file may change errno.
        int err = errno;
        file.fd.reset();
        remove(path);
        return osErrorFromErrno(err);
    }
    return std::nullopt;
}

// Removes a link itself and not its target. Folders are refused; removeTree handles those.
std::optional<msg::OsError> FileArea::remove(const std::string& path) const {
    Entry entry;
    if (auto e = entryOf(path, entry))
        return e;
    if (::unlinkat(entry.folder.get(), entry.name.c_str(), 0) != 0)
        return osErrorFromErrno(errno);
    return std::nullopt;
}

// An existing target file is replaced in one step. A rename between file systems fails with EXDEV
// and so comes back as access denied.
std::optional<msg::OsError> FileArea::rename(const std::string& from, const std::string& to) const {
    Entry source, target;
    if (auto e = entryOf(from, source))
        return e;
    if (auto e = entryOf(to, target))
        return e;
    if (::renameat(source.folder.get(), source.name.c_str(), target.folder.get(), target.name.c_str()) != 0)
        return osErrorFromErrno(errno);
    return std::nullopt;
}

namespace {

// The top folder has depth 0, so folders down to depth 32 are handled. Each level keeps a
// descriptor open during the recursion, which this limit bounds as well.
constexpr int kMaxTreeDepth = 32;

// The names in the folder dirfd opens, "." and ".." left out.
std::optional<msg::OsError> namesIn(int dirfd, std::vector<std::string>& names) {
    // Opens the folder a second time because closedir closes the descriptor it was given, while
    // dirfd belongs to the caller and is still needed.
    int listFd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0)
        return osErrorFromErrno(errno);
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return osErrorFromErrno(errno);
    }
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    return std::nullopt;
}

// A folder's entry goes out before its content, as in "a", "a/x", "b", which is the order
// writeTree needs to recreate it. The budget is shared by the whole recursion.
std::optional<msg::OsError> readFolder(int dirfd, const std::string& prefix, std::vector<TreeEntry>& out,
                                       uint64_t& budget, int depth) {
    if (depth > kMaxTreeDepth)
        return msg::OsError::PathNotFound;
    std::vector<std::string> names;
    if (auto e = namesIn(dirfd, names))
        return e;
    std::sort(names.begin(), names.end()); // the same content gives the same backup
    for (const std::string& name : names) {
        struct stat st {};
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return osErrorFromErrno(errno);
        const std::string path = prefix + name;
        if (S_ISDIR(st.st_mode)) {
            FileDescriptor sub(
                ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub)
                return osErrorFromErrno(errno);
            out.push_back({path, true, {}});
            if (auto e = readFolder(sub.get(), path + "/", out, budget, depth + 1))
                return e;
        } else if (S_ISREG(st.st_mode)) {
            // Checked before the buffer is allocated, so a file larger than what remains costs no
            // memory.
            if (static_cast<uint64_t>(st.st_size) > budget)
                return msg::OsError::DiskFull;
            // The name may have been swapped since fstatat: O_NOFOLLOW refuses a link and
            // O_NONBLOCK keeps the open from waiting on a FIFO.
            FileDescriptor file(
                ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (!file)
                return osErrorFromErrno(errno);
            // The buffer has the size seen by fstatat, so a file that has grown since is cut there
            // and one that has shrunk keeps only the bytes read.
            TreeEntry entry{path, false, std::string(static_cast<size_t>(st.st_size), '\0')};
            const size_t done = posix::ReadFully(file.get(), entry.bytes.data(), entry.bytes.size()).bytes;
            entry.bytes.resize(done);
            budget -= done;
            out.push_back(std::move(entry));
        }
        // Links, pipes and devices are not part of a container.
    }
    return std::nullopt;
}

// Works from the deepest level up, since a folder can only be removed when empty. Links are
// unlinked without touching their targets. The first failure stops the work and leaves the rest in
// place.
std::optional<msg::OsError> removeFolderContent(int dirfd, int depth) {
    if (depth > kMaxTreeDepth)
        return msg::OsError::AccessDenied;
    std::vector<std::string> names;
    if (auto e = namesIn(dirfd, names))
        return e;
    for (const std::string& name : names) {
        struct stat st {};
        // An entry that vanished meanwhile needs no removal. One that is still there makes the
        // later removal of its parent fail as not empty.
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            FileDescriptor sub(
                ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub)
                return osErrorFromErrno(errno);
            if (auto e = removeFolderContent(sub.get(), depth + 1))
                return e;
            if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0)
                return osErrorFromErrno(errno);
        } else if (::unlinkat(dirfd, name.c_str(), 0) != 0) {
            return osErrorFromErrno(errno);
        }
    }
    return std::nullopt;
}

// A relative path of plain names only: nothing in it may climb out or be absolute.
bool isInsidePath(const std::string& path) {
    if (path.empty() || path.front() == '/' || path.back() == '/')
        return false;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        const std::string part =
            path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // Rejects "a//b" through its empty part and "a/../b" through its "..". A zero byte would
        // end the name early in the system calls, which would then act on a different name from
        // the one checked.
        if (!isEntryName(part) || part.find('\0') != std::string::npos)
            return false;
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return true;
}

} // namespace

// Follows links, so a link to a folder within the area counts as a folder.
bool FileArea::isFolder(const std::string& path) const {
    OpenedFile f = open(path, O_PATH | O_DIRECTORY);
    return static_cast<bool>(f.fd);
}

// Makes one level only; the parent must exist. A name already taken, even by a folder, gives
// access denied.
std::optional<msg::OsError> FileArea::makeFolder(const std::string& path) const {
    Entry entry;
    if (auto e = entryOf(path, entry))
        return e;
    if (::mkdirat(entry.folder.get(), entry.name.c_str(), 0755) != 0)
        return errno == ENOENT ? msg::OsError::PathNotFound : osErrorFromErrno(errno);
    return std::nullopt;
}

// The limit counts the bytes of file content in total, and exceeding it is reported as a full
// disk. On an error out may already hold some entries.
std::optional<msg::OsError> FileArea::readTree(const std::string& path, std::vector<TreeEntry>& out,
                                               uint64_t limit) const {
    OpenedFile folder = open(path, O_RDONLY | O_DIRECTORY);
    if (!folder.fd)
        return folder.error;
    uint64_t budget = limit;
    return readFolder(folder.fd.get(), "", out, budget, 0);
}

// The target folder must exist, and each entry's parent must come before it in the list. Existing
// names are not overwritten but end the work with an error, leaving what was written so far.
std::optional<msg::OsError> FileArea::writeTree(const std::string& path,
                                                const std::vector<TreeEntry>& entries) const {
    OpenedFile folder = open(path, O_RDONLY | O_DIRECTORY);
    if (!folder.fd)
        return folder.error;
    for (const TreeEntry& e : entries) {
        if (!isInsidePath(e.path))
            return msg::OsError::AccessDenied;
        // Each folder on the way is opened without following a link, one name at a time.
        FileDescriptor at(::dup(folder.fd.get()));
        size_t start = 0;
        std::string leaf = e.path;
        // For "a/b/c" this opens "a", then "b" inside it, and leaves start at 4, so the leaf is
        // "c".
        for (size_t slash; (slash = leaf.find('/', start)) != std::string::npos;) {
            const std::string part = leaf.substr(start, slash - start);
            FileDescriptor next(
                ::openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next)
                return osErrorFromErrno(errno);
            at = std::move(next);
            start = slash + 1;
        }
        leaf = leaf.substr(start);
        if (e.folder) {
            if (::mkdirat(at.get(), leaf.c_str(), 0755) != 0)
                return osErrorFromErrno(errno);
            continue;
        }
        FileDescriptor file(
            ::openat(at.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!file)
            return osErrorFromErrno(errno);
        if (const posix::Transfer written = posix::WriteFully(file.get(), e.bytes.data(), e.bytes.size());
            written.error != 0)
            return osErrorFromErrno(written.error);
        // Brings write errors that the kernel would otherwise report late to light before the
        // entry counts as written.
        if (::fsync(file.get()) != 0)
            return osErrorFromErrno(errno);
    }
    return std::nullopt;
}

std::optional<msg::OsError> FileArea::removeTree(const std::string& path) const {
    Entry entry;
    if (auto e = entryOf(path, entry))
        return e;
    // O_NOFOLLOW refuses a link as the top of the tree, so the folder it points to is not emptied.
    FileDescriptor folder(
        ::openat(entry.folder.get(), entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder)
        return osErrorFromErrno(errno);
    if (auto e = removeFolderContent(folder.get(), 0))
        return e;
    if (::unlinkat(entry.folder.get(), entry.name.c_str(), AT_REMOVEDIR) != 0)
        return osErrorFromErrno(errno);
    return std::nullopt;
}

// Rewrites path in place until its last name is no link; on success or when the path cannot be
// resolved it returns nothing.
std::optional<msg::OsError> FileArea::followLinks(std::string& path) const {
    constexpr int kMostLinks = 40; // as the kernel follows them
    // Rounds 0 to 40: a chain of 40 links is followed in the first 40 and the last finds the real
    // name. A longer chain or a loop runs out and gives error 3.
    for (int followed = 0; followed <= kMostLinks; ++followed) {
        Entry entry;
        if (entryOf(path, entry))
            return std::nullopt; // whoever uses the path finds out why it cannot
        std::string target(PATH_MAX, '\0');
        const ssize_t n = ::readlinkat(entry.folder.get(), entry.name.c_str(), target.data(), target.size());
        // readlinkat fails on anything but a link. A result that fills the buffer may have been
        // cut short, so it is not used.
        if (n < 0 || static_cast<size_t>(n) >= target.size())
            return std::nullopt; // no link
        target.resize(static_cast<size_t>(n));
        // A relative target counts from the link's own folder: "/d/a" pointing to "b" gives
        // "/d/b". The next round checks the new path against the area again.
        path = target[0] == '/' ? target : path.substr(0, path.rfind('/') + 1) + target;
    }
    return msg::OsError::PathNotFound;
}

// The result is a single path component: "a/b" gives "a_b", an empty name "_" and ".." gives
// "_..". Different names can give the same result, so callers must check for a clash.
std::string fileNameFor(const std::string& name) {
    std::string out;
    for (char c : name)
        out += (c == '/' || c == '\0') ? '_' : c;
    if (out.empty() || out == "." || out == "..")
        out = "_" + out;
    return out;
}

} // namespace sqlemu
