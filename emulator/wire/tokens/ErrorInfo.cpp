#include "emulator/wire/tokens/ErrorInfo.h"
#include "emulator/wire/tokens/TokenTypes.h"

#include "emulator/Utf16.h"

namespace sqlemu::tds {

void writeMessage(TokenWriter& w, const Message& m) {
    bool info = m.severity <= 10;
    std::string text = truncateUtf16(m.text, 8000);
    std::string server = truncateUtf16(w.serverName(), 128);
    std::string proc = truncateUtf16(m.procedure, 128);
    size_t lineBytes = atLeast72(w.version()) ? 4 : 2;
    size_t length = 4 + 1 + 1 + 2 + 2 * utf16Units(text) + 1 + 2 * utf16Units(server) + 1 +
                    2 * utf16Units(proc) + lineBytes;
    w.u8(info ? kTokenInfo : kTokenError);
    w.u16(static_cast<uint16_t>(length));
    w.u32(static_cast<uint32_t>(m.number));
    w.u8(m.state);
    // Severity 10 goes out as 0: SQL Server turns it into 0 before a client sees it, for
    // older clients' sake, so a client never meets a 10.
    w.u8(info ? (m.severity == 10 ? 0 : m.severity) : m.severity);
    w.usVarchar(text);
    w.bVarchar(server);
    w.bVarchar(proc);
    if (lineBytes == 4) {
        w.u32(static_cast<uint32_t>(m.line));
    } else {
        w.u16(static_cast<uint16_t>(m.line));
    }
}
} // namespace sqlemu::tds
