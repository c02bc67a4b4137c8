#include "emulator/wire/TokenWriter.h"

#include "emulator/Utf16.h"

namespace sqlemu::tds {

TokenWriter::TokenWriter(Version version, std::string serverName)
    : version_(version), serverName_(std::move(serverName)) {}

void TokenWriter::u16(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v));
    out_.push_back(static_cast<uint8_t>(v >> 8));
}

void TokenWriter::u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

void TokenWriter::u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

void TokenWriter::raw(const uint8_t* data, size_t size) {
    out_.insert(out_.end(), data, data + size);
}

void TokenWriter::bVarchar(std::string_view utf8) {
    std::vector<uint8_t> w = utf8ToUtf16le(truncateUtf16(utf8, 255));
    u8(static_cast<uint8_t>(w.size() / 2));
    out_.insert(out_.end(), w.begin(), w.end());
}

void TokenWriter::usVarchar(std::string_view utf8) {
    std::vector<uint8_t> w = utf8ToUtf16le(truncateUtf16(utf8, 8000));
    u16(static_cast<uint16_t>(w.size() / 2));
    out_.insert(out_.end(), w.begin(), w.end());
}

} // namespace sqlemu::tds
