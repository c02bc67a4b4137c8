#include "emulator/wire/DataTypes.h"

#include "emulator/CodePage.h"
#include "emulator/Utf16.h"

#include <algorithm>
#include <cstring>

namespace sqlemu::tds {

namespace {

uint8_t numericBytes(uint8_t precision) {
    if (precision <= 9) {
        return 5;
    }
    if (precision <= 19) {
        return 9;
    }
    if (precision <= 28) {
        return 13;
    }
    return 17;
}

uint8_t fixedWidth(SqlType t) {
    switch (t) {
    case SqlType::TinyInt:
    case SqlType::Bit:
        return 1;
    case SqlType::SmallInt:
        return 2;
    case SqlType::Int:
        return 4;
    default:
        return 8;
    }
}

int64_t asInteger(const Value& v) {
    if (auto* i = std::get_if<int64_t>(&v)) {
        return *i;
    }
    return 0;
}

std::string asText(const Value& v) {
    if (auto* s = std::get_if<std::string>(&v)) {
        return *s;
    }
    if (auto* i = std::get_if<int64_t>(&v)) {
        return std::to_string(*i);
    }
    if (auto* x = std::get_if<VariantValue>(&v)) {
        if (auto* i = std::get_if<int64_t>(&x->value)) {
            return std::to_string(*i);
        }
        return std::get<std::string>(x->value);
    }
    return {};
}

double asDouble(const Value& v) {
    if (auto* d = std::get_if<double>(&v)) {
        return *d;
    }
    return static_cast<double>(asInteger(v));
}

void writeDouble(TokenWriter& w, double d) {
    uint64_t bits = 0;
    std::memcpy(&bits, &d, sizeof bits);
    w.u64(bits);
}

} // namespace

ColumnDef normalised(ColumnDef c, Version version) {
    // TDS 7.0 has neither bigint nor sql_variant: SQL Server 2000 sends them to a 7.0 client as
    // decimal(19,0) and nvarchar(4000).
    if (version == Version::V70 && c.type == SqlType::BigInt) {
        c.type = SqlType::Numeric;
        c.precision = 19;
        c.scale = 0;
    }
    if (version == Version::V70 && c.type == SqlType::Variant) {
        c.type = SqlType::NVarChar;
        c.maxBytes = 8000;
    }
    switch (c.type) {
    case SqlType::NVarChar:
        c.maxBytes = std::clamp<uint16_t>(static_cast<uint16_t>(c.maxBytes & ~1u), 2, 8000);
        break;
    case SqlType::Char:
    case SqlType::VarChar:
    case SqlType::VarBinary:
        c.maxBytes = std::clamp<uint16_t>(c.maxBytes, 1, 8000);
        break;
    case SqlType::Numeric:
        c.precision = c.precision == 0 ? 18 : std::min<uint8_t>(c.precision, 38);
        c.scale = std::min(c.scale, c.precision);
        break;
    default:
        break;
    }
    return c;
}

void writeTypeInfo(TokenWriter& w, const ColumnDef& c) {
    switch (c.type) {
    case SqlType::TinyInt:
    case SqlType::SmallInt:
    case SqlType::Int:
    case SqlType::BigInt:
        if (c.nullable) {
            w.u8(kIntN);
            w.u8(fixedWidth(c.type));
        } else {
            w.u8(c.type == SqlType::TinyInt    ? kInt1
                 : c.type == SqlType::SmallInt ? kInt2
                 : c.type == SqlType::Int      ? kInt4
                                               : kInt8);
        }
        break;
    case SqlType::Bit:
        if (c.nullable) {
            w.u8(kBitN);
            w.u8(1);
        } else {
            w.u8(kBit);
        }
        break;
    case SqlType::DateTime:
        if (c.nullable) {
            w.u8(kDateTimeN);
            w.u8(8);
        } else {
            w.u8(kDateTime);
        }
        break;
    case SqlType::Float:
        if (c.nullable) {
            w.u8(kFloatN);
            w.u8(8);
        } else {
            w.u8(kFloat8);
        }
        break;
    case SqlType::NVarChar:
    case SqlType::Char:
    case SqlType::VarChar:
        w.u8(c.type == SqlType::NVarChar ? kNVarChar : c.type == SqlType::Char ? kBigChar : kBigVarChar);
        w.u16(c.maxBytes);
        if (atLeast71(w.version())) {
            w.raw(kCollation, sizeof kCollation);
        }
        break;
    case SqlType::VarBinary:
        w.u8(kBigVarBinary);
        w.u16(c.maxBytes);
        break;
    case SqlType::Numeric:
        w.u8(kNumericN);
        w.u8(numericBytes(c.precision));
        w.u8(c.precision);
        w.u8(c.scale);
        break;
    case SqlType::UniqueIdentifier:
        w.u8(kGuid);
        w.u8(16);
        break;
    case SqlType::Variant:
        w.u8(kSsVariant);
        w.u32(kVariantMaxBytes);
        break;
    }
}

void writeValue(TokenWriter& w, const ColumnDef& c, const Value& v) {
    bool isNull = std::holds_alternative<std::monostate>(v);
    switch (c.type) {
    case SqlType::TinyInt:
    case SqlType::SmallInt:
    case SqlType::Int:
    case SqlType::BigInt:
    case SqlType::Bit: {
        uint8_t width = fixedWidth(c.type);
        if (c.nullable) {
            if (isNull) {
                w.u8(0);
                return;
            }
            w.u8(width);
        }
        int64_t n = asInteger(v);
        if (c.type == SqlType::Bit) {
            n = n != 0;
        }
        for (uint8_t i = 0; i < width; ++i) {
            w.u8(static_cast<uint8_t>(static_cast<uint64_t>(n) >> (8 * i)));
        }
        return;
    }
    case SqlType::DateTime: {
        if (c.nullable) {
            if (isNull) {
                w.u8(0);
                return;
            }
            w.u8(8);
        }
        DateTimeValue d;
        if (auto* p = std::get_if<DateTimeValue>(&v)) {
            d = *p;
        }
        w.u32(static_cast<uint32_t>(d.days));
        w.u32(d.ticks);
        return;
    }
    case SqlType::NVarChar: {
        if (isNull) {
            w.u16(0xFFFF);
            return;
        }
        std::vector<uint8_t> units = utf8ToUtf16le(truncateUtf16(asText(v), c.maxBytes / 2));
        w.u16(static_cast<uint16_t>(units.size()));
        w.raw(units.data(), units.size());
        return;
    }
    case SqlType::Float: {
        if (c.nullable) {
            if (isNull) {
                w.u8(0);
                return;
            }
            w.u8(8);
        }
        writeDouble(w, asDouble(v));
        return;
    }
    case SqlType::Char:
    case SqlType::VarChar: {
        if (isNull) {
            w.u16(0xFFFF);
            return;
        }
        std::string single = toCodePage(asText(v));
        // CHAR pads with blanks, VARCHAR keeps its length.
        single.resize(c.type == SqlType::Char ? c.maxBytes : std::min<size_t>(single.size(), c.maxBytes),
                      ' ');
        w.u16(static_cast<uint16_t>(single.size()));
        w.raw(reinterpret_cast<const uint8_t*>(single.data()), single.size());
        return;
    }
    case SqlType::VarBinary: {
        if (isNull) {
            w.u16(0xFFFF);
            return;
        }
        std::vector<uint8_t> bytes;
        if (auto* b = std::get_if<std::vector<uint8_t>>(&v)) {
            bytes = *b;
        } else if (auto* s = std::get_if<std::string>(&v)) {
            bytes.assign(s->begin(), s->end());
        }
        bytes.resize(std::min<size_t>(bytes.size(), c.maxBytes));
        w.u16(static_cast<uint16_t>(bytes.size()));
        w.raw(bytes.data(), bytes.size());
        return;
    }
    case SqlType::Numeric: {
        if (isNull) {
            w.u8(0);
            return;
        }
        NumericValue n;
        if (auto* p = std::get_if<NumericValue>(&v)) {
            n = *p;
        } else if (auto* i = std::get_if<int64_t>(&v)) {
            n.negative = *i < 0;
            n.magnitude = n.negative ? static_cast<unsigned __int128>(-(*i + 1)) + 1
                                     : static_cast<unsigned __int128>(*i);
        }
        uint8_t length = numericBytes(c.precision);
        w.u8(length);
        w.u8(n.negative ? 0 : 1);
        for (uint8_t i = 0; i + 1 < length; ++i) {
            w.u8(i < 16 ? static_cast<uint8_t>(n.magnitude >> (8 * i)) : 0);
        }
        return;
    }
    case SqlType::UniqueIdentifier: {
        auto* g = std::get_if<GuidValue>(&v);
        if (!g) {
            w.u8(0);
            return;
        }
        w.u8(16);
        w.raw(g->bytes.data(), g->bytes.size());
        return;
    }
    case SqlType::Variant: {
        auto* x = std::get_if<VariantValue>(&v);
        if (!x) {
            w.u32(0);
            return;
        }
        if (auto* i = std::get_if<int64_t>(&x->value)) {
            w.u32(2 + 4);
            w.u8(kInt4); // no properties
            w.u8(0);
            w.u32(static_cast<uint32_t>(*i));
            return;
        }
        // NVARCHAR(128): the collation and the maximum length are its properties.
        std::vector<uint8_t> units = utf8ToUtf16le(truncateUtf16(std::get<std::string>(x->value), 128));
        w.u32(static_cast<uint32_t>(2 + 7 + units.size()));
        w.u8(kNVarChar);
        w.u8(7);
        w.raw(kCollation, sizeof kCollation);
        w.u16(256);
        w.raw(units.data(), units.size());
        return;
    }
    }
}

} // namespace sqlemu::tds
