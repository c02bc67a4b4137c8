// Attention (packet type 6): a header-only message by which a client cancels its running request.
// The server stops at the statement's next step, ends the current reply, and then acknowledges
// the attention in a message of its own.
#pragma once

#include "emulator/wire/TokenWriter.h"

namespace sqlemu::tds {

// The acknowledgement: a DONE with DONE_ATTN and no count.
void writeAttentionAcknowledgement(TokenWriter& w);

} // namespace sqlemu::tds
