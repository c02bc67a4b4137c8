// The byte buffer a reply's tokens are written into, for one negotiated TDS version, with the
// field encodings every token family uses. The families are in wire/tokens/.
#pragma once

#include "emulator/wire/ProtocolVersion.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sqlemu::tds {

class TokenWriter {
public:
    TokenWriter(Version version, std::string serverName);

    Version version() const { return version_; }
    // The name the server gives in its messages.
    const std::string& serverName() const { return serverName_; }
    std::vector<uint8_t>& bytes() { return out_; }

    void u8(uint8_t v) { out_.push_back(v); }
    void u16(uint16_t v);
    void u32(uint32_t v);
    void u64(uint64_t v);
    void raw(const uint8_t* data, size_t size);
    // Text with a length in UTF-16 units: one byte (cut at 255 units), or two (cut at 8000).
    void bVarchar(std::string_view utf8);
    void usVarchar(std::string_view utf8);

private:
    Version version_;
    std::string serverName_;
    std::vector<uint8_t> out_;
};

} // namespace sqlemu::tds
