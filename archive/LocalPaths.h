#pragma once

// The folder and the file name a path of this machine splits into, at its last
// "/". The archive writer's paths are this machine's, as the file system's
// bytes; the window's texts, which may name the server's places, are split by
// ops/ServerPaths.h instead.

#include <string>

namespace archive {

// "." for a path without a "/", "/" for a name at the root.
inline std::string FolderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Everything after the last "/"; empty when the path ends in one.
inline std::string FileNameOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace archive
