// RPC requests built by hand, and a reading of whole replies (result sets, return values and
// statuses included), for tests that must see exactly what a procedure call sends back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sqlemu::testing {

// One parameter as a client writes it: name, status byte, TYPE_INFO and value.
struct RpcParameter {
    std::string name;
    bool output = false;
    std::vector<uint8_t> typeAndValue;
};

RpcParameter intParameter(const std::string& name, std::optional<int32_t> value, bool output = false);
RpcParameter bigintParameter(const std::string& name, int64_t value);
RpcParameter bitParameter(const std::string& name, bool value);
// days since 1900-01-01 and 1/300 s since midnight
RpcParameter datetimeParameter(const std::string& name, int32_t days, uint32_t ticks);
// NVARCHAR(4000) or, with varchar, a single-byte BIGVARCHAR(8000); tds71 adds the collation.
RpcParameter textParameter(const std::string& name, const std::string& text, bool tds71,
                           bool varchar = false);
// A parameter of a type id the server cannot know (0x2A, DATETIME2 of 7.3, with its scale).
RpcParameter datetime2Parameter(const std::string& name);

struct RpcCallSpec {
    std::string procedure; // by name when not empty
    uint16_t id = 0;       // else by well-known id
    std::vector<RpcParameter> parameters;
};

// The RPC message of the calls, with ALL_HEADERS and the 7.2 separators when tds72.
std::vector<uint8_t> rpcMessage(const std::vector<RpcCallSpec>& calls, bool tds72);

// What a reply holds, token by token, with values as text ("NULL" for NULL).
struct ReplyEvent {
    enum Kind {
        Message,
        Columns,
        Row,
        Done,
        DoneProc,
        DoneInProc,
        ReturnStatus,
        ReturnValue,
        EnvChange
    } kind;
    int32_t number = 0;              // Message: its number; ReturnStatus: the status; EnvChange: its type
    uint16_t status = 0;             // the DONE family's status
    uint64_t count = 0;              // the DONE family's count
    std::string text;                // Message: its text; ReturnValue: its name
    std::vector<std::string> values; // Row, ReturnValue: the values; Columns: the type ids in hex
};
// Throws std::runtime_error on a token or type it does not know.
std::vector<ReplyEvent> readReply(const std::vector<uint8_t>& reply, bool tds72);

// The kinds in order, as one text ("Columns Row DoneInProc ReturnValue ReturnStatus DoneProc").
std::string kindsOf(const std::vector<ReplyEvent>& events);

} // namespace sqlemu::testing
