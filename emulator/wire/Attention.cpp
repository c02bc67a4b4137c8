#include "emulator/wire/Attention.h"

#include "emulator/wire/tokens/Done.h"

namespace sqlemu::tds {

void writeAttentionAcknowledgement(TokenWriter& w) {
    writeDone(w, DoneKind::Done, kDoneAttention, 0, 0);
}

} // namespace sqlemu::tds
