#include "emulator/wire/RpcRequest.h"

#include "emulator/Messages.h"
#include "emulator/wire/AllHeaders.h"
#include "emulator/wire/ByteReader.h"
#include "emulator/wire/DataTypes.h"

namespace sqlemu::tds {

namespace {

// SQL Server takes at most this many parameters in one call.
constexpr size_t kMaxParameters = 2100;
// Calls in one request: far more than any client sends, few enough to bound what one holds.
constexpr size_t kMaxCalls = 4096;

// What separates one call from the next: the batch flag (0x80 before 7.2, 0xFF from 7.2 on) or,
// from 7.2 on, the no-exec flag 0xFE.
bool isCallSeparator(uint8_t b, Version version) {
    return atLeast72(version) ? (b == 0xFF || b == 0xFE) : b == 0x80;
}

} // namespace

RpcRequest parseRpcRequest(const std::vector<uint8_t>& payload, Version version) {
    ByteReader r(payload, skipAllHeaders(payload, version));
    RpcRequest request;
    std::vector<ProcedureCall>& calls = request.calls;
    for (;;) {
        if (calls.size() == kMaxCalls) {
            throw ProtocolError("too many calls in one request");
        }
        ProcedureCall call;
        uint16_t nameLength = r.u16();
        if (nameLength == 0xFFFF) {
            call.procedureId = r.u16();
            call.procedure = wellKnownProcedureName(call.procedureId);
            if (call.procedure.empty()) {
                call.procedure = '#';
                call.procedure += std::to_string(call.procedureId);
            }
        } else {
            call.procedure = r.utf16(nameLength);
        }
        call.options = r.u16();
        while (!r.atEnd() && !isCallSeparator(r.peek(), version)) {
            if (call.parameters.size() == kMaxParameters) {
                throw ProtocolError("too many parameters");
            }
            ProcedureParameter p;
            p.name = r.bVarchar();
            p.output = (r.u8() & 0x01) != 0;
            TypeInfo type;
            try {
                type = readTypeInfo(r, version);
            } catch (const UnknownDataType& e) {
                request.calls.clear();
                request.refusal =
                    msg::rpcUnknownDataType(static_cast<int>(call.parameters.size()) + 1, p.name, e.id);
                return request;
            }
            p.type = columnFor(type);
            p.value = readValue(r, type);
            call.parameters.push_back(std::move(p));
        }
        calls.push_back(std::move(call));
        if (r.atEnd()) {
            break;
        }
        r.u8(); // the separator
        if (r.atEnd()) {
            break;
        }
    }
    return request;
}

} // namespace sqlemu::tds
