#include "emulator/wire/TransactionManager.h"

#include "emulator/Utf16.h"
#include "emulator/wire/AllHeaders.h"
#include "emulator/wire/ByteReader.h"

namespace sqlemu::tds {

namespace {

// B_VARCHAR counts characters; a few clients count bytes, which is accepted when the character
// count would run past the end and the byte count would not.
std::string transactionName(ByteReader& r, bool last) {
    size_t n = r.u8();
    size_t left = r.left();
    size_t bytes = 2 * n;
    if (bytes > left && n <= left && n % 2 == 0) {
        bytes = n;
    }
    if (last && bytes > left) {
        bytes = left; // the trailing name matters to no one: take what is there
    }
    std::vector<uint8_t> text = r.bytes(bytes);
    return utf16leToUtf8(text.data(), text.size());
}

} // namespace

TransactionRequest parseTransactionRequest(const std::vector<uint8_t>& payload, Version version) {
    ByteReader r(payload, skipAllHeaders(payload, version));
    TransactionRequest t;
    t.type = r.u16();
    switch (t.type) {
    case kTmBeginXact:
        t.isolationLevel = r.u8();
        if (!r.atEnd()) {
            t.name = transactionName(r, true);
        }
        break;
    case kTmCommitXact:
    case kTmRollbackXact:
        t.name = transactionName(r, false);
        t.beginNext = (r.u8() & 0x01) != 0;
        if (t.beginNext) {
            t.nextIsolationLevel = r.u8();
            if (!r.atEnd()) {
                t.nextName = transactionName(r, true);
            }
        }
        break;
    case kTmSaveXact:
        t.name = transactionName(r, true);
        break;
    default:
        break;
    }
    return t;
}

} // namespace sqlemu::tds
