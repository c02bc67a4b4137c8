#include "emulator/wire/tokens/ColMetadataRow.h"
#include "emulator/wire/tokens/TokenTypes.h"

#include "emulator/wire/DataTypes.h"

#include <algorithm>

namespace sqlemu::tds {

std::vector<ColumnDef> writeColMetadata(TokenWriter& w, const std::vector<ColumnDef>& cols) {
    std::vector<ColumnDef> columns;
    for (const auto& c : cols) {
        columns.push_back(normalised(c, w.version()));
    }
    w.u8(kTokenColMetadata);
    w.u16(columns.empty() ? kNoMetadata : static_cast<uint16_t>(std::min<size_t>(columns.size(), 4096)));
    if (columns.size() > 4096) {
        columns.resize(4096);
    }
    for (const auto& c : columns) {
        if (atLeast72(w.version())) {
            w.u32(0);
        } else {
            w.u16(0);
        }
        w.u16(c.nullable ? kColumnNullable : 0);
        writeTypeInfo(w, c);
        w.bVarchar(c.name);
    }
    return columns;
}

void writeRow(TokenWriter& w, const std::vector<ColumnDef>& columns, const std::vector<Value>& values) {
    w.u8(kTokenRow);
    static const Value kNull{};
    for (size_t i = 0; i < columns.size(); ++i) {
        writeValue(w, columns[i], i < values.size() ? values[i] : kNull);
    }
}

} // namespace sqlemu::tds
