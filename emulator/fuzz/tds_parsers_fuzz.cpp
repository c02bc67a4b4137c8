// Feeds arbitrary bytes to the wire layer's parsers: the packet assembler, and
// PRELOGIN, LOGIN7, SQL batch, RPC and transaction request decoding of every message it yields. Nothing
// may crash, hang or allocate without bound; ProtocolError is the only way out.
#include "emulator/Utf16.h"
#include "emulator/wire/Login7.h"
#include "emulator/wire/Packet.h"
#include "emulator/wire/Prelogin.h"
#include "emulator/wire/RpcRequest.h"
#include "emulator/wire/SqlBatch.h"
#include "emulator/wire/TokenWriter.h"
#include "emulator/wire/TransactionManager.h"
#include "emulator/wire/tokens/ColMetadataRow.h"
#include "emulator/wire/tokens/ErrorInfo.h"

#include <cstddef>
#include <cstdint>

using namespace sqlemu;

namespace {

void parseMessage(uint8_t type, const std::vector<uint8_t>& payload) {
    try {
        switch (type) {
        case tds::kPrelogin: {
            tds::PreloginRequest r = tds::parsePrelogin(payload);
            (void)tds::preloginReply(r, ServerVersion::V2005, 51,
                                     tds::answerEncryption(r.encryption, true, false).value);
            break;
        }
        case tds::kLogin7: {
            tds::LoginRequest r = tds::parseLogin7(payload);
            (void)tds::negotiateVersion(r.tdsVersion, ServerVersion::V2005);
            (void)tds::negotiatePacketSize(r.packetSize);
            break;
        }
        case tds::kRpc:
            for (tds::Version v : {tds::Version::V71, tds::Version::V72}) {
                for (const auto& call : tds::parseRpcRequest(payload, v).calls) {
                    (void)callAsText(call);
                }
            }
            break;
        case tds::kTransactionManager:
            (void)tds::parseTransactionRequest(payload, tds::Version::V72);
            (void)tds::parseTransactionRequest(payload, tds::Version::V74);
            break;
        default: {
            std::string text = tds::parseSqlBatch(payload, tds::Version::V72);
            (void)tds::parseSqlBatch(payload, tds::Version::V71);
            (void)sqlemu::utf8ToUtf16le(text);
            tds::TokenWriter w(tds::Version::V71, "FUZZ");
            tds::writeMessage(w, Message{1, 1, 16, text, text, 1});
            auto columns = tds::writeColMetadata(
                w, {ColumnDef{text, SqlType::NVarChar, 20}, ColumnDef{"c", SqlType::Char, 3}});
            tds::writeRow(w, columns, {Value{text}, Value{text}});
            break;
        }
        }
    } catch (const tds::ProtocolError&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The bytes as a stream of packets, fed in two pieces as a socket might deliver them.
    tds::MessageAssembler assembler;
    size_t half = size / 2;
    try {
        assembler.feed(data, half);
        while (auto m = assembler.next()) {
            parseMessage(m->type, m->payload);
        }
        assembler.feed(data + half, size - half);
        while (auto m = assembler.next()) {
            parseMessage(m->type, m->payload);
        }
    } catch (const tds::ProtocolError&) {
    }
    // The bytes as the payload of each message kind.
    std::vector<uint8_t> payload(data, data + size);
    for (uint8_t type : {tds::kPrelogin, tds::kLogin7, tds::kSqlBatch, tds::kTransactionManager, tds::kRpc}) {
        parseMessage(type, payload);
    }
    return 0;
}
