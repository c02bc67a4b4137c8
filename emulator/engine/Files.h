// The database and backup files at the paths clients give, where the server may open them, and how
// Windows would name what goes wrong with them.
#pragma once

#include "emulator/Messages.h"
#include "posix/FileDescriptor.h"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sqlemu {

// Maps errno of a failed open or create to the Windows error SQL Server reports.
msg::OsError osErrorFromErrno(int err);

using posix::FileDescriptor;

// A file opened, or the Windows error that kept it shut.
struct OpenedFile {
    FileDescriptor fd;
    msg::OsError error = msg::OsError::AccessDenied; // when fd is not open
};

// One entry of a folder's content, its path relative to the folder ('/' between folders).
struct TreeEntry {
    std::string path;
    bool folder = false;
    std::string bytes; // a file's content
};

// Where the paths that statements name may lead. By default anywhere the server's account may
// go, as on a real server. Given a root, only beneath it, and beneath the server's own data
// folder: the kernel resolves each path beneath the folder opened at the start (openat2 with
// RESOLVE_BENEATH), so that neither "..", an absolute link, nor a link swapped in meanwhile
// leads out. Outside is "access denied" (error 5), whether anything is there or not.
//
// A path is a text of this machine only when it is absolute; any other (a Windows path) names
// nothing here: error 3.
class FileArea {
public:
    FileArea() = default;
    // Throws std::runtime_error when a folder cannot be opened, or this kernel cannot resolve
    // paths beneath one.
    FileArea(const std::filesystem::path& root, const std::filesystem::path& dataFolder);
    FileArea(FileArea&&) noexcept = default;
    FileArea& operator=(FileArea&&) noexcept = default;

    bool restricted() const { return !folders_.empty(); }

    // Why a file cannot be created at path, as Windows would say it (anything there but a regular
    // file is access denied); nothing when it can.
    std::optional<msg::OsError> checkCreatable(const std::string& path) const;
    bool exists(const std::string& path) const;
    // open(2): a missing folder on the way is error 3, a missing file error 2.
    OpenedFile open(const std::string& path, int flags, mode_t mode = 0) const;
    // Creates a sparse file of the given size; fails when something is already there.
    std::optional<msg::OsError> createSparseFile(const std::string& path, uint64_t size) const;
    // Removes the file itself (a link, not what it leads to).
    std::optional<msg::OsError> remove(const std::string& path) const;
    // Puts from in the place of to, replacing what is there (a link itself, never its target).
    std::optional<msg::OsError> rename(const std::string& from, const std::string& to) const;
    // Follows path while its last component is a symbolic link, as opening it would, so that a
    // file put in its place lands where the link leads; the place reached is checked as every path
    // is when it is used. Error 3 for links that lead on and on.
    std::optional<msg::OsError> followLinks(std::string& path) const;

    // Folders (FILESTREAM containers, full-text catalogues). Inside a folder nothing follows a link:
    // links are left out when read and removed as links.
    bool isFolder(const std::string& path) const;
    // Creates the folder; its parent must be there, and nothing at path (error 183 reads as 5 here).
    std::optional<msg::OsError> makeFolder(const std::string& path) const;
    // The folders and files beneath path, folders before what they hold; at most limit bytes in all.
    std::optional<msg::OsError> readTree(const std::string& path, std::vector<TreeEntry>& out,
                                         uint64_t limit) const;
    // Writes entries into the folder at path, which is there; every name is checked to stay inside.
    std::optional<msg::OsError> writeTree(const std::string& path,
                                          const std::vector<TreeEntry>& entries) const;
    // Removes the folder with everything in it.
    std::optional<msg::OsError> removeTree(const std::string& path) const;

private:
    struct Folder {
        std::vector<std::filesystem::path> spellings; // as given and as resolved
        FileDescriptor fd;
    };
    struct Place;
    struct Entry;
    std::optional<Place> locate(const std::string& path) const;
    std::optional<msg::OsError> entryOf(const std::string& path, Entry& entry) const;
    int openAt(const Place& place, int flags, mode_t mode) const;
    FileDescriptor openFolderOf(const Place& place, std::string& leaf, int& err) const;

    std::vector<Folder> folders_; // empty: anywhere
};

// A file name made from a database name never leaves the folder it is meant for.
std::string fileNameFor(const std::string& name);

} // namespace sqlemu
