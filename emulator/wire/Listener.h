// The emulator's TDS listener: one thread accepts, one thread serves each connection. Up to a fixed
// number of connections may be logging in at once; when they all are, the oldest of them makes room
// for the new one: clients that connect and stall can delay a correct login, never keep it out.
// Sessions that have logged in are not among them: they count against the user connections, and a
// login beyond those is refused with the server's error.
#pragma once

#include "emulator/Session.h"
#include "emulator/wire/ClientConnection.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace sqlemu {

class Listener {
public:
    // loginTimeout: the time from accepting a connection to the end of its login; userConnections:
    // the sessions logged in at once.
    Listener(ServerBackend& backend, ServerVersion version, std::chrono::milliseconds loginTimeout,
             uint32_t userConnections);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Binds host:port (port 0: any free one) and starts accepting; throws std::runtime_error.
    void start(const std::string& host, uint16_t port);
    void stop();
    uint16_t port() const { return port_; }

private:
    struct Slot;
    void acceptLoop();
    void reapFinished();

    ServerBackend& backend_;
    ServerVersion version_;
    std::chrono::milliseconds loginTimeout_;
    SessionSeats seats_;
    int listenFd_ = -1;
    int wakePipe_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex slotsMutex_;
    std::list<std::unique_ptr<Slot>> slots_;
    std::atomic<uint32_t> nextSpid_{51};
};

} // namespace sqlemu
