// unzip-bench ARCHIVE.zip: the archive's one entry unpacked beside it, checked
// as it goes, exactly as a restore from an archive unpacks it; prints the new
// file's path, which the caller removes. Exit status 1, with the reason, when
// nothing was unpacked.

#include "archive/ZipExtract.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: unzip-bench ARCHIVE.zip\n");
        return 2;
    }
    try {
        const archive::ExtractedFile file = archive::ExtractSoleEntry(argv[1]);
        std::printf("%s\n", file.path.c_str());
    } catch (const archive::ExtractError& e) {
        std::fprintf(stderr, "unzip-bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
