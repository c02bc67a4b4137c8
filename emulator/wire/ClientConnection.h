// One client connection: PRELOGIN (and the TLS it agrees on) and LOGIN7, then requests (SQL batches,
// transaction manager requests, RPC requests) answered in order, and attentions, until the client goes away.
#pragma once

#include "emulator/Faults.h"
#include "emulator/GssAcceptor.h"
#include "emulator/Session.h"
#include "emulator/engine/Engine.h"
#include "emulator/wire/Tls.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace sqlemu {

// What every connection shares with the others: the engine, the faults, the logins, the log.
class ServerBackend {
public:
    virtual ~ServerBackend() = default;
    virtual Engine& engine() = 0;
    virtual FaultPlan& faults() = 0;
    // The role of a login whose name and password match, else nothing.
    virtual std::optional<Role> authenticate(const std::string& login, const std::string& password) = 0;
    // The acceptor of integrated logins; nothing without a keytab.
    virtual const GssAcceptor* gssAcceptor() = 0;
    // The Windows login of an authenticated account DOMAIN\name, compared without regard to case:
    // its name as the server holds it, and its role.
    virtual std::optional<std::pair<std::string, Role>> windowsLogin(const std::string& account) = 0;
    virtual void logBatch(const std::string& login, const std::string& text) = 0;
    virtual tls::ServerEncryption& encryption() = 0;
};

// The name the emulated server gives in its messages.
inline constexpr const char* kServerName = "VELKORA-EMU";

// The user connections: the sessions logged in at once, up to a limit.
class SessionSeats {
public:
    explicit SessionSeats(uint32_t limit) : limit_(limit) {}
    uint32_t limit() const { return limit_; }
    bool full() const { return taken_.load() >= limit_; }
    // False when every seat is taken.
    bool take() {
        uint32_t now = taken_.load();
        do {
            if (now >= limit_) {
                return false;
            }
        } while (!taken_.compare_exchange_weak(now, now + 1));
        return true;
    }
    void giveBack() { --taken_; }

private:
    const uint32_t limit_;
    std::atomic<uint32_t> taken_{0};
};

// A connection's place among the listener's, while its login has not finished: the listener may
// take it back for a newer connection. Once its login is accepted, before the client learns it, the
// place is the session's for good, with a seat among the user connections.
class LoginSlot {
public:
    enum class Admission { Session, TakenBack, NoSeat };
    // A seat is taken for a session; given back by the caller when the session ends.
    Admission keepForSession(SessionSeats& seats) {
        if (!seats.take()) {
            return Admission::NoSeat;
        }
        if (!leave(kSession)) {
            seats.giveBack();
            return Admission::TakenBack;
        }
        return Admission::Session;
    }
    // False once the login was accepted (or the place taken back before).
    bool takeBack() { return leave(kTakenBack); }
    bool loggingIn() const { return state_.load() == kLoggingIn; }

private:
    static constexpr int kLoggingIn = 0, kSession = 1, kTakenBack = 2;
    bool leave(int to) {
        int expected = kLoggingIn;
        return state_.compare_exchange_strong(expected, to);
    }
    std::atomic<int> state_{kLoggingIn};
};

// What the listener hands each connection it accepts.
struct AcceptedConnection {
    int fd = -1;
    uint16_t spid = 0;
    LoginSlot* slot = nullptr;
    SessionSeats* seats = nullptr;
    // Pre-login, TLS handshake, login and integrated sign-in must all be over by then.
    std::chrono::steady_clock::time_point loginDeadline;
    const std::atomic<bool>* stopping = nullptr;
};

// Serves an accepted socket until the client leaves, its stream turns out malformed, its login
// outlasts the deadline or loses its slot, or stopping is set; the caller closes fd afterwards.
void serveConnection(const AcceptedConnection& accepted, ServerBackend& backend, ServerVersion version);

} // namespace sqlemu
