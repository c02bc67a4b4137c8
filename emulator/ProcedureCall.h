// A remote procedure call as the wire layer reads it from an RPC request and the engine runs it:
// the procedure, by name or by its well-known id, and its typed parameters.
#pragma once

#include "emulator/Reply.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sqlemu {

struct ProcedureParameter {
    std::string name;    // "@P1", or empty when given by position
    bool output = false; // passed by reference: its value comes back as a RETURNVALUE
    ColumnDef type;      // the type the client gave it
    Value value;         // std::monostate for NULL
};

// The procedures clients call by id instead of by name.
inline constexpr uint16_t kProcExecuteSql = 10;
inline constexpr uint16_t kProcPrepare = 11;
inline constexpr uint16_t kProcExecute = 12;
inline constexpr uint16_t kProcPrepExec = 13;
inline constexpr uint16_t kProcUnprepare = 15;

struct ProcedureCall {
    std::string procedure;    // as sent, or the name of the well-known id
    uint16_t procedureId = 0; // the well-known id; 0 when sent by name
    uint16_t options = 0;     // 0x01 with recompile, 0x02 no metadata
    std::vector<ProcedureParameter> parameters;
};

// The name SQL Server gives well-known procedure id (1 to 15); empty for any other.
std::string wellKnownProcedureName(uint16_t id);

// The call written as the EXEC statement it stands for, for the statement log and the faults.
std::string callAsText(const ProcedureCall& call);

// A value written as a literal of T-SQL: N'text' with quotes doubled, digits, NULL.
std::string valueAsLiteral(const ColumnDef& type, const Value& value);

} // namespace sqlemu
