#include "emulator/wire/TokenReply.h"

#include "emulator/wire/Packet.h"
#include "emulator/wire/tokens/ColMetadataRow.h"
#include "emulator/wire/tokens/Done.h"
#include "emulator/wire/tokens/EnvChange.h"
#include "emulator/wire/tokens/ErrorInfo.h"
#include "emulator/wire/tokens/ReturnValue.h"

namespace sqlemu::tds {

// Replies are sent in full packets once this much is queued, without waiting for the batch's end.
constexpr size_t kSendThreshold = 64 * 1024;

TokenReply::TokenReply(ReplyChannel& channel, Version version, std::string serverName)
    : channel_(channel), writer_(version, std::move(serverName)) {}

void TokenReply::releaseHeldDone() {
    if (held_) {
        writeDone(writer_, held_->kind, static_cast<uint16_t>(held_->status | kDoneMore), held_->curCmd,
                  held_->rowCount);
        held_.reset();
    }
}

void TokenReply::databaseChanged(const std::string& newDatabase, const std::string& oldDatabase) {
    releaseHeldDone();
    writeEnvChange(writer_, EnvChangeType::Database, newDatabase, oldDatabase);
}

void TokenReply::transactionChanged(TransactionChange change) {
    releaseHeldDone();
    channel_.writeTransactionChange(writer_, change);
}

void TokenReply::sendIfLarge() {
    auto& bytes = writer_.bytes();
    size_t chunk = channel_.packetSize() - kHeaderSize;
    if (bytes.size() < kSendThreshold) {
        return;
    }
    size_t whole = bytes.size() / chunk * chunk;
    channel_.sendReply(bytes, whole, false);
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(whole));
}

void TokenReply::message(const Message& m) {
    releaseHeldDone();
    writeMessage(writer_, m);
    sendIfLarge();
}

void TokenReply::columns(const std::vector<ColumnDef>& cols) {
    releaseHeldDone();
    columns_ = writeColMetadata(writer_, cols);
    sendIfLarge();
}

void TokenReply::row(const std::vector<Value>& values) {
    releaseHeldDone();
    writeRow(writer_, columns_, values);
    sendIfLarge();
}

void TokenReply::done(DoneKind kind, uint16_t status, uint16_t curCmd, uint64_t rowCount) {
    releaseHeldDone();
    if (countNothing_) {
        status = static_cast<uint16_t>(status & ~kDoneCount);
        rowCount = 0;
    }
    held_ = HeldDone{kind, static_cast<uint16_t>(status & ~kDoneMore), curCmd, rowCount};
    sendIfLarge();
}

void TokenReply::returnStatus(int32_t status) {
    releaseHeldDone();
    writeReturnStatus(writer_, status);
}

void TokenReply::returnValue(uint16_t ordinal, const std::string& name, const ColumnDef& type,
                             const Value& value) {
    releaseHeldDone();
    writeReturnValue(writer_, ordinal, name, type, value);
}

void TokenReply::flush() {
    auto& bytes = writer_.bytes();
    if (!bytes.empty()) {
        channel_.sendReply(bytes, bytes.size(), false);
        bytes.clear();
    }
}

bool TokenReply::cancelled() {
    return channel_.cancelled();
}

void TokenReply::finish() {
    if (held_) {
        writeDone(writer_, held_->kind, held_->status, held_->curCmd, held_->rowCount);
        held_.reset();
    } else {
        // The engine ended without a DONE (or after a flush that sent it): close the reply anyway.
        writeDone(writer_, DoneKind::Done, kDoneFinal, 0, 0);
    }
    channel_.sendReply(writer_.bytes(), writer_.bytes().size(), true);
    writer_.bytes().clear();
}

} // namespace sqlemu::tds
