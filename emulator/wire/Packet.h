// TDS packets: the 8-byte header, the packet types, and the framing that joins packets into
// messages and splits a reply into packets. Pure functions over bytes, so the fuzz targets can
// feed them anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

namespace sqlemu::tds {

// Packet types.
inline constexpr uint8_t kSqlBatch = 0x01;
inline constexpr uint8_t kRpc = 0x03;
inline constexpr uint8_t kReply = 0x04;
inline constexpr uint8_t kAttention = 0x06;
inline constexpr uint8_t kTransactionManager = 0x0E;
inline constexpr uint8_t kLogin7 = 0x10;
inline constexpr uint8_t kSspi = 0x11;
inline constexpr uint8_t kPrelogin = 0x12;

inline constexpr uint8_t kStatusEom = 0x01;
inline constexpr uint8_t kStatusIgnore = 0x02;

inline constexpr size_t kHeaderSize = 8;
inline constexpr uint32_t kDefaultPacketSize = 4096;
inline constexpr uint32_t kMinPacketSize = 512;
inline constexpr uint32_t kMaxPacketSize = 32767;

// Largest messages accepted from a client; anything above ends the connection.
inline constexpr size_t kMaxPreloginBytes = 4096;
inline constexpr size_t kMaxLoginBytes = 128 * 1024;
inline constexpr size_t kMaxBatchBytes = 8 * 1024 * 1024;

// A client sent something the server cannot accept; the connection ends.
class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct PacketHeader {
    uint8_t type = 0;
    uint8_t status = 0;
    uint16_t length = 0;
    uint16_t spid = 0;
    uint8_t packetId = 0;
    uint8_t window = 0;
};

// Reads a header; throws ProtocolError when the length cannot be a packet.
PacketHeader parseHeader(const uint8_t* bytes);

// Joins packets into messages. Feed it bytes as they arrive; it hands out each
// complete message. Attention packets are reported as messages of their own.
class MessageAssembler {
public:
    struct Message {
        uint8_t type = 0;
        std::vector<uint8_t> payload;
    };
    void feed(const uint8_t* data, size_t size);
    // The next complete message, if any; throws ProtocolError on a malformed stream.
    std::optional<Message> next();
    bool hasPendingBytes() const { return !buffer_.empty(); }

private:
    std::vector<uint8_t> buffer_;
    size_t consumed_ = 0;
    std::vector<uint8_t> partial_;
    std::optional<uint8_t> partialType_;
};

// Splits one message into packets of at most packetSize bytes; the last one
// has EOM unless more of the same message is still to come.
void appendPackets(std::vector<uint8_t>& out, uint8_t type, const uint8_t* payload, size_t size,
                   uint32_t packetSize, uint16_t spid, uint8_t& packetId, bool endOfMessage);

// Little-endian and big-endian fields of client messages.
inline uint16_t readU16le(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t readU32le(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint16_t readU16be(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

} // namespace sqlemu::tds
