#include "tests/emulator/support/RawTdsConnection.h"

#include "emulator/Utf16.h"
#include "emulator/wire/Packet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sqlemu::testing {

namespace {

void putU16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

} // namespace

RawTdsConnection::RawTdsConnection(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd_);
        throw std::runtime_error("cannot connect to port " + std::to_string(port));
    }
}

RawTdsConnection::~RawTdsConnection() {
    ::close(fd_);
}

bool RawTdsConnection::send(const std::vector<uint8_t>& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool RawTdsConnection::sendMessage(uint8_t type, const std::vector<uint8_t>& payload, size_t packetSize) {
    std::vector<uint8_t> out;
    uint8_t id = 1;
    tds::appendPackets(out, type, payload.data(), payload.size(), static_cast<uint32_t>(packetSize), 0, id,
                       true);
    return send(out);
}

bool RawTdsConnection::login71(const std::string& user, const std::string& password) {
    return sendMessage(tds::kLogin7, login71Message(user, password)) && containsByte(readMessage(), 0xAD);
}

std::vector<uint8_t> RawTdsConnection::login(const std::string& user, const std::string& password,
                                             uint32_t tdsVersion, const std::string& database) {
    if (!sendMessage(tds::kLogin7, loginMessage(user, password, tdsVersion, database))) {
        return {};
    }
    return readMessage();
}

RawTdsConnection::Packet RawTdsConnection::readPacket() {
    Packet p;
    uint8_t header[8];
    if (!readExactly(header, 8)) {
        return {};
    }
    size_t length = (header[2] << 8) | header[3];
    if (length < 8) {
        return {};
    }
    p.payload.resize(length - 8);
    if (!readExactly(p.payload.data(), p.payload.size())) {
        return {};
    }
    p.type = header[0];
    p.status = header[1];
    return p;
}

std::vector<uint8_t> RawTdsConnection::readMessage() {
    std::vector<uint8_t> payload;
    for (;;) {
        Packet p = readPacket();
        if (p.type == 0) {
            return {};
        }
        payload.insert(payload.end(), p.payload.begin(), p.payload.end());
        if (p.endOfMessage()) {
            return payload;
        }
    }
}

void RawTdsConnection::stopSending() {
    ::shutdown(fd_, SHUT_WR);
}

bool RawTdsConnection::closedByServer() {
    uint8_t buffer[4096];
    for (;;) {
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) {
            return true;
        }
        if (n < 0) {
            return false; // timed out: still open
        }
    }
}

bool RawTdsConnection::quietFor(int milliseconds) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, milliseconds) == 0;
}

bool RawTdsConnection::readExactly(uint8_t* p, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::recv(fd_, p + got, n - got, 0);
        if (r <= 0) {
            return false;
        }
        got += static_cast<size_t>(r);
    }
    return true;
}

std::vector<uint8_t> login71Message(const std::string& user, const std::string& password) {
    return loginMessage(user, password, 0x71000001, "");
}

std::vector<uint8_t> loginMessage(const std::string& user, const std::string& password, uint32_t tdsVersion,
                                  const std::string& database) {
    std::vector<uint8_t> u = sqlemu::utf8ToUtf16le(user);
    std::vector<uint8_t> p = sqlemu::utf8ToUtf16le(password);
    std::vector<uint8_t> d = sqlemu::utf8ToUtf16le(database);
    for (auto& b : p) {
        b = static_cast<uint8_t>(((b << 4) | (b >> 4)) ^ 0xA5);
    }
    const size_t fixed = tdsVersion >= 0x72000000 ? 94 : 86;
    std::vector<uint8_t> m(fixed, 0);
    uint32_t length = static_cast<uint32_t>(fixed + u.size() + p.size() + d.size());
    std::memcpy(&m[0], &length, 4);
    std::memcpy(&m[4], &tdsVersion, 4);
    uint32_t packet = 4096;
    std::memcpy(&m[8], &packet, 4);
    const auto end = static_cast<uint16_t>(fixed + u.size() + p.size());
    for (size_t field = 36; field < 72; field += 4) {
        putU16(m, field, end);
    }
    putU16(m, 40, static_cast<uint16_t>(fixed));
    putU16(m, 42, static_cast<uint16_t>(u.size() / 2));
    putU16(m, 44, static_cast<uint16_t>(fixed + u.size()));
    putU16(m, 46, static_cast<uint16_t>(p.size() / 2));
    putU16(m, 68, end);
    putU16(m, 70, static_cast<uint16_t>(d.size() / 2));
    m.insert(m.end(), u.begin(), u.end());
    m.insert(m.end(), p.begin(), p.end());
    m.insert(m.end(), d.begin(), d.end());
    return m;
}

std::vector<uint8_t> integratedLoginMessage(const std::vector<uint8_t>& token, uint32_t tdsVersion) {
    std::vector<uint8_t> m = loginMessage("", "", tdsVersion, "");
    m[25] |= 0x80; // OptionFlags2: integrated security
    putU16(m, 78, static_cast<uint16_t>(m.size()));
    putU16(m, 80, static_cast<uint16_t>(token.size()));
    m.insert(m.end(), token.begin(), token.end());
    const auto length = static_cast<uint32_t>(m.size());
    std::memcpy(&m[0], &length, 4);
    return m;
}

std::vector<uint8_t> sqlBatchMessage(const std::string& sql, uint32_t tdsVersion, uint64_t transaction) {
    std::vector<uint8_t> m;
    if (tdsVersion >= 0x72000000) {
        m.assign(22, 0);
        m[0] = 22;
        m[4] = 18;
        m[8] = 2;
        std::memcpy(&m[10], &transaction, 8);
        m[18] = 1;
    }
    std::vector<uint8_t> text = sqlemu::utf8ToUtf16le(sql);
    m.insert(m.end(), text.begin(), text.end());
    return m;
}

namespace {

std::vector<uint8_t> bVarbyte(const std::vector<uint8_t>& b, size_t at) {
    if (at >= b.size() || at + 1 + b[at] > b.size()) {
        throw std::runtime_error("B_VARBYTE out of bounds");
    }
    return {b.begin() + static_cast<std::ptrdiff_t>(at + 1),
            b.begin() + static_cast<std::ptrdiff_t>(at + 1 + b[at])};
}

std::string bVarchar(const std::vector<uint8_t>& b, size_t at) {
    if (at >= b.size() || at + 1 + 2 * size_t{b[at]} > b.size()) {
        throw std::runtime_error("B_VARCHAR out of bounds");
    }
    return sqlemu::utf16leToUtf8(&b[at + 1], 2 * size_t{b[at]});
}

} // namespace

int32_t RawToken::messageNumber() const {
    int32_t n;
    std::memcpy(&n, body.data(), 4);
    return n;
}

std::string RawToken::messageText() const {
    size_t chars = body[6] | (body[7] << 8);
    return sqlemu::utf16leToUtf8(&body[8], 2 * chars);
}

std::vector<uint8_t> RawToken::envNewBytes() const {
    return bVarbyte(body, 1);
}

std::vector<uint8_t> RawToken::envOldBytes() const {
    return bVarbyte(body, 2 + body.at(1));
}

std::string RawToken::envNewText() const {
    return bVarchar(body, 1);
}

std::string RawToken::envOldText() const {
    return bVarchar(body, 2 + 2 * size_t{body.at(1)});
}

std::vector<RawToken> splitTokens(const std::vector<uint8_t>& reply, bool tds72) {
    std::vector<RawToken> out;
    size_t at = 0;
    while (at < reply.size()) {
        RawToken t;
        t.type = reply[at++];
        size_t length = 0;
        switch (t.type) {
        case 0xE3: // ENVCHANGE
        case 0xAA: // ERROR
        case 0xAB: // INFO
        case 0xAD: // LOGINACK
        case 0xED: // SSPI
            if (at + 2 > reply.size()) {
                throw std::runtime_error("token length cut short");
            }
            length = reply[at] | (reply[at + 1] << 8);
            at += 2;
            break;
        case 0x79: // RETURNSTATUS
            length = 4;
            break;
        case 0xFD:
        case 0xFE:
        case 0xFF:
            length = tds72 ? 12 : 8;
            break;
        default:
            throw std::runtime_error("unexpected token " + std::to_string(t.type));
        }
        if (at + length > reply.size()) {
            throw std::runtime_error("token cut short");
        }
        t.body.assign(reply.begin() + static_cast<std::ptrdiff_t>(at),
                      reply.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
        out.push_back(std::move(t));
    }
    return out;
}

std::vector<uint8_t> rawPacket(uint8_t type, uint8_t status, const std::vector<uint8_t>& body,
                               int lengthOverride) {
    size_t length = lengthOverride >= 0 ? static_cast<size_t>(lengthOverride) : body.size() + 8;
    std::vector<uint8_t> p(8 + body.size());
    p[0] = type;
    p[1] = status;
    p[2] = static_cast<uint8_t>(length >> 8);
    p[3] = static_cast<uint8_t>(length);
    p[6] = 1;
    std::copy(body.begin(), body.end(), p.begin() + 8);
    return p;
}

bool containsByte(const std::vector<uint8_t>& bytes, uint8_t token) {
    return std::find(bytes.begin(), bytes.end(), token) != bytes.end();
}

} // namespace sqlemu::testing
