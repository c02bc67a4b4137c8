#include "emulator/wire/TransactionManager.h"

#include "emulator/wire/AllHeaders.h"
#include "emulator/wire/Packet.h"
#include "emulator/wire/Text.h"

namespace sqlemu::tds {

namespace {

class TransactionReader {
public:
    TransactionReader(const std::vector<uint8_t>& p, size_t at) : p_(p), at_(at) {}
    uint8_t u8() {
        need(1);
        return p_[at_++];
    }
    uint16_t u16() {
        need(2);
        uint16_t v = readU16le(&p_[at_]);
        at_ += 2;
        return v;
    }
    // B_VARCHAR counts characters; a few clients count bytes, which is accepted when the
    // character count would run past the end and the byte count would not.
    std::string name(bool last) {
        size_t n = u8();
        size_t left = p_.size() - at_;
        size_t bytes = 2 * n;
        if (bytes > left && n <= left && n % 2 == 0) {
            bytes = n;
        }
        if (last && bytes > left) {
            bytes = left; // the trailing name matters to no one: take what is there
        }
        need(bytes);
        std::string out = utf16leToUtf8(&p_[at_], bytes);
        at_ += bytes;
        return out;
    }
    bool atEnd() const { return at_ >= p_.size(); }

private:
    void need(size_t n) const {
        if (p_.size() - at_ < n) {
            throw ProtocolError("transaction manager request cut short");
        }
    }
    const std::vector<uint8_t>& p_;
    size_t at_;
};

} // namespace

TransactionRequest parseTransactionRequest(const std::vector<uint8_t>& payload, Version version) {
    TransactionReader r(payload, skipAllHeaders(payload, version));
    TransactionRequest t;
    t.type = r.u16();
    switch (t.type) {
    case kTmBeginXact:
        t.isolationLevel = r.u8();
        if (!r.atEnd()) {
            t.name = r.name(true);
        }
        break;
    case kTmCommitXact:
    case kTmRollbackXact:
        t.name = r.name(false);
        t.beginNext = (r.u8() & 0x01) != 0;
        if (t.beginNext) {
            t.nextIsolationLevel = r.u8();
            if (!r.atEnd()) {
                t.nextName = r.name(true);
            }
        }
        break;
    case kTmSaveXact:
        t.name = r.name(true);
        break;
    default:
        break;
    }
    return t;
}

} // namespace sqlemu::tds
