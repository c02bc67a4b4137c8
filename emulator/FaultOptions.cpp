// The program's --fault options: their syntax for --help, and how each becomes a fault of the emulator.
#include "emulator/Emulator.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <stdexcept>

namespace sqlemu {

const char* const kFaultSpecHelp =
    "Fault specs (--fault, repeatable; PATTERN matches a batch containing it, ignoring case,\n"
    "an empty PATTERN matches every batch):\n"
    "  refuse-logins                 every login fails with error 18456\n"
    "  refuse-logins-open            as refuse-logins, and the refused login's socket stays open\n"
    "                                until the client closes it\n"
    "  fail:PATTERN:NUMBER:CLASS:STATE:TEXT[;NUMBER:CLASS:STATE:TEXT...][@N]\n"
    "                                the N-th matching batch from now (default 1) is not run;\n"
    "                                the messages are sent in order and the batch ends in error.\n"
    "                                PATTERN holds no ':'; TEXT may hold ':' (a ';' starts the\n"
    "                                next message only when NUMBER:CLASS:STATE: follows it).\n"
    "                                e.g. fail:BACKUP:3201:16:1:Cannot open backup device.;3013:16:1:BACKUP\n"
    "                                DATABASE is terminating abnormally.\n"
    "  delay:PATTERN:MS              every matching batch waits MS milliseconds before it runs\n"
    "                                (an attention from the client cancels it)\n"
    "  progress-delay:MS             each progress step of BACKUP/RESTORE waits MS milliseconds\n"
    "  no-count:PATTERN              the DONE tokens of every matching batch carry no row count\n"
    "  drop:PATTERN                  the connection is closed when a matching batch arrives,\n"
    "                                before it runs\n"
    "  in-use:DB                     database DB counts as in use by another connection\n"
    "  disk-full                     backups run out of disk space\n"
    "  damaged-page:DB:PAGE          page PAGE of database DB's first data file is damaged: its\n"
    "                                bytes no longer fit its checksum (BACKUP WITH CHECKSUM finds\n"
    "                                it; a backup without CHECKSUM copies it as it is)\n";

namespace {

[[noreturn]] void bad(const std::string& spec, const std::string& why) {
    throw std::invalid_argument("invalid fault spec '" + spec + "': " + why);
}

long long number(const std::string& spec, std::string_view text, const char* what, long long min,
                 long long max) {
    long long v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < min || v > max) {
        bad(spec, std::string(what) + " must be a whole number from " + std::to_string(min) + " to " +
                      std::to_string(max) + ", not '" + std::string(text) + "'");
    }
    return v;
}

bool isDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// True when s starts with NUMBER:CLASS:STATE: (the head of a fault message).
bool startsMessage(std::string_view s) {
    for (int field = 0; field < 3; ++field) {
        size_t colon = s.find(':');
        if (colon == std::string_view::npos || !isDigits(s.substr(0, colon))) {
            return false;
        }
        s.remove_prefix(colon + 1);
    }
    return true;
}

FaultMessage parseMessage(const std::string& spec, std::string_view s) {
    FaultMessage m;
    std::string_view fields[3];
    for (auto& f : fields) {
        size_t colon = s.find(':');
        if (colon == std::string_view::npos) {
            bad(spec, "a message is NUMBER:CLASS:STATE:TEXT");
        }
        f = s.substr(0, colon);
        s.remove_prefix(colon + 1);
    }
    m.number =
        static_cast<int32_t>(number(spec, fields[0], "NUMBER", 1, std::numeric_limits<int32_t>::max()));
    m.severity = static_cast<uint8_t>(number(spec, fields[1], "CLASS", 0, 25));
    m.state = static_cast<uint8_t>(number(spec, fields[2], "STATE", 0, 255));
    if (s.empty()) {
        bad(spec, "a message needs a TEXT");
    }
    m.text = std::string(s);
    return m;
}

std::chrono::milliseconds milliseconds(const std::string& spec, std::string_view text) {
    return std::chrono::milliseconds(number(spec, text, "MS", 0, 3'600'000));
}

} // namespace

void applyFaultSpec(Emulator& emulator, const std::string& spec) {
    std::string_view s = spec;
    size_t colon = s.find(':');
    std::string_view kind = s.substr(0, colon);
    std::string_view rest = colon == std::string_view::npos ? std::string_view{} : s.substr(colon + 1);
    bool hasArgument = colon != std::string_view::npos;

    if (kind == "refuse-logins" && !hasArgument) {
        emulator.refuseLogins(true);
    } else if (kind == "refuse-logins-open" && !hasArgument) {
        emulator.refuseLogins(true);
        emulator.keepRefusedLoginsOpen(true);
    } else if (kind == "no-count" && hasArgument) {
        emulator.countNothingOn(std::string(rest));
    } else if (kind == "disk-full" && !hasArgument) {
        emulator.setBackupDiskFull(true);
    } else if (kind == "progress-delay" && hasArgument) {
        emulator.setProgressDelay(milliseconds(spec, rest));
    } else if (kind == "in-use" && hasArgument) {
        if (rest.empty()) {
            bad(spec, "in-use needs a database name");
        }
        emulator.setDatabaseInUse(std::string(rest), true);
    } else if (kind == "damaged-page" && hasArgument) {
        const size_t last = rest.rfind(':');
        if (last == std::string_view::npos || last == 0)
            bad(spec, "expected damaged-page:DB:PAGE");
        emulator.damagePage(std::string(rest.substr(0, last)),
                            static_cast<uint64_t>(number(spec, rest.substr(last + 1), "PAGE", 0,
                                                         std::numeric_limits<int32_t>::max())));
    } else if (kind == "drop" && hasArgument) {
        emulator.dropConnectionOn(std::string(rest));
    } else if (kind == "delay" && hasArgument) {
        size_t last = rest.rfind(':');
        if (last == std::string_view::npos) {
            bad(spec, "expected delay:PATTERN:MS");
        }
        emulator.delayStatement(std::string(rest.substr(0, last)), milliseconds(spec, rest.substr(last + 1)));
    } else if (kind == "fail" && hasArgument) {
        StatementFault fault;
        size_t patternEnd = rest.find(':');
        if (patternEnd == std::string_view::npos) {
            bad(spec, "expected fail:PATTERN:NUMBER:CLASS:STATE:TEXT");
        }
        fault.pattern = std::string(rest.substr(0, patternEnd));
        std::string_view body = rest.substr(patternEnd + 1);
        size_t at = body.rfind('@');
        if (at != std::string_view::npos && isDigits(body.substr(at + 1))) {
            fault.nth = static_cast<int>(number(spec, body.substr(at + 1), "N", 1, 1'000'000));
            body = body.substr(0, at);
        }
        size_t start = 0;
        for (size_t i = 0; i <= body.size(); ++i) {
            if (i == body.size() || (body[i] == ';' && startsMessage(body.substr(i + 1)))) {
                fault.messages.push_back(parseMessage(spec, body.substr(start, i - start)));
                start = i + 1;
            }
        }
        emulator.failStatement(std::move(fault));
    } else {
        bad(spec, "unknown fault; expected one of refuse-logins, refuse-logins-open, no-count:PATTERN, "
                  "fail:..., delay:PATTERN:MS, progress-delay:MS, drop:PATTERN, in-use:DB, disk-full, "
                  "damaged-page:DB:PAGE");
    }
}

} // namespace sqlemu
