// The reply to one request as TDS tokens: the ReplySink the engine answers into. It holds back
// each DONE until the next token shows whether DONE_MORE belongs on it, and leaves in full packets
// once enough is queued, so a long result set never waits for the end of its batch.
#pragma once

#include "emulator/Reply.h"
#include "emulator/wire/TokenWriter.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace sqlemu::tds {

// Where a reply's bytes go: the connection that sends them as packets.
class ReplyChannel {
public:
    virtual ~ReplyChannel() = default;
    // Sends the first size bytes as packets of one reply message, the last with EOM when
    // endOfMessage (more of the same message follows otherwise).
    virtual void sendReply(const std::vector<uint8_t>& bytes, size_t size, bool endOfMessage) = 0;
    virtual uint32_t packetSize() const = 0;
    // True once the client has asked to stop (attention), gone away, or the server is stopping.
    virtual bool cancelled() = 0;
    // The ENVCHANGE that tells the client its transaction descriptor, when its version has them.
    virtual void writeTransactionChange(TokenWriter& w, TransactionChange change) = 0;
};

class TokenReply : public ReplySink {
public:
    TokenReply(ReplyChannel& channel, Version version, std::string serverName);
    void message(const Message& m) override;
    void columns(const std::vector<ColumnDef>& cols) override;
    void row(const std::vector<Value>& values) override;
    void done(DoneKind kind, uint16_t status, uint16_t curCmd, uint64_t rowCount) override;
    void returnStatus(int32_t status) override;
    void returnValue(uint16_t ordinal, const std::string& name, const ColumnDef& type,
                     const Value& value) override;
    void flush() override;
    bool cancelled() override;
    void databaseChanged(const std::string& newDatabase, const std::string& oldDatabase) override;
    void transactionChanged(TransactionChange change) override;
    // Ends the reply: the last DONE without DONE_MORE, in the packet that carries EOM.
    void finish();
    // From now on DONE tokens go without DONE_COUNT and a count of 0.
    void countNothing() { countNothing_ = true; }

private:
    struct HeldDone {
        DoneKind kind;
        uint16_t status;
        uint16_t curCmd;
        uint64_t rowCount;
    };
    void releaseHeldDone();
    void sendIfLarge();

    ReplyChannel& channel_;
    TokenWriter writer_;
    std::vector<ColumnDef> columns_; // of the result set being written
    std::optional<HeldDone> held_;
    bool countNothing_ = false;
};

} // namespace sqlemu::tds
