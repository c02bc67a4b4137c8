// Text in UTF-16: TDS carries UTF-16LE, the emulator works in UTF-8, and the code page
// converts by UTF-16 code units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sqlemu {

// UTF-16LE to UTF-8; unpaired surrogates and a trailing odd byte become U+FFFD.
std::string utf16leToUtf8(const uint8_t* data, size_t size);
// UTF-8 to UTF-16LE; malformed sequences become U+FFFD.
std::vector<uint8_t> utf8ToUtf16le(std::string_view text);

// The UTF-16 code units the text takes.
size_t utf16Units(std::string_view utf8);
// Cuts text to at most maxUnits UTF-16 code units without splitting a pair.
std::string truncateUtf16(std::string_view utf8, size_t maxUnits);

} // namespace sqlemu
