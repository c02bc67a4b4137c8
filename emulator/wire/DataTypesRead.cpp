#include "emulator/wire/DataTypes.h"

#include "emulator/CodePage.h"
#include "emulator/Utf16.h"

#include <algorithm>
#include <cstring>

namespace sqlemu::tds {

namespace {

int64_t signedLittleEndian(const std::vector<uint8_t>& b) {
    uint64_t v = 0;
    for (size_t i = 0; i < b.size(); ++i) {
        v |= static_cast<uint64_t>(b[i]) << (8 * i);
    }
    if (!b.empty() && b.size() < 8 && (b.back() & 0x80)) {
        v |= ~uint64_t{0} << (8 * b.size()); // sign-extend
    }
    return static_cast<int64_t>(v);
}

double doubleFrom(const std::vector<uint8_t>& b) {
    if (b.size() == 4) {
        uint32_t bits = readU32le(b.data());
        float f = 0;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
    uint64_t bits = 0;
    for (size_t i = 0; i < 8 && i < b.size(); ++i) {
        bits |= static_cast<uint64_t>(b[i]) << (8 * i);
    }
    double d = 0;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// MONEY travels as two 4-byte halves, high first; its scale is 4.
NumericValue moneyFrom(const std::vector<uint8_t>& b) {
    int64_t units = 0;
    if (b.size() == 8) {
        uint64_t high = readU32le(b.data());
        uint64_t low = readU32le(b.data() + 4);
        units = static_cast<int64_t>((high << 32) | low);
    } else {
        units = signedLittleEndian(b);
    }
    NumericValue n;
    n.negative = units < 0;
    n.magnitude =
        n.negative ? static_cast<unsigned __int128>(-(units + 1)) + 1 : static_cast<unsigned __int128>(units);
    return n;
}

DateTimeValue dateTimeFrom(const std::vector<uint8_t>& b) {
    DateTimeValue d;
    if (b.size() == 4) { // smalldatetime: days and minutes
        d.days = readU16le(b.data());
        d.ticks = static_cast<uint32_t>(readU16le(b.data() + 2)) * 60 * 300;
    } else if (b.size() == 8) {
        d.days = static_cast<int32_t>(readU32le(b.data()));
        d.ticks = readU32le(b.data() + 4);
    }
    return d;
}

size_t fixedLength(uint8_t id) {
    switch (id) {
    case kNull:
        return 0;
    case kInt1:
    case kBit:
        return 1;
    case kInt2:
        return 2;
    case kInt4:
    case kDateTime4:
    case kFloat4:
    case kMoney4:
        return 4;
    case kMoney:
    case kDateTime:
    case kFloat8:
    case kInt8:
        return 8;
    default:
        return SIZE_MAX;
    }
}

// The lengths a value of the byte-length types may have.
bool lengthFits(const TypeInfo& t, size_t length) {
    switch (t.id) {
    case kIntN:
        return length == 1 || length == 2 || length == 4 || length == 8;
    case kBitN:
        return length == 1;
    case kFloatN:
    case kMoneyN:
    case kDateTimeN:
        return length == 4 || length == 8;
    case kGuid:
        return length == 16;
    default: // DECIMALN, NUMERICN: a sign and up to 16 bytes
        return length >= 1 && length <= 17;
    }
}

bool isCharacter(uint8_t id) {
    return id == kBigVarChar || id == kBigChar || id == kNVarChar || id == kNChar || id == kText ||
           id == kNText;
}

bool isUnicode(uint8_t id) {
    return id == kNVarChar || id == kNChar || id == kNText;
}

Value valueFromBytes(const TypeInfo& t, const std::vector<uint8_t>& b) {
    switch (t.id) {
    case kInt1:
        return int64_t{b.empty() ? 0 : b[0]}; // tinyint has no sign
    case kInt2:
    case kInt4:
    case kInt8:
    case kIntN:
        return b.size() == 1 ? int64_t{b[0]} : signedLittleEndian(b);
    case kBit:
    case kBitN:
        return int64_t{!b.empty() && b[0] != 0};
    case kFloat4:
    case kFloat8:
    case kFloatN:
        return doubleFrom(b);
    case kMoney:
    case kMoney4:
    case kMoneyN:
        return moneyFrom(b);
    case kDateTime:
    case kDateTime4:
    case kDateTimeN:
        return dateTimeFrom(b);
    case kDecimalN:
    case kNumericN: {
        NumericValue n;
        if (!b.empty()) {
            n.negative = b[0] == 0;
            for (size_t i = 1; i < b.size() && i <= 16; ++i) {
                n.magnitude |= static_cast<unsigned __int128>(b[i]) << (8 * (i - 1));
            }
        }
        return n;
    }
    case kGuid: {
        GuidValue g;
        for (size_t i = 0; i < 16 && i < b.size(); ++i) {
            g.bytes[i] = b[i];
        }
        return g;
    }
    default:
        break;
    }
    if (isUnicode(t.id)) {
        return utf16leToUtf8(b.data(), b.size());
    }
    if (isCharacter(t.id)) {
        return fromCodePage(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    }
    return b;
}

} // namespace

UnknownDataType::UnknownDataType(uint8_t type) : ProtocolError("unknown data type"), id(type) {}

TypeInfo readTypeInfo(ByteReader& r, Version version) {
    TypeInfo t;
    t.id = r.u8();
    if (fixedLength(t.id) != SIZE_MAX) {
        t.maxLength = static_cast<uint32_t>(fixedLength(t.id));
        return t;
    }
    switch (t.id) {
    case kGuid:
    case kIntN:
    case kBitN:
    case kFloatN:
    case kMoneyN:
    case kDateTimeN:
        t.maxLength = r.u8();
        return t;
    case kDecimalN:
    case kNumericN:
        t.maxLength = r.u8();
        t.precision = r.u8();
        t.scale = r.u8();
        return t;
    case kBigVarBinary:
    case kBigBinary:
    case kBigVarChar:
    case kBigChar:
    case kNVarChar:
    case kNChar:
        t.maxLength = r.u16();
        t.partLength = t.maxLength == 0xFFFF && atLeast72(version);
        if (isCharacter(t.id) && atLeast71(version)) {
            r.bytes(5); // the collation: every text here is the server's
        }
        return t;
    case kText:
    case kNText:
    case kImage:
        t.maxLength = r.u32();
        if (t.id != kImage && atLeast71(version)) {
            r.bytes(5);
        }
        return t;
    default:
        throw UnknownDataType(t.id);
    }
}

Value readValue(ByteReader& r, const TypeInfo& t) {
    size_t fixed = fixedLength(t.id);
    if (fixed != SIZE_MAX) {
        if (t.id == kNull) {
            return std::monostate{};
        }
        return valueFromBytes(t, r.bytes(fixed));
    }
    size_t length = 0;
    switch (t.id) {
    case kGuid:
    case kIntN:
    case kBitN:
    case kFloatN:
    case kMoneyN:
    case kDateTimeN:
    case kDecimalN:
    case kNumericN:
        length = r.u8();
        if (length == 0) {
            return std::monostate{};
        }
        if (!lengthFits(t, length)) {
            throw ProtocolError("parameter value of a length its type cannot have");
        }
        return valueFromBytes(t, r.bytes(length));
    case kText:
    case kNText:
    case kImage: {
        uint32_t n = r.u32();
        if (n == 0xFFFFFFFF) {
            return std::monostate{};
        }
        return valueFromBytes(t, r.bytes(n));
    }
    default:
        break;
    }
    if (t.partLength) {
        uint64_t total = r.u64();
        if (total == ~uint64_t{0}) {
            return std::monostate{};
        }
        std::vector<uint8_t> all;
        for (;;) {
            uint32_t chunk = r.u32();
            if (chunk == 0) {
                break;
            }
            if (chunk > r.left()) {
                throw ProtocolError("parameter chunk out of bounds");
            }
            std::vector<uint8_t> part = r.bytes(chunk);
            all.insert(all.end(), part.begin(), part.end());
        }
        return valueFromBytes(t, all);
    }
    uint16_t n = r.u16();
    if (n == 0xFFFF) {
        return std::monostate{};
    }
    return valueFromBytes(t, r.bytes(n));
}

ColumnDef columnFor(const TypeInfo& t) {
    ColumnDef c{"", SqlType::Int};
    c.nullable = true;
    auto bytes = [&](uint32_t n) { return static_cast<uint16_t>(std::min<uint32_t>(n, 8000)); };
    switch (t.id) {
    case kInt1:
        c.type = SqlType::TinyInt;
        break;
    case kInt2:
        c.type = SqlType::SmallInt;
        break;
    case kInt8:
        c.type = SqlType::BigInt;
        break;
    case kIntN:
        c.type = t.maxLength == 1   ? SqlType::TinyInt
                 : t.maxLength == 2 ? SqlType::SmallInt
                 : t.maxLength == 8 ? SqlType::BigInt
                                    : SqlType::Int;
        break;
    case kBit:
    case kBitN:
        c.type = SqlType::Bit;
        break;
    case kFloat4:
    case kFloat8:
    case kFloatN:
        c.type = SqlType::Float;
        break;
    case kMoney:
    case kMoney4:
    case kMoneyN:
        c.type = SqlType::Numeric;
        c.precision = 19;
        c.scale = 4;
        break;
    case kDecimalN:
    case kNumericN:
        c.type = SqlType::Numeric;
        c.precision = t.precision;
        c.scale = t.scale;
        break;
    case kDateTime:
    case kDateTime4:
    case kDateTimeN:
        c.type = SqlType::DateTime;
        break;
    case kGuid:
        c.type = SqlType::UniqueIdentifier;
        break;
    case kNVarChar:
    case kNChar:
        c.type = SqlType::NVarChar;
        c.maxBytes = t.partLength ? 8000 : bytes(t.maxLength);
        break;
    case kNText:
        c.type = SqlType::NVarChar;
        c.maxBytes = 8000;
        break;
    case kBigVarChar:
        c.type = SqlType::VarChar;
        c.maxBytes = t.partLength ? 8000 : bytes(t.maxLength);
        break;
    case kText:
        c.type = SqlType::VarChar;
        c.maxBytes = 8000;
        break;
    case kBigChar:
        c.type = SqlType::Char;
        c.maxBytes = bytes(t.maxLength);
        break;
    default:
        c.type = SqlType::VarBinary;
        c.maxBytes = t.partLength ? 8000 : bytes(t.maxLength);
        break;
    }
    return c;
}

} // namespace sqlemu::tds
