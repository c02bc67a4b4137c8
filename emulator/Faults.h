// The faults a test or the demo injects into the emulator's wire layer, and
// which of them a given batch meets. Shared by every connection thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sqlemu {

struct FaultMessage {
    int32_t number = 0;
    uint8_t severity = 16;
    uint8_t state = 1;
    std::string text;
};

// Fails a batch whose text contains pattern (ignoring case; empty matches every
// batch): the messages are sent in order and the batch ends with DONE_ERROR.
struct StatementFault {
    std::string pattern;
    int nth = 1; // the n-th matching batch from now; 1 = the next
    std::vector<FaultMessage> messages;
};

// What happens to one batch.
struct BatchFaults {
    std::chrono::milliseconds delay{0};
    bool drop = false;
    // The batch's DONE tokens carry no row count, as a server that counts nothing sends them.
    bool noCount = false;
    std::optional<std::vector<FaultMessage>> fail;
};

class FaultPlan {
public:
    void refuseLogins(bool refuse);
    bool loginsRefused() const;
    // A refused login keeps its socket open, as some servers leave it, until the client closes it.
    void keepRefusedLoginsOpen(bool keep);
    bool refusedLoginsKeptOpen() const;
    void countNothingOn(std::string pattern);
    void failStatement(StatementFault fault);
    void delayStatement(std::string pattern, std::chrono::milliseconds delay);
    void dropConnectionOn(std::string pattern);
    void clear();

    // The faults the batch meets; counts it toward every pending "n-th batch"
    // failure, of which at most one fires per batch.
    BatchFaults match(std::string_view batchText);

private:
    struct PendingFailure {
        StatementFault fault;
        int remaining = 1;
    };
    mutable std::mutex mutex_;
    bool refuseLogins_ = false;
    bool keepRefusedOpen_ = false;
    std::vector<std::string> noCounts_;
    std::vector<PendingFailure> failures_;
    std::vector<std::pair<std::string, std::chrono::milliseconds>> delays_;
    std::vector<std::string> drops_;
};

// Case-insensitive (ASCII) containment; an empty pattern is in every text.
bool containsIgnoringCase(std::string_view text, std::string_view pattern);

} // namespace sqlemu
