#include "emulator/engine/Files.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace sqlemu {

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

std::optional<msg::OsError> checkCreatable(const std::string& path) {
    if (path.empty() || path[0] != '/')
        return msg::OsError::PathNotFound;
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    struct stat st {};
    if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return msg::OsError::PathNotFound;
    if (::access(parent.c_str(), W_OK | X_OK) != 0)
        return msg::OsError::AccessDenied;
    struct stat fst {};
    if (::stat(path.c_str(), &fst) == 0 && S_ISDIR(fst.st_mode))
        return msg::OsError::AccessDenied;
    return std::nullopt;
}

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::optional<msg::OsError> createSparseFile(const std::string& path, uint64_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno == ENOENT ? msg::OsError::PathNotFound : osErrorFromErrno(errno);
    bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    int err = errno;
    ::close(fd);
    if (!ok) {
        ::unlink(path.c_str());
        return osErrorFromErrno(err);
    }
    return std::nullopt;
}

std::string fileNameFor(const std::string& name) {
    std::string out;
    for (char c : name)
        out += (c == '/' || c == '\0') ? '_' : c;
    if (out.empty() || out == "." || out == "..")
        out = "_" + out;
    return out;
}

} // namespace sqlemu
