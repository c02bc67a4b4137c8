// Bounds-checked reading of a client message's fields: every read past the end throws
// ProtocolError, so a hostile or cut-short message ends the connection and nothing else.
#pragma once

#include "emulator/Utf16.h"
#include "emulator/wire/Packet.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sqlemu::tds {

class ByteReader {
public:
    ByteReader(const std::vector<uint8_t>& bytes, size_t at) : p_(bytes), at_(at) {}

    bool atEnd() const { return at_ >= p_.size(); }
    size_t left() const { return at_ < p_.size() ? p_.size() - at_ : 0; }
    uint8_t peek() const {
        need(1);
        return p_[at_];
    }
    uint8_t u8() {
        need(1);
        return p_[at_++];
    }
    uint16_t u16() {
        need(2);
        uint16_t v = readU16le(&p_[at_]);
        at_ += 2;
        return v;
    }
    uint32_t u32() {
        need(4);
        uint32_t v = readU32le(&p_[at_]);
        at_ += 4;
        return v;
    }
    uint64_t u64() {
        uint64_t lo = u32();
        uint64_t hi = u32();
        return lo | (hi << 32);
    }
    std::vector<uint8_t> bytes(size_t n) {
        need(n);
        std::vector<uint8_t> out(p_.begin() + static_cast<std::ptrdiff_t>(at_),
                                 p_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
        at_ += n;
        return out;
    }
    // UTF-16 text of n code units.
    std::string utf16(size_t units) {
        need(2 * units);
        std::string out = utf16leToUtf8(&p_[at_], 2 * units);
        at_ += 2 * units;
        return out;
    }
    // B_VARCHAR: one byte of length in code units, then the text.
    std::string bVarchar() { return utf16(u8()); }

private:
    void need(size_t n) const {
        if (left() < n) {
            throw ProtocolError("message cut short");
        }
    }
    const std::vector<uint8_t>& p_;
    size_t at_;
};

} // namespace sqlemu::tds
