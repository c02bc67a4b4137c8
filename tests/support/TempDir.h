#pragma once

// The one temporary folder of every test: made under the system's temporary folder
// ($TMPDIR, or /tmp) with a name no other test has, and removed with everything in
// it when it goes out of scope. A folder that cannot be made is an exception, so a
// test never goes on with a path that names nothing of its own.
//
//   TempDir state;
//   config.stateDir = state.path();
//
// The window tests use it through TempFolder (TestFiles.h), which gives the path in
// Qt's terms and reads and writes files in it.

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

class TempDir {
public:
    TempDir() {
        const std::filesystem::path base = std::filesystem::temp_directory_path();
        std::string pattern = (base / "velkora-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot create a temporary folder under " + base.string() + ": " +
                                     std::strerror(errno));
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};
