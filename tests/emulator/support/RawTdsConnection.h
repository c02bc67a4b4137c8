// A plain TCP client that speaks raw TDS bytes, for tests that need what no
// well-behaved client sends (hostile packets) or must watch single packets
// (progress messages that arrive while a statement still runs).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sqlemu::testing {

class RawTdsConnection {
public:
    // Connects to 127.0.0.1:port; reads time out after a minute.
    explicit RawTdsConnection(uint16_t port);
    ~RawTdsConnection();
    RawTdsConnection(const RawTdsConnection&) = delete;
    RawTdsConnection& operator=(const RawTdsConnection&) = delete;

    // False once the server has closed the connection.
    bool send(const std::vector<uint8_t>& bytes);
    // Sends one message as packets of at most packetSize bytes.
    bool sendMessage(uint8_t type, const std::vector<uint8_t>& payload, size_t packetSize = 4096);
    // Logs in with a hand-built TDS 7.1 LOGIN7 (no PRELOGIN); true when a LOGINACK came back.
    bool login71(const std::string& user, const std::string& password);

    struct Packet {
        uint8_t type = 0;
        uint8_t status = 0;
        std::vector<uint8_t> payload;
        bool endOfMessage() const { return status & 0x01; }
    };
    // The next packet; type 0 and an empty payload when the server closed.
    Packet readPacket();
    // The payload of the next whole message; empty when the server closed.
    std::vector<uint8_t> readMessage();

    // Half-closes: the server sees the end of the stream.
    void stopSending();
    // True when the server closes the connection (reading whatever it still sends).
    bool closedByServer();

private:
    bool readExactly(uint8_t* p, size_t n);
    int fd_ = -1;
};

// A TDS 7.1 LOGIN7 message for user and password, as a client builds it.
std::vector<uint8_t> login71Message(const std::string& user, const std::string& password);
// One packet with the given header fields; lengthOverride < 0 writes the true length.
std::vector<uint8_t> rawPacket(uint8_t type, uint8_t status, const std::vector<uint8_t>& body,
                               int lengthOverride = -1);
// True when the bytes hold the token byte anywhere (a coarse check for LOGINACK, INFO ...).
bool containsByte(const std::vector<uint8_t>& bytes, uint8_t token);

} // namespace sqlemu::testing
