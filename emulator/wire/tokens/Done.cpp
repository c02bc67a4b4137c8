#include "emulator/wire/tokens/Done.h"
#include "emulator/wire/tokens/TokenTypes.h"

namespace sqlemu::tds {

void writeDone(TokenWriter& w, DoneKind kind, uint16_t status, uint16_t curCmd, uint64_t rowCount) {
    w.u8(kind == DoneKind::Done       ? kTokenDone
         : kind == DoneKind::DoneProc ? kTokenDoneProc
                                      : kTokenDoneInProc);
    w.u16(status);
    w.u16(curCmd);
    if (atLeast72(w.version())) {
        w.u64(rowCount);
    } else {
        w.u32(static_cast<uint32_t>(rowCount));
    }
}
} // namespace sqlemu::tds
