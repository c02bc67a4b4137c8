#include "emulator/Tds.h"

#include <algorithm>
#include <cstring>

namespace sqlemu::tds {

namespace {

uint16_t readU16le(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t readU32le(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t readU16be(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

size_t messageLimit(uint8_t type) {
    switch (type) {
    case kPrelogin:
        return kMaxPreloginBytes;
    case kLogin7:
    case kSspi:
        return kMaxLoginBytes;
    default:
        return kMaxBatchBytes;
    }
}

void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

constexpr uint32_t kReplacement = 0xFFFD;

// Decodes UTF-8 into code points; malformed input yields U+FFFD and moves on by one byte.
template <typename F> void forEachCodePoint(std::string_view s, F&& f) {
    size_t i = 0;
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    while (i < s.size()) {
        unsigned char c = b[i];
        uint32_t cp = 0;
        size_t n = 0;
        uint32_t min = 0;
        if (c < 0x80) {
            f(c);
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            n = 1;
            min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            n = 2;
            min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            n = 3;
            min = 0x10000;
        } else {
            f(kReplacement);
            ++i;
            continue;
        }
        bool ok = true;
        for (size_t k = 1; k <= n; ++k) {
            if (i + k >= s.size() || (b[i + k] & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (b[i + k] & 0x3F);
        }
        if (!ok || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            f(kReplacement);
            ++i;
            continue;
        }
        f(cp);
        i += n + 1;
    }
}

size_t utf16Units(std::string_view utf8) {
    size_t n = 0;
    forEachCodePoint(utf8, [&](uint32_t cp) { n += cp >= 0x10000 ? 2 : 1; });
    return n;
}

// Cuts text to at most maxUnits UTF-16 code units without splitting a pair.
std::string truncateUtf16(std::string_view utf8, size_t maxUnits) {
    std::string out;
    size_t units = 0;
    bool full = false;
    forEachCodePoint(utf8, [&](uint32_t cp) {
        size_t u = cp >= 0x10000 ? 2 : 1;
        if (full || units + u > maxUnits) {
            full = true;
            return;
        }
        units += u;
        appendUtf8(out, cp);
    });
    return out;
}

std::string nameFromUtf16(const std::vector<uint8_t>& p, size_t bound, size_t at, bool password) {
    uint16_t offset = readU16le(&p[at]);
    uint16_t chars = readU16le(&p[at + 2]);
    if (chars == 0) {
        return {};
    }
    size_t end = static_cast<size_t>(offset) + static_cast<size_t>(chars) * 2;
    if (offset > bound || end > bound) {
        throw ProtocolError("LOGIN7 field out of bounds");
    }
    if (!password) {
        return utf16leToUtf8(&p[offset], chars * 2u);
    }
    std::vector<uint8_t> plain(&p[offset], &p[offset] + chars * 2u);
    for (auto& b : plain) {
        uint8_t x = b ^ 0xA5;
        b = static_cast<uint8_t>((x << 4) | (x >> 4));
    }
    return utf16leToUtf8(plain.data(), plain.size());
}

} // namespace

int versionRank(Version v) {
    switch (v) {
    case Version::V70:
        return 0;
    case Version::V71:
        return 1;
    case Version::V72:
        return 2;
    case Version::V73A:
        return 3;
    case Version::V73B:
        return 4;
    case Version::V74:
        return 5;
    }
    return 0;
}

PacketHeader parseHeader(const uint8_t* b) {
    PacketHeader h;
    h.type = b[0];
    h.status = b[1];
    h.length = readU16be(b + 2);
    h.spid = readU16be(b + 4);
    h.packetId = b[6];
    h.window = b[7];
    if (h.length < kHeaderSize) {
        throw ProtocolError("packet shorter than its header");
    }
    return h;
}

void MessageAssembler::feed(const uint8_t* data, size_t size) {
    if (consumed_ > 0 && consumed_ >= buffer_.size() / 2) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
        consumed_ = 0;
    }
    buffer_.insert(buffer_.end(), data, data + size);
}

std::optional<MessageAssembler::Message> MessageAssembler::next() {
    for (;;) {
        size_t available = buffer_.size() - consumed_;
        if (available < kHeaderSize) {
            return std::nullopt;
        }
        const uint8_t* start = buffer_.data() + consumed_;
        PacketHeader h = parseHeader(start);
        if (available < h.length) {
            return std::nullopt;
        }
        const uint8_t* body = start + kHeaderSize;
        size_t bodySize = h.length - kHeaderSize;
        consumed_ += h.length;
        if (consumed_ == buffer_.size()) {
            buffer_.clear();
            consumed_ = 0;
        }
        if (h.type == kAttention) {
            // Stands alone even while another message is half received.
            return Message{kAttention, {}};
        }
        if (partialType_ && *partialType_ != h.type) {
            throw ProtocolError("packet type changed inside a message");
        }
        partialType_ = h.type;
        if (partial_.size() + bodySize > messageLimit(h.type)) {
            throw ProtocolError("message too large");
        }
        partial_.insert(partial_.end(), body, body + bodySize);
        if (h.status & kStatusEom) {
            Message m{h.type, std::move(partial_)};
            partial_.clear();
            partialType_.reset();
            if (h.status & kStatusIgnore) {
                continue; // the client abandoned this message
            }
            return m;
        }
    }
}

void appendPackets(std::vector<uint8_t>& out, uint8_t type, const uint8_t* payload, size_t size,
                   uint32_t packetSize, uint16_t spid, uint8_t& packetId, bool endOfMessage) {
    size_t chunk = std::max<uint32_t>(packetSize, kMinPacketSize) - kHeaderSize;
    size_t pos = 0;
    do {
        size_t n = std::min(chunk, size - pos);
        bool last = pos + n == size;
        uint16_t length = static_cast<uint16_t>(n + kHeaderSize);
        uint8_t header[kHeaderSize] = {type,
                                       static_cast<uint8_t>(last && endOfMessage ? kStatusEom : 0),
                                       static_cast<uint8_t>(length >> 8),
                                       static_cast<uint8_t>(length & 0xFF),
                                       static_cast<uint8_t>(spid >> 8),
                                       static_cast<uint8_t>(spid & 0xFF),
                                       packetId,
                                       0};
        packetId = static_cast<uint8_t>(packetId + 1);
        out.insert(out.end(), header, header + kHeaderSize);
        if (n > 0) {
            out.insert(out.end(), payload + pos, payload + pos + n);
        }
        pos += n;
    } while (pos < size);
}

PreloginRequest parsePrelogin(const std::vector<uint8_t>& p) {
    PreloginRequest r;
    size_t i = 0;
    for (;;) {
        if (i >= p.size()) {
            throw ProtocolError("PRELOGIN without terminator");
        }
        uint8_t option = p[i];
        if (option == 0xFF) {
            break;
        }
        if (i + 5 > p.size()) {
            throw ProtocolError("PRELOGIN entry cut short");
        }
        size_t offset = readU16be(&p[i + 1]);
        size_t length = readU16be(&p[i + 3]);
        if (offset + length > p.size()) {
            throw ProtocolError("PRELOGIN option out of bounds");
        }
        if (option == 1 && length >= 1) {
            r.encryption = p[offset];
        } else if (option == 4) {
            r.hasMars = true;
        }
        i += 5;
    }
    return r;
}

std::vector<uint8_t> preloginReply(const PreloginRequest& request, ServerVersion version, uint32_t threadId) {
    std::vector<uint8_t> version6;
    switch (version) {
    case ServerVersion::V2000:
        version6 = {8, 0, 0x07, 0xF7, 0, 0};
        break;
    case ServerVersion::V2005:
        version6 = {9, 0, 0x13, 0x88, 0, 0};
        break;
    case ServerVersion::V2012:
        version6 = {11, 0, 0x08, 0x34, 0, 0};
        break;
    }
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> options = {
        {0, version6},
        {1, {2}},
        {2, {0}},
        {3,
         {static_cast<uint8_t>(threadId >> 24), static_cast<uint8_t>(threadId >> 16),
          static_cast<uint8_t>(threadId >> 8), static_cast<uint8_t>(threadId)}},
    };
    if (request.hasMars) {
        options.push_back({4, {0}});
    }
    std::vector<uint8_t> out;
    size_t offset = options.size() * 5 + 1;
    for (auto& [id, data] : options) {
        out.push_back(id);
        out.push_back(static_cast<uint8_t>(offset >> 8));
        out.push_back(static_cast<uint8_t>(offset));
        out.push_back(static_cast<uint8_t>(data.size() >> 8));
        out.push_back(static_cast<uint8_t>(data.size()));
        offset += data.size();
    }
    out.push_back(0xFF);
    for (auto& [id, data] : options) {
        out.insert(out.end(), data.begin(), data.end());
    }
    return out;
}

LoginRequest parseLogin7(const std::vector<uint8_t>& p) {
    if (p.size() < 86) {
        throw ProtocolError("LOGIN7 too short");
    }
    LoginRequest r;
    size_t declared = readU32le(&p[0]);
    size_t bound = std::min(declared, p.size());
    if (bound < 86) {
        throw ProtocolError("LOGIN7 length field too small");
    }
    r.tdsVersion = readU32le(&p[4]);
    r.packetSize = readU32le(&p[8]);
    r.integratedSecurity = (p[25] & 0x80) != 0;
    r.hostName = nameFromUtf16(p, bound, 36, false);
    r.userName = nameFromUtf16(p, bound, 40, false);
    r.password = nameFromUtf16(p, bound, 44, true);
    r.appName = nameFromUtf16(p, bound, 48, false);
    r.serverName = nameFromUtf16(p, bound, 52, false);
    r.language = nameFromUtf16(p, bound, 64, false);
    r.database = nameFromUtf16(p, bound, 68, false);
    return r;
}

Version negotiateVersion(uint32_t client, ServerVersion server) {
    // Old clients put the version in the other byte order (0x00000070 for 7.0).
    if (client < 0x71000000) {
        return Version::V70;
    }
    if (client < 0x72000000 || server == ServerVersion::V2000) {
        return Version::V71;
    }
    return Version::V72;
}

uint32_t negotiatePacketSize(uint32_t requested) {
    if (requested == 0) {
        return kDefaultPacketSize;
    }
    return std::clamp(requested, kMinPacketSize, kMaxPacketSize);
}

std::string parseSqlBatch(const std::vector<uint8_t>& p, Version version) {
    size_t start = 0;
    if (atLeast72(version)) {
        if (p.size() < 4) {
            throw ProtocolError("SQL batch without ALL_HEADERS");
        }
        size_t total = readU32le(p.data());
        if (total < 4 || total > p.size()) {
            throw ProtocolError("ALL_HEADERS length out of bounds");
        }
        start = total;
    }
    return utf16leToUtf8(p.data() + start, p.size() - start);
}

namespace {

// Where the message proper starts: after ALL_HEADERS from 7.2 on.
size_t skipAllHeaders(const std::vector<uint8_t>& p, Version version) {
    if (!atLeast72(version)) {
        return 0;
    }
    if (p.size() < 4) {
        throw ProtocolError("request without ALL_HEADERS");
    }
    size_t total = readU32le(p.data());
    if (total < 4 || total > p.size()) {
        throw ProtocolError("ALL_HEADERS length out of bounds");
    }
    return total;
}

class TransactionReader {
public:
    TransactionReader(const std::vector<uint8_t>& p, size_t at) : p_(p), at_(at) {}
    uint8_t u8() {
        need(1);
        return p_[at_++];
    }
    uint16_t u16() {
        need(2);
        uint16_t v = readU16le(&p_[at_]);
        at_ += 2;
        return v;
    }
    // B_VARCHAR counts characters; a few clients count bytes, which is accepted when the
    // character count would run past the end and the byte count would not.
    std::string name(bool last) {
        size_t n = u8();
        size_t left = p_.size() - at_;
        size_t bytes = 2 * n;
        if (bytes > left && n <= left && n % 2 == 0) {
            bytes = n;
        }
        if (last && bytes > left) {
            bytes = left; // the trailing name matters to no one: take what is there
        }
        need(bytes);
        std::string out = utf16leToUtf8(&p_[at_], bytes);
        at_ += bytes;
        return out;
    }
    bool atEnd() const { return at_ >= p_.size(); }

private:
    void need(size_t n) const {
        if (p_.size() - at_ < n) {
            throw ProtocolError("transaction manager request cut short");
        }
    }
    const std::vector<uint8_t>& p_;
    size_t at_;
};

} // namespace

TransactionRequest parseTransactionRequest(const std::vector<uint8_t>& payload, Version version) {
    TransactionReader r(payload, skipAllHeaders(payload, version));
    TransactionRequest t;
    t.type = r.u16();
    switch (t.type) {
    case kTmBeginXact:
        t.isolationLevel = r.u8();
        if (!r.atEnd()) {
            t.name = r.name(true);
        }
        break;
    case kTmCommitXact:
    case kTmRollbackXact:
        t.name = r.name(false);
        t.beginNext = (r.u8() & 0x01) != 0;
        if (t.beginNext) {
            t.nextIsolationLevel = r.u8();
            if (!r.atEnd()) {
                t.nextName = r.name(true);
            }
        }
        break;
    case kTmSaveXact:
        t.name = r.name(true);
        break;
    default:
        break;
    }
    return t;
}

std::string utf16leToUtf8(const uint8_t* data, size_t size) {
    std::string out;
    out.reserve(size);
    size_t i = 0;
    while (i + 1 < size) {
        uint32_t u = readU16le(data + i);
        i += 2;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < size) {
                uint32_t lo = readU16le(data + i);
                if (lo >= 0xDC00 && lo <= 0xDFFF) {
                    i += 2;
                    appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                    continue;
                }
            }
            appendUtf8(out, kReplacement);
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            appendUtf8(out, kReplacement);
        } else {
            appendUtf8(out, u);
        }
    }
    if (i < size) {
        appendUtf8(out, kReplacement);
    }
    return out;
}

std::vector<uint8_t> utf8ToUtf16le(std::string_view text) {
    std::vector<uint8_t> out;
    out.reserve(text.size() * 2);
    auto unit = [&](uint32_t u) {
        out.push_back(static_cast<uint8_t>(u & 0xFF));
        out.push_back(static_cast<uint8_t>(u >> 8));
    };
    forEachCodePoint(text, [&](uint32_t cp) {
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp);
        }
    });
    return out;
}

// --- TokenWriter ---------------------------------------------------------------

TokenWriter::TokenWriter(Version version, std::string serverName)
    : version_(version), serverName_(std::move(serverName)) {}

void TokenWriter::u16(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v));
    out_.push_back(static_cast<uint8_t>(v >> 8));
}

void TokenWriter::u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

void TokenWriter::u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

void TokenWriter::bVarchar(std::string_view utf8) {
    std::vector<uint8_t> w = utf8ToUtf16le(truncateUtf16(utf8, 255));
    u8(static_cast<uint8_t>(w.size() / 2));
    out_.insert(out_.end(), w.begin(), w.end());
}

void TokenWriter::usVarchar(std::string_view utf8) {
    std::vector<uint8_t> w = utf8ToUtf16le(truncateUtf16(utf8, 8000));
    u16(static_cast<uint16_t>(w.size() / 2));
    out_.insert(out_.end(), w.begin(), w.end());
}

void TokenWriter::envChange(uint8_t type, std::string_view newValue, std::string_view oldValue) {
    std::string n = truncateUtf16(newValue, 255);
    std::string o = truncateUtf16(oldValue, 255);
    u8(0xE3);
    u16(static_cast<uint16_t>(1 + 1 + 2 * utf16Units(n) + 1 + 2 * utf16Units(o)));
    u8(type);
    bVarchar(n);
    bVarchar(o);
}

void TokenWriter::envChangeCollation() {
    u8(0xE3);
    u16(1 + 1 + 5 + 1);
    u8(7);
    u8(5);
    out_.insert(out_.end(), std::begin(kCollation), std::end(kCollation));
    u8(0);
}

void TokenWriter::envChangeBinary(uint8_t type, const std::vector<uint8_t>& newValue,
                                  const std::vector<uint8_t>& oldValue) {
    size_t n = std::min<size_t>(newValue.size(), 255);
    size_t o = std::min<size_t>(oldValue.size(), 255);
    u8(0xE3);
    u16(static_cast<uint16_t>(1 + 1 + n + 1 + o));
    u8(type);
    u8(static_cast<uint8_t>(n));
    out_.insert(out_.end(), newValue.begin(), newValue.begin() + static_cast<std::ptrdiff_t>(n));
    u8(static_cast<uint8_t>(o));
    out_.insert(out_.end(), oldValue.begin(), oldValue.begin() + static_cast<std::ptrdiff_t>(o));
}

void TokenWriter::message(const Message& m) {
    bool info = m.severity <= 10;
    std::string text = truncateUtf16(m.text, 8000);
    std::string server = truncateUtf16(serverName_, 128);
    std::string proc = truncateUtf16(m.procedure, 128);
    size_t lineBytes = atLeast72(version_) ? 4 : 2;
    size_t length = 4 + 1 + 1 + 2 + 2 * utf16Units(text) + 1 + 2 * utf16Units(server) + 1 +
                    2 * utf16Units(proc) + lineBytes;
    u8(info ? 0xAB : 0xAA);
    u16(static_cast<uint16_t>(length));
    u32(static_cast<uint32_t>(m.number));
    u8(m.state);
    u8(info ? (m.severity == 10 ? 0 : m.severity) : m.severity);
    usVarchar(text);
    bVarchar(server);
    bVarchar(proc);
    if (lineBytes == 4) {
        u32(static_cast<uint32_t>(m.line));
    } else {
        u16(static_cast<uint16_t>(m.line));
    }
}

void TokenWriter::loginAck(ServerVersion server) {
    static constexpr std::string_view kProgram = "Microsoft SQL Server";
    uint8_t build[4] = {};
    switch (server) {
    case ServerVersion::V2000:
        build[0] = 8, build[1] = 0, build[2] = 0x07, build[3] = 0xF7; // 8.00.2039
        break;
    case ServerVersion::V2005:
        build[0] = 9, build[1] = 0, build[2] = 0x13, build[3] = 0x88; // 9.00.5000
        break;
    case ServerVersion::V2012:
        build[0] = 11, build[1] = 0, build[2] = 0x08, build[3] = 0x34; // 11.0.2100
        break;
    }
    uint32_t tdsVersion = version_ == Version::V70 ? 0x07000000u : static_cast<uint32_t>(version_);
    u8(0xAD);
    u16(static_cast<uint16_t>(1 + 4 + 1 + 2 * kProgram.size() + 4));
    u8(1);
    for (int i = 3; i >= 0; --i) {
        u8(static_cast<uint8_t>(tdsVersion >> (8 * i)));
    }
    bVarchar(kProgram);
    out_.insert(out_.end(), build, build + 4);
}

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

ColumnDef normalised(ColumnDef c) {
    switch (c.type) {
    case SqlType::NVarChar:
        c.maxBytes = std::clamp<uint16_t>(static_cast<uint16_t>(c.maxBytes & ~1u), 2, 8000);
        break;
    case SqlType::Char:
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
    return {};
}

} // namespace

void TokenWriter::columns(const std::vector<ColumnDef>& cols) {
    columns_.clear();
    for (const auto& c : cols) {
        columns_.push_back(normalised(c));
    }
    u8(0x81);
    u16(columns_.empty() ? 0xFFFF : static_cast<uint16_t>(std::min<size_t>(columns_.size(), 4096)));
    if (columns_.size() > 4096) {
        columns_.resize(4096);
    }
    for (const auto& c : columns_) {
        if (atLeast72(version_)) {
            u32(0);
        } else {
            u16(0);
        }
        u16(c.nullable ? 0x0001 : 0x0000);
        switch (c.type) {
        case SqlType::TinyInt:
        case SqlType::SmallInt:
        case SqlType::Int:
        case SqlType::BigInt:
            if (c.nullable) {
                u8(0x26);
                u8(fixedWidth(c.type));
            } else {
                u8(c.type == SqlType::TinyInt    ? 0x30
                   : c.type == SqlType::SmallInt ? 0x34
                   : c.type == SqlType::Int      ? 0x38
                                                 : 0x7F);
            }
            break;
        case SqlType::Bit:
            if (c.nullable) {
                u8(0x68);
                u8(1);
            } else {
                u8(0x32);
            }
            break;
        case SqlType::DateTime:
            if (c.nullable) {
                u8(0x6F);
                u8(8);
            } else {
                u8(0x3D);
            }
            break;
        case SqlType::NVarChar:
        case SqlType::Char:
            u8(c.type == SqlType::NVarChar ? 0xE7 : 0xAF);
            u16(c.maxBytes);
            if (atLeast71(version_)) {
                out_.insert(out_.end(), std::begin(kCollation), std::end(kCollation));
            }
            break;
        case SqlType::VarBinary:
            u8(0xA5);
            u16(c.maxBytes);
            break;
        case SqlType::Numeric:
            u8(0x6C);
            u8(numericBytes(c.precision));
            u8(c.precision);
            u8(c.scale);
            break;
        case SqlType::UniqueIdentifier:
            u8(0x24);
            u8(16);
            break;
        }
        bVarchar(c.name);
    }
}

void TokenWriter::value(const ColumnDef& c, const Value& v) {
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
                u8(0);
                return;
            }
            u8(width);
        }
        int64_t n = asInteger(v);
        if (c.type == SqlType::Bit) {
            n = n != 0;
        }
        for (uint8_t i = 0; i < width; ++i) {
            u8(static_cast<uint8_t>(static_cast<uint64_t>(n) >> (8 * i)));
        }
        return;
    }
    case SqlType::DateTime: {
        if (c.nullable) {
            if (isNull) {
                u8(0);
                return;
            }
            u8(8);
        }
        DateTimeValue d;
        if (auto* p = std::get_if<DateTimeValue>(&v)) {
            d = *p;
        }
        u32(static_cast<uint32_t>(d.days));
        u32(d.ticks);
        return;
    }
    case SqlType::NVarChar: {
        if (isNull) {
            u16(0xFFFF);
            return;
        }
        std::vector<uint8_t> w = utf8ToUtf16le(truncateUtf16(asText(v), c.maxBytes / 2));
        u16(static_cast<uint16_t>(w.size()));
        out_.insert(out_.end(), w.begin(), w.end());
        return;
    }
    case SqlType::Char: {
        if (isNull) {
            u16(0xFFFF);
            return;
        }
        std::string single;
        forEachCodePoint(asText(v),
                         [&](uint32_t cp) { single.push_back(cp <= 0xFF ? static_cast<char>(cp) : '?'); });
        single.resize(c.maxBytes, ' ');
        u16(static_cast<uint16_t>(single.size()));
        out_.insert(out_.end(), single.begin(), single.end());
        return;
    }
    case SqlType::VarBinary: {
        if (isNull) {
            u16(0xFFFF);
            return;
        }
        std::vector<uint8_t> bytes;
        if (auto* b = std::get_if<std::vector<uint8_t>>(&v)) {
            bytes = *b;
        } else if (auto* s = std::get_if<std::string>(&v)) {
            bytes.assign(s->begin(), s->end());
        }
        bytes.resize(std::min<size_t>(bytes.size(), c.maxBytes));
        u16(static_cast<uint16_t>(bytes.size()));
        out_.insert(out_.end(), bytes.begin(), bytes.end());
        return;
    }
    case SqlType::Numeric: {
        if (isNull) {
            u8(0);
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
        u8(length);
        u8(n.negative ? 0 : 1);
        for (uint8_t i = 0; i + 1 < length; ++i) {
            u8(i < 16 ? static_cast<uint8_t>(n.magnitude >> (8 * i)) : 0);
        }
        return;
    }
    case SqlType::UniqueIdentifier: {
        auto* g = std::get_if<GuidValue>(&v);
        if (!g) {
            u8(0);
            return;
        }
        u8(16);
        out_.insert(out_.end(), g->bytes.begin(), g->bytes.end());
        return;
    }
    }
}

void TokenWriter::row(const std::vector<Value>& values) {
    u8(0xD1);
    static const Value kNull{};
    for (size_t i = 0; i < columns_.size(); ++i) {
        value(columns_[i], i < values.size() ? values[i] : kNull);
    }
}

void TokenWriter::done(DoneKind kind, uint16_t status, uint16_t curCmd, uint64_t rowCount) {
    u8(kind == DoneKind::Done ? 0xFD : kind == DoneKind::DoneProc ? 0xFE : 0xFF);
    u16(status);
    u16(curCmd);
    if (atLeast72(version_)) {
        u64(rowCount);
    } else {
        u32(static_cast<uint32_t>(rowCount));
    }
}

void TokenWriter::returnStatus(int32_t status) {
    u8(0x79);
    u32(static_cast<uint32_t>(status));
}

} // namespace sqlemu::tds
