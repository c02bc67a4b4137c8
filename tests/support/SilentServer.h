#pragma once

// A server on loopback that never answers a client. `Accepting` takes every connection and reads
// whatever arrives without ever writing back: a server that hangs, or a relay whose far side is gone.
// `NeverConnecting` has its backlog full, so that a client's connect() never completes: a firewall
// that drops the packets.
//
//   SilentServer silent(SilentServer::Kind::Accepting);
//   connection.SetConnectionString(SqlLoginConnectionString("u", "p", silent.Address()));

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

class SilentServer {
public:
    enum class Kind { Accepting, NeverConnecting };

    explicit SilentServer(Kind kind) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // A backlog of 0 holds one connection that nobody accepts; past it, the kernel drops the
        // handshake's first packet, and the client sends it again until it gives up.
        const int backlog = kind == Kind::Accepting ? 16 : 0;
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listen_, backlog) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            ::pipe2(wake_, O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("the silent server cannot listen: ") + std::strerror(errno));
        port_ = ntohs(address.sin_port);
        if (kind == Kind::NeverConnecting) {
            filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (filler_ < 0 || ::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                throw std::runtime_error(std::string("the silent server's backlog cannot be filled: ") +
                                         std::strerror(errno));
        } else {
            thread_ = std::thread([this] { Run(); });
        }
    }
    ~SilentServer() {
        const char stop = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(wake_[1], &stop, 1);
        if (thread_.joinable())
            thread_.join();
        for (const Client& client : clients_)
            ::close(client.fd);
        if (filler_ >= 0)
            ::close(filler_);
        ::close(listen_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    std::string Address() const { return "127.0.0.1," + std::to_string(port_); }

    // Accepting: the connections taken so far, and the bytes each brought, in order.
    int Connections() const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(clients_.size());
    }
    std::vector<std::string> Received() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> received;
        for (const Client& client : clients_)
            received.push_back(client.bytes);
        return received;
    }

private:
    struct Client {
        int fd;
        bool open = true;
        std::string bytes;
    };

    void Run() {
        for (;;) {
            std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
            std::vector<std::size_t> polled;
            {
                std::lock_guard lock(mutex_);
                for (std::size_t i = 0; i < clients_.size(); ++i) {
                    if (clients_[i].open) {
                        fds.push_back({clients_[i].fd, POLLIN, 0});
                        polled.push_back(i);
                    }
                }
            }
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[0].revents != 0)
                return;
            std::lock_guard lock(mutex_);
            for (std::size_t p = 0; p < polled.size(); ++p) {
                if (fds[p + 2].revents == 0)
                    continue;
                Client& client = clients_[polled[p]];
                char bytes[4096];
                const ssize_t n = ::recv(client.fd, bytes, sizeof bytes, 0);
                if (n > 0)
                    client.bytes.append(bytes, static_cast<std::size_t>(n));
                else if (n == 0 || errno != EINTR)
                    client.open = false; // the client has gone
            }
            if (fds[1].revents & POLLIN) {
                const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0)
                    clients_.push_back(Client{fd, true, {}});
            }
        }
    }

    int listen_ = -1;
    int filler_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Client> clients_;
};
