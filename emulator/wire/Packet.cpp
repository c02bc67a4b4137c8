#include "emulator/wire/Packet.h"

#include "emulator/wire/ProtocolVersion.h"

#include <algorithm>

namespace sqlemu::tds {

namespace {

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

} // namespace sqlemu::tds
