// Any bytes as a raw Deflate stream: the walker and the search from the end
// never crash and never read outside the bytes, and what the search answers ends
// in the last byte; wherever zlib's inflate finds a final block, the walker
// finds the same one; and such a stream, spliced and ended with an empty final
// block, still inflates with zlib to the same bytes, ending where it does.
#include "archive/DeflateSplice.h"
#include "tests/support/ZlibFinalBlock.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace {

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The walker reads exactly these bytes: none past them for ASan to miss.
    const std::vector<uint8_t> bytes(data, data + size);
    const ZlibFinalBlock z = ZlibFindFinalBlock(bytes.data(), bytes.size());
    if (const auto found = archive::FinalBlockFromEnd(bytes.data(), bytes.size()))
        if ((found->end + 7) / 8 != bytes.size() || found->header >= found->end)
            fault("the search from the end answers a block that does not end in the last byte");
    archive::FinalBlock walked;
    try {
        walked = archive::FindFinalBlock(bytes.data(), bytes.size());
    } catch (const std::runtime_error&) {
        if (z.inflates)
            fault("the walker refuses a stream that zlib inflates");
        return 0;
    }
    if (!z.inflates)
        return 0;
    if (walked.header != z.header || walked.end != z.end)
        fault("the walker and zlib find different final blocks");

    // Spliced, as a chunk of the archive step's is, once cut after its final block.
    const size_t whole = static_cast<size_t>((z.end + 7) / 8);
    std::vector<uint8_t> spliced(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(whole));
    spliced.resize(whole + archive::kSpliceGrowth);
    spliced.resize(archive::EndWithoutFinalBlock(spliced.data(), whole, spliced.size()));
    spliced.insert(spliced.end(), {0x03, 0x00});
    const ZlibFinalBlock after = ZlibFindFinalBlock(spliced.data(), spliced.size());
    if (!after.inflates || after.produced != z.produced || after.end != spliced.size() * 8 - 6)
        fault("the spliced stream does not inflate to the same bytes");
    return 0;
}
