#include "emulator/wire/tokens/LoginAck.h"

namespace sqlemu::tds {

void writeLoginAck(TokenWriter& w, ServerVersion server) {
    static constexpr std::string_view kProgram = "Microsoft SQL Server";
    uint8_t build[4] = {};
    switch (server) {
    case ServerVersion::V2000:
        build[0] = 8, build[1] = 0, build[2] = 0x07, build[3] = 0xF7; // 8.00.2039
        break;
    case ServerVersion::V2005:
        build[0] = 9, build[1] = 0, build[2] = 0x13, build[3] = 0x88; // 9.00.5000
        break;
    case ServerVersion::V2012:
        build[0] = 11, build[1] = 0, build[2] = 0x08, build[3] = 0x34; // 11.0.2100
        break;
    }
    uint32_t tdsVersion = w.version() == Version::V70 ? 0x07000000u : static_cast<uint32_t>(w.version());
    w.u8(0xAD);
    w.u16(static_cast<uint16_t>(1 + 4 + 1 + 2 * kProgram.size() + 4));
    w.u8(1);
    for (int i = 3; i >= 0; --i) {
        w.u8(static_cast<uint8_t>(tdsVersion >> (8 * i)));
    }
    w.bVarchar(kProgram);
    w.raw(build, 4);
}
} // namespace sqlemu::tds
