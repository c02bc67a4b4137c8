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
    // Logs in with a hand-built LOGIN7 of the given TDS version, into database when not empty;
    // returns the login reply (empty when the server closed).
    std::vector<uint8_t> login(const std::string& user, const std::string& password, uint32_t tdsVersion,
                               const std::string& database = "");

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
    // True when the server neither sent anything nor closed within the time.
    bool quietFor(int milliseconds);

private:
    bool readExactly(uint8_t* p, size_t n);
    int fd_ = -1;
};

// A TDS 7.1 LOGIN7 message for user and password, as a client builds it.
std::vector<uint8_t> login71Message(const std::string& user, const std::string& password);
// A LOGIN7 message of the given version (0x71000001, 0x72090002 ...), with a database when not empty.
std::vector<uint8_t> loginMessage(const std::string& user, const std::string& password, uint32_t tdsVersion,
                                  const std::string& database);
// A LOGIN7 with integrated security: no user or password, the security token in its SSPI field.
std::vector<uint8_t> integratedLoginMessage(const std::vector<uint8_t>& token, uint32_t tdsVersion);
// A SQL batch as a client of that version sends it: ALL_HEADERS from 7.2 on, with the descriptor.
std::vector<uint8_t> sqlBatchMessage(const std::string& sql, uint32_t tdsVersion, uint64_t transaction = 0);

// One token of a reply. Only the tokens of replies without result sets are known: ENVCHANGE,
// INFO, ERROR, LOGINACK, SSPI, RETURNSTATUS and the DONE family.
struct RawToken {
    uint8_t type = 0;
    std::vector<uint8_t> body; // after the type byte and any length field

    uint16_t doneStatus() const { return static_cast<uint16_t>(body[0] | (body[1] << 8)); }
    int32_t messageNumber() const; // INFO and ERROR
    std::string messageText() const;
    uint8_t envType() const { return body[0]; }
    // B_VARBYTE new and old values of an ENVCHANGE of types 7 to 10.
    std::vector<uint8_t> envNewBytes() const;
    std::vector<uint8_t> envOldBytes() const;
    // B_VARCHAR new and old values of an ENVCHANGE of types 1 to 4.
    std::string envNewText() const;
    std::string envOldText() const;
};
// Splits a reply into tokens; throws std::runtime_error on a token it does not know.
std::vector<RawToken> splitTokens(const std::vector<uint8_t>& reply, bool tds72);

// One packet with the given header fields; lengthOverride < 0 writes the true length.
std::vector<uint8_t> rawPacket(uint8_t type, uint8_t status, const std::vector<uint8_t>& body,
                               int lengthOverride = -1);
// True when the bytes hold the token byte anywhere (a coarse check for LOGINACK, INFO ...).
bool containsByte(const std::vector<uint8_t>& bytes, uint8_t token);

} // namespace sqlemu::testing
