#include "tests/emulator/support/RawRpc.h"

#include "emulator/Utf16.h"
#include "emulator/wire/DataTypes.h"

#include <cstring>
#include <stdexcept>

namespace sqlemu::testing {

namespace {

const uint8_t kCollation[5] = {0x09, 0x04, 0xD0, 0x00, 0x34};

void put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

class Reader {
public:
    Reader(const std::vector<uint8_t>& b) : b_(b) {}
    bool atEnd() const { return at_ >= b_.size(); }
    uint8_t u8() {
        need(1);
        return b_[at_++];
    }
    uint16_t u16() {
        uint16_t lo = u8();
        return static_cast<uint16_t>(lo | (u8() << 8));
    }
    uint32_t u32() {
        uint32_t lo = u16();
        return lo | (static_cast<uint32_t>(u16()) << 16);
    }
    uint64_t u64() {
        uint64_t lo = u32();
        return lo | (static_cast<uint64_t>(u32()) << 32);
    }
    std::vector<uint8_t> bytes(size_t n) {
        need(n);
        std::vector<uint8_t> out(b_.begin() + static_cast<std::ptrdiff_t>(at_),
                                 b_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
        at_ += n;
        return out;
    }
    std::string bVarchar() {
        size_t n = u8();
        auto b = bytes(2 * n);
        return sqlemu::utf16leToUtf8(b.data(), b.size());
    }
    void skip(size_t n) { bytes(n); }

private:
    void need(size_t n) const {
        if (b_.size() - at_ < n)
            throw std::runtime_error("reply cut short");
    }
    const std::vector<uint8_t>& b_;
    size_t at_ = 0;
};

struct Type {
    uint8_t id = 0;
    uint32_t length = 0;
};

Type readType(Reader& r, bool tds71) {
    Type t;
    t.id = r.u8();
    switch (t.id) {
    case tds::kInt1:
    case tds::kBit:
        t.length = 1;
        break;
    case tds::kInt2:
        t.length = 2;
        break;
    case tds::kInt4:
        t.length = 4;
        break;
    case tds::kInt8:
    case tds::kDateTime:
    case tds::kFloat8:
        t.length = 8;
        break;
    case tds::kIntN:
    case tds::kBitN:
    case tds::kFloatN:
    case tds::kDateTimeN:
    case tds::kGuid:
        r.u8();
        break;
    case tds::kDecimalN:
    case tds::kNumericN:
        r.skip(3);
        break;
    case tds::kNVarChar:
    case tds::kNChar:
    case tds::kBigVarChar:
    case tds::kBigChar:
        r.u16();
        if (tds71)
            r.skip(5);
        break;
    case tds::kBigVarBinary:
    case tds::kBigBinary:
        r.u16();
        break;
    case tds::kSsVariant:
        r.u32();
        break;
    default:
        throw std::runtime_error("unknown type " + std::to_string(t.id));
    }
    return t;
}

std::string integerText(const std::vector<uint8_t>& b) {
    int64_t v = 0;
    for (size_t i = 0; i < b.size(); ++i)
        v |= static_cast<int64_t>(b[i]) << (8 * i);
    if (b.size() > 1 && b.size() < 8 && (b.back() & 0x80))
        v -= int64_t{1} << (8 * b.size());
    return std::to_string(v);
}

std::string valueText(uint8_t id, const std::vector<uint8_t>& b) {
    switch (id) {
    case tds::kInt1:
    case tds::kBit:
    case tds::kInt2:
    case tds::kInt4:
    case tds::kInt8:
    case tds::kIntN:
    case tds::kBitN:
        return integerText(b);
    case tds::kDateTime:
    case tds::kDateTimeN: {
        std::vector<uint8_t> days(b.begin(), b.begin() + 4), ticks(b.begin() + 4, b.end());
        return integerText(days) + "." + integerText(ticks);
    }
    case tds::kNVarChar:
    case tds::kNChar:
        return sqlemu::utf16leToUtf8(b.data(), b.size());
    case tds::kBigVarChar:
    case tds::kBigChar:
        return std::string(b.begin(), b.end());
    default: {
        static const char kHex[] = "0123456789ABCDEF";
        std::string out = "0x";
        for (uint8_t c : b) {
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
        return out;
    }
    }
}

std::string readValue(Reader& r, const Type& t) {
    std::vector<uint8_t> b;
    switch (t.id) {
    case tds::kInt1:
    case tds::kBit:
    case tds::kInt2:
    case tds::kInt4:
    case tds::kInt8:
    case tds::kDateTime:
    case tds::kFloat8:
        b = r.bytes(t.length);
        break;
    case tds::kIntN:
    case tds::kBitN:
    case tds::kFloatN:
    case tds::kDateTimeN:
    case tds::kGuid:
    case tds::kDecimalN:
    case tds::kNumericN: {
        size_t n = r.u8();
        if (n == 0)
            return "NULL";
        b = r.bytes(n);
        break;
    }
    case tds::kSsVariant: {
        uint32_t n = r.u32();
        if (n == 0)
            return "NULL";
        uint8_t base = r.u8();
        uint8_t props = r.u8();
        r.skip(props);
        return valueText(base, r.bytes(n - 2 - props));
    }
    default: {
        uint16_t n = r.u16();
        if (n == 0xFFFF)
            return "NULL";
        b = r.bytes(n);
    }
    }
    return valueText(t.id, b);
}

} // namespace

RpcParameter intParameter(const std::string& name, std::optional<int32_t> value, bool output) {
    RpcParameter p{name, output, {tds::kIntN, 4}};
    if (!value) {
        p.typeAndValue.push_back(0);
        return p;
    }
    p.typeAndValue.push_back(4);
    put32(p.typeAndValue, static_cast<uint32_t>(*value));
    return p;
}

RpcParameter bigintParameter(const std::string& name, int64_t value) {
    RpcParameter p{name, false, {tds::kInt8}};
    put32(p.typeAndValue, static_cast<uint32_t>(value));
    put32(p.typeAndValue, static_cast<uint32_t>(static_cast<uint64_t>(value) >> 32));
    return p;
}

RpcParameter bitParameter(const std::string& name, bool value) {
    return RpcParameter{name, false, {tds::kBitN, 1, 1, static_cast<uint8_t>(value ? 1 : 0)}};
}

RpcParameter datetimeParameter(const std::string& name, int32_t days, uint32_t ticks) {
    RpcParameter p{name, false, {tds::kDateTimeN, 8, 8}};
    put32(p.typeAndValue, static_cast<uint32_t>(days));
    put32(p.typeAndValue, ticks);
    return p;
}

RpcParameter textParameter(const std::string& name, const std::string& text, bool tds71, bool varchar) {
    RpcParameter p{name, false, {varchar ? tds::kBigVarChar : tds::kNVarChar}};
    put16(p.typeAndValue, 8000);
    if (tds71)
        p.typeAndValue.insert(p.typeAndValue.end(), std::begin(kCollation), std::end(kCollation));
    std::vector<uint8_t> data =
        varchar ? std::vector<uint8_t>(text.begin(), text.end()) : sqlemu::utf8ToUtf16le(text);
    put16(p.typeAndValue, static_cast<uint16_t>(data.size()));
    p.typeAndValue.insert(p.typeAndValue.end(), data.begin(), data.end());
    return p;
}

RpcParameter datetime2Parameter(const std::string& name) {
    return RpcParameter{name, false, {tds::kDateTime2N, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0}};
}

std::vector<uint8_t> rpcMessage(const std::vector<RpcCallSpec>& calls, bool tds72) {
    std::vector<uint8_t> m;
    if (tds72) {
        m.assign(22, 0);
        m[0] = 22;
        m[4] = 18;
        m[8] = 2;
        m[18] = 1;
    }
    for (size_t i = 0; i < calls.size(); ++i) {
        if (i > 0)
            m.push_back(tds72 ? 0xFF : 0x80);
        const RpcCallSpec& c = calls[i];
        if (c.procedure.empty()) {
            put16(m, 0xFFFF);
            put16(m, c.id);
        } else {
            std::vector<uint8_t> name = sqlemu::utf8ToUtf16le(c.procedure);
            put16(m, static_cast<uint16_t>(name.size() / 2));
            m.insert(m.end(), name.begin(), name.end());
        }
        put16(m, 0); // options
        for (const auto& p : c.parameters) {
            std::vector<uint8_t> name = sqlemu::utf8ToUtf16le(p.name);
            m.push_back(static_cast<uint8_t>(name.size() / 2));
            m.insert(m.end(), name.begin(), name.end());
            m.push_back(p.output ? 1 : 0);
            m.insert(m.end(), p.typeAndValue.begin(), p.typeAndValue.end());
        }
    }
    return m;
}

std::vector<ReplyEvent> readReply(const std::vector<uint8_t>& reply, bool tds72) {
    Reader r(reply);
    std::vector<ReplyEvent> out;
    std::vector<Type> columns;
    const bool tds71 = true; // the collations of 7.1 and later: every test speaks 7.1 at least
    while (!r.atEnd()) {
        uint8_t token = r.u8();
        ReplyEvent e;
        e.kind = ReplyEvent::Message;
        switch (token) {
        case 0xAA:
        case 0xAB: {
            r.u16();
            e.number = static_cast<int32_t>(r.u32());
            r.skip(2);
            size_t chars = r.u16();
            auto text = r.bytes(2 * chars);
            e.text = sqlemu::utf16leToUtf8(text.data(), text.size());
            r.bVarchar();
            r.bVarchar();
            r.skip(tds72 ? 4 : 2);
            break;
        }
        case 0xE3: {
            uint16_t n = r.u16();
            e.kind = ReplyEvent::EnvChange;
            e.number = r.u8();
            r.skip(n - 1);
            break;
        }
        case 0x81: {
            e.kind = ReplyEvent::Columns;
            uint16_t n = r.u16();
            columns.clear();
            for (uint16_t i = 0; i < n && n != 0xFFFF; ++i) {
                r.skip(tds72 ? 4 : 2);
                r.u16();
                columns.push_back(readType(r, tds71));
                r.bVarchar();
                char hex[8];
                std::snprintf(hex, sizeof hex, "%02X", columns.back().id);
                e.values.push_back(hex);
            }
            break;
        }
        case 0xD1:
            e.kind = ReplyEvent::Row;
            for (const auto& c : columns)
                e.values.push_back(readValue(r, c));
            break;
        case 0xFD:
        case 0xFE:
        case 0xFF:
            e.kind = token == 0xFD   ? ReplyEvent::Done
                     : token == 0xFE ? ReplyEvent::DoneProc
                                     : ReplyEvent::DoneInProc;
            e.status = r.u16();
            r.u16();
            e.count = tds72 ? r.u64() : r.u32();
            break;
        case 0x79:
            e.kind = ReplyEvent::ReturnStatus;
            e.number = static_cast<int32_t>(r.u32());
            break;
        case 0xAC: {
            e.kind = ReplyEvent::ReturnValue;
            e.number = r.u16(); // the ordinal
            e.text = r.bVarchar();
            r.u8();
            r.skip(tds72 ? 4 : 2);
            r.u16();
            Type t = readType(r, tds71);
            e.values.push_back(readValue(r, t));
            break;
        }
        default:
            throw std::runtime_error("unknown token " + std::to_string(token));
        }
        out.push_back(std::move(e));
    }
    return out;
}

std::string kindsOf(const std::vector<ReplyEvent>& events) {
    static const char* const kNames[] = {"Message",    "Columns",      "Row",         "Done",     "DoneProc",
                                         "DoneInProc", "ReturnStatus", "ReturnValue", "EnvChange"};
    std::string out;
    for (const auto& e : events) {
        if (!out.empty())
            out += ' ';
        out += kNames[e.kind];
    }
    return out;
}

} // namespace sqlemu::testing
