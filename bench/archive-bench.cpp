// archive-bench [--threads N] INPUT OUTPUT.zip: INPUT added to OUTPUT.zip by the
// window's archive component (compressed, written, read back and checked), as
// the archive step adds a backup file. Prints what it stored; exit status 1
// when nothing was.

#include "archive/TZip.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int usage() {
    std::fprintf(stderr, "usage: archive-bench [--threads N] INPUT OUTPUT.zip\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    unsigned threads = 0;
    int i = 1;
    if (i < argc && std::string(argv[i]) == "--threads") {
        if (i + 1 >= argc)
            return usage();
        char* end = nullptr;
        const unsigned long n = std::strtoul(argv[i + 1], &end, 10);
        if (!end || *end != '\0' || n == 0)
            return usage();
        threads = static_cast<unsigned>(n);
        i += 2;
    }
    if (argc - i != 2)
        return usage();

    TZip zip;
    zip.Threads = threads;
    zip.SetArchiveFile(argv[i + 1]);
    zip.FileSpec = {argv[i]};
    const int stored = zip.Compress();
    if (stored < 1) {
        std::fprintf(stderr, "archive-bench: nothing stored: %s\n", zip.LastError().c_str());
        return 1;
    }
    std::printf("%d file stored in %s\n", stored, zip.ArchiveFile().c_str());
    return 0;
}
