#include "emulator/Faults.h"

#include <algorithm>
#include <cctype>

namespace sqlemu {

bool containsIgnoringCase(std::string_view text, std::string_view pattern) {
    if (pattern.empty()) {
        return true;
    }
    auto it = std::search(text.begin(), text.end(), pattern.begin(), pattern.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
    return it != text.end();
}

void FaultPlan::refuseLogins(bool refuse) {
    std::lock_guard lock(mutex_);
    refuseLogins_ = refuse;
}

bool FaultPlan::loginsRefused() const {
    std::lock_guard lock(mutex_);
    return refuseLogins_;
}

void FaultPlan::keepRefusedLoginsOpen(bool keep) {
    std::lock_guard lock(mutex_);
    keepRefusedOpen_ = keep;
}

bool FaultPlan::refusedLoginsKeptOpen() const {
    std::lock_guard lock(mutex_);
    return keepRefusedOpen_;
}

void FaultPlan::countNothingOn(std::string pattern) {
    std::lock_guard lock(mutex_);
    noCounts_.push_back(std::move(pattern));
}

void FaultPlan::failStatement(StatementFault fault) {
    std::lock_guard lock(mutex_);
    int n = std::max(1, fault.nth);
    failures_.push_back(PendingFailure{std::move(fault), n});
}

void FaultPlan::delayStatement(std::string pattern, std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    delays_.emplace_back(std::move(pattern), delay);
}

void FaultPlan::dropConnectionOn(std::string pattern) {
    std::lock_guard lock(mutex_);
    drops_.push_back(std::move(pattern));
}

void FaultPlan::clear() {
    std::lock_guard lock(mutex_);
    refuseLogins_ = false;
    keepRefusedOpen_ = false;
    noCounts_.clear();
    failures_.clear();
    delays_.clear();
    drops_.clear();
}

BatchFaults FaultPlan::match(std::string_view text) {
    std::lock_guard lock(mutex_);
    BatchFaults result;
    for (const auto& [pattern, delay] : delays_) {
        if (containsIgnoringCase(text, pattern)) {
            result.delay = std::max(result.delay, delay);
        }
    }
    for (const auto& pattern : drops_) {
        if (containsIgnoringCase(text, pattern)) {
            result.drop = true;
        }
    }
    for (const auto& pattern : noCounts_) {
        if (containsIgnoringCase(text, pattern)) {
            result.noCount = true;
        }
    }
    for (auto it = failures_.begin(); it != failures_.end();) {
        if (!containsIgnoringCase(text, it->fault.pattern)) {
            ++it;
            continue;
        }
        if (it->remaining > 1) {
            --it->remaining;
            ++it;
            continue;
        }
        if (result.fail) {
            ++it; // due now as well: it takes the next matching batch
            continue;
        }
        result.fail = std::move(it->fault.messages);
        it = failures_.erase(it);
    }
    return result;
}

} // namespace sqlemu
