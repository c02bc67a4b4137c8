#include "emulator/wire/tokens/ReturnValue.h"
#include "emulator/wire/tokens/TokenTypes.h"

#include "emulator/wire/DataTypes.h"

namespace sqlemu::tds {

void writeReturnStatus(TokenWriter& w, int32_t status) {
    w.u8(kTokenReturnStatus);
    w.u32(static_cast<uint32_t>(status));
}
void writeReturnValue(TokenWriter& w, uint16_t ordinal, const std::string& name, const ColumnDef& type,
                      const Value& value) {
    ColumnDef c = normalised(type, w.version());
    c.nullable = true;
    w.u8(kTokenReturnValue);
    w.u16(ordinal);
    w.bVarchar(name);
    w.u8(0x01); // an output parameter
    if (atLeast72(w.version())) {
        w.u32(0);
    } else {
        w.u16(0);
    }
    w.u16(kColumnNullable);
    writeTypeInfo(w, c);
    writeValue(w, c, value);
}

} // namespace sqlemu::tds
