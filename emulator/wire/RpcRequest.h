// The RPC request (packet type 3): one or more procedure calls, each by name or by well-known id,
// with its option flags and its typed parameters.
#pragma once

#include "emulator/ProcedureCall.h"
#include "emulator/wire/ProtocolVersion.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace sqlemu::tds {

struct RpcRequest {
    std::vector<ProcedureCall> calls;
    // Set when a parameter has a type this server does not know: nothing of the request can run, and
    // this is SQL Server's answer (8009).
    std::optional<Message> refusal;
};

// The calls in their order, after the ALL_HEADERS of 7.2 and later. Throws ProtocolError when a
// call is cut short.
RpcRequest parseRpcRequest(const std::vector<uint8_t>& payload, Version version);

} // namespace sqlemu::tds
