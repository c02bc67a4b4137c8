// TDS wire format for the emulator: packet framing, the client messages it
// reads (PRELOGIN, LOGIN7, SQL batch) and the token stream it writes. Pure
// functions over bytes, so the fuzz targets can feed them anything.
#pragma once

#include "emulator/Engine.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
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

// Negotiated protocol version, as the LOGIN7 / LOGINACK TDSVersion field.
enum class Version : uint32_t {
    V70 = 0x70000000,
    V71 = 0x71000001,
    V72 = 0x72090002,
    V73A = 0x730A0003,
    V73B = 0x730B0003,
    V74 = 0x74000004,
};

// The order of versions, so that "7.2 and later" can be asked.
int versionRank(Version v);
inline bool atLeast72(Version v) {
    return versionRank(v) >= versionRank(Version::V72);
}
inline bool atLeast71(Version v) {
    return versionRank(v) >= versionRank(Version::V71);
}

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

// --- PRELOGIN ---------------------------------------------------------------

struct PreloginRequest {
    bool hasMars = false;
    uint8_t encryption = 2;
};

PreloginRequest parsePrelogin(const std::vector<uint8_t>& payload);
std::vector<uint8_t> preloginReply(const PreloginRequest& request, ServerVersion version, uint32_t threadId);

// --- LOGIN7 -----------------------------------------------------------------

struct LoginRequest {
    uint32_t tdsVersion = 0;
    uint32_t packetSize = 0;
    bool integratedSecurity = false;
    std::string hostName;
    std::string userName;
    std::string password;
    std::string appName;
    std::string serverName;
    std::string language;
    std::string database;
};

LoginRequest parseLogin7(const std::vector<uint8_t>& payload);

// The version both sides speak: the client's, capped at what the emulated server offers.
Version negotiateVersion(uint32_t clientVersion, ServerVersion server);
uint32_t negotiatePacketSize(uint32_t requested);

// --- SQL batch ----------------------------------------------------------------

// The batch text in UTF-8, without the ALL_HEADERS of 7.2 and later.
std::string parseSqlBatch(const std::vector<uint8_t>& payload, Version version);

// --- transaction manager request ----------------------------------------------

// Request types of a transaction manager message.
inline constexpr uint16_t kTmGetDtcAddress = 0;
inline constexpr uint16_t kTmPropagateXact = 1;
inline constexpr uint16_t kTmBeginXact = 5;
inline constexpr uint16_t kTmPromoteXact = 6;
inline constexpr uint16_t kTmCommitXact = 7;
inline constexpr uint16_t kTmRollbackXact = 8;
inline constexpr uint16_t kTmSaveXact = 9;

struct TransactionRequest {
    uint16_t type = 0;
    uint8_t isolationLevel = 0; // begin: 0 keeps the session's level, 1 to 5 name one
    std::string name;           // begin, commit, rollback, save
    bool beginNext = false;     // commit or rollback, then begin a new transaction at once
    uint8_t nextIsolationLevel = 0;
    std::string nextName;
};

// The request after the ALL_HEADERS of 7.2 and later. The fields of types this parser does not
// know are left unread, so the caller can refuse them; throws ProtocolError when a known type is
// cut short.
TransactionRequest parseTransactionRequest(const std::vector<uint8_t>& payload, Version version);

// --- text ---------------------------------------------------------------------

// UTF-16LE to UTF-8; unpaired surrogates and a trailing odd byte become U+FFFD.
std::string utf16leToUtf8(const uint8_t* data, size_t size);
// UTF-8 to UTF-16LE; malformed sequences become U+FFFD.
std::vector<uint8_t> utf8ToUtf16le(std::string_view text);

// --- tokens -------------------------------------------------------------------

// The collation of every character column and of the server: SQL_Latin1_General_CP1_CI_AS.
inline constexpr uint8_t kCollation[5] = {0x09, 0x04, 0xD0, 0x00, 0x34};

// Writes tokens into a byte buffer for one negotiated version.
class TokenWriter {
public:
    TokenWriter(Version version, std::string serverName);

    void envChange(uint8_t type, std::string_view newValue, std::string_view oldValue);
    void envChangeCollation();
    // The transaction types (8 begin, 9 commit, 10 rollback): binary values, empty when absent.
    void envChangeBinary(uint8_t type, const std::vector<uint8_t>& newValue,
                         const std::vector<uint8_t>& oldValue);
    // severity is the catalogue severity: 10 and below travel as INFO.
    void message(const Message& m);
    void loginAck(ServerVersion server);
    void columns(const std::vector<ColumnDef>& cols);
    void row(const std::vector<Value>& values);
    void done(DoneKind kind, uint16_t status, uint16_t curCmd, uint64_t rowCount);
    void returnStatus(int32_t status);

    std::vector<uint8_t>& bytes() { return out_; }
    Version version() const { return version_; }

private:
    void u8(uint8_t v) { out_.push_back(v); }
    void u16(uint16_t v);
    void u32(uint32_t v);
    void u64(uint64_t v);
    void bVarchar(std::string_view utf8);
    void usVarchar(std::string_view utf8);
    void value(const ColumnDef& col, const Value& v);

    Version version_;
    std::string serverName_;
    std::vector<ColumnDef> columns_;
    std::vector<uint8_t> out_;
};

} // namespace sqlemu::tds
