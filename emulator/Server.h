// The emulator's TDS listener: one thread accepts, one thread serves each
// connection (login, batches, attention). What connections share lives behind
// ServerBackend.
#pragma once

#include "emulator/Engine.h"
#include "emulator/Faults.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace sqlemu {

class ServerBackend {
public:
    virtual ~ServerBackend() = default;
    virtual Engine& engine() = 0;
    virtual FaultPlan& faults() = 0;
    // The role of a login whose name and password match, else nothing.
    virtual std::optional<Role> authenticate(const std::string& login, const std::string& password) = 0;
    virtual void logBatch(const std::string& login, const std::string& text) = 0;
};

// The name the emulated server gives in its messages.
inline constexpr const char* kServerName = "VELKORA-EMU";

class Server {
public:
    Server(ServerBackend& backend, ServerVersion version);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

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
