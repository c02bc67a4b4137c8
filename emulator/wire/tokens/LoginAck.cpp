#include "emulator/wire/tokens/LoginAck.h"
#include "emulator/wire/tokens/TokenTypes.h"

#include "emulator/Product.h"

namespace sqlemu::tds {

void writeLoginAck(TokenWriter& w, ServerVersion server) {
    static constexpr std::string_view kProgram = "Microsoft SQL Server";
    const Product& p = product(server);
    const uint8_t build[4] = {static_cast<uint8_t>(p.major), static_cast<uint8_t>(p.minor),
                              static_cast<uint8_t>(p.build >> 8), static_cast<uint8_t>(p.build)};
    uint32_t tdsVersion = w.version() == Version::V70 ? 0x07000000u : static_cast<uint32_t>(w.version());
    w.u8(kTokenLoginAck);
    w.u16(static_cast<uint16_t>(1 + 4 + 1 + 2 * kProgram.size() + 4));
    w.u8(1);
    for (int i = 3; i >= 0; --i) {
        w.u8(static_cast<uint8_t>(tdsVersion >> (8 * i)));
    }
    w.bVarchar(kProgram);
    w.raw(build, 4);
}
} // namespace sqlemu::tds
