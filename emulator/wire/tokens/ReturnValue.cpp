#include "emulator/wire/tokens/ReturnValue.h"

namespace sqlemu::tds {

void writeReturnStatus(TokenWriter& w, int32_t status) {
    w.u8(0x79);
    w.u32(static_cast<uint32_t>(status));
}
} // namespace sqlemu::tds
