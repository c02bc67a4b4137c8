// Feeds arbitrary text to the statement parser; it must never crash or throw.
#include "emulator/engine/Engine.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)sqlemu::parseBatchOnly(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
