#pragma once

// A TCP relay on a loopback port of its own in front of a server's port: it passes every byte on
// and keeps a copy of each direction, so that a test sees what client and server put on the wire.
// Given a rewrite, it plays the tampered network: the encryption choice of the PRELOGIN messages is
// changed on its way through. Needs no special rights.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

class RecordingRelay {
public:
    explicit RecordingRelay(uint16_t serverPort) : serverPort_(serverPort) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = Loopback(0);
        socklen_t length = sizeof address;
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listen_, 16) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            ::pipe2(wake_, O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("the relay cannot listen: ") + std::strerror(errno));
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~RecordingRelay() {
        const char stop = 1;
        [[maybe_unused]] ssize_t ignored = ::write(wake_[1], &stop, 1);
        thread_.join();
        for (const Pair& pair : pairs_) {
            ::close(pair.client);
            ::close(pair.server);
        }
        ::close(listen_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }
    RecordingRelay(const RecordingRelay&) = delete;
    RecordingRelay& operator=(const RecordingRelay&) = delete;

    uint16_t port() const { return port_; }

    // From now on the ENCRYPTION option of the first PRELOGIN message each way (the client's offer,
    // the server's answer, as chosen) reaches the other side as `value`: 0 off (the login alone), 1 on,
    // 2 not supported, 3 required.
    void RewritePreloginEncryption(bool offer, bool answer, uint8_t value) {
        std::lock_guard lock(mutex_);
        rewriteOffer_ = offer;
        rewriteAnswer_ = answer;
        encryption_ = value;
    }

    // Every byte each side sent so far, over all connections, in the order it came.
    std::vector<uint8_t> FromClient() const {
        std::lock_guard lock(mutex_);
        return fromClient_;
    }
    std::vector<uint8_t> FromServer() const {
        std::lock_guard lock(mutex_);
        return fromServer_;
    }

private:
    struct Pair {
        int client;
        int server;
        bool offerSeen = false;
        bool answerSeen = false;
    };

    // The PRELOGIN payload follows the 8-byte header: 5-byte entries (option, big-endian offset from
    // the payload, length) up to 0xFF. A packet that does not read so is left as it is.
    static void SetEncryptionOption(uint8_t* packet, size_t size, uint8_t value) {
        const size_t packetSize = size < 8 ? 0 : std::min<size_t>(size, (packet[2] << 8) | packet[3]);
        if (packetSize < 9)
            return;
        const uint8_t* payload = packet + 8;
        const size_t payloadSize = packetSize - 8;
        for (size_t at = 0; at + 5 <= payloadSize && payload[at] != 0xFF; at += 5) {
            const size_t offset = (payload[at + 1] << 8) | payload[at + 2];
            const size_t length = (payload[at + 3] << 8) | payload[at + 4];
            if (payload[at] == 1 && length >= 1 && offset < payloadSize)
                packet[8 + offset] = value;
        }
    }

    static sockaddr_in Loopback(uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

    static bool SendAll(int fd, const uint8_t* data, size_t size) {
        while (size > 0) {
            const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }

    void Accept() {
        const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return;
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = Loopback(serverPort_);
        if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(client);
            if (server >= 0)
                ::close(server);
            return;
        }
        pairs_.push_back({client, server});
    }

    // Passes what arrived on one side to the other, as rewritten; false when that side has closed.
    // On loopback the first PRELOGIN message of each side arrives in one piece.
    bool Pass(int from, int to, std::vector<uint8_t>& record, bool& firstSeen, uint8_t preloginType) {
        uint8_t buffer[16 * 1024];
        const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            return true;
        if (n <= 0)
            return false;
        {
            std::lock_guard lock(mutex_);
            const bool rewrite = preloginType == 0x12 ? rewriteOffer_ : rewriteAnswer_;
            if (!firstSeen && rewrite && buffer[0] == preloginType)
                SetEncryptionOption(buffer, static_cast<size_t>(n), encryption_);
            firstSeen = true;
            record.insert(record.end(), buffer, buffer + n);
        }
        return SendAll(to, buffer, static_cast<size_t>(n));
    }

    void Run() {
        for (;;) {
            std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
            for (const Pair& pair : pairs_) {
                fds.push_back({pair.client, POLLIN, 0});
                fds.push_back({pair.server, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[0].revents != 0)
                return;
            std::vector<Pair> open;
            for (size_t i = 0; i < pairs_.size(); ++i) {
                Pair pair = pairs_[i];
                bool alive = true;
                if (fds[2 + 2 * i].revents != 0)
                    alive = Pass(pair.client, pair.server, fromClient_, pair.offerSeen, 0x12);
                if (alive && fds[3 + 2 * i].revents != 0)
                    alive = Pass(pair.server, pair.client, fromServer_, pair.answerSeen, 0x04);
                if (alive) {
                    open.push_back(pair);
                } else {
                    ::close(pair.client);
                    ::close(pair.server);
                }
            }
            pairs_ = open;
            if (fds[1].revents & POLLIN)
                Accept();
        }
    }

    uint16_t serverPort_;
    uint16_t port_ = 0;
    int listen_ = -1;
    int wake_[2] = {-1, -1};
    std::vector<Pair> pairs_; // the relay thread's own
    mutable std::mutex mutex_;
    std::vector<uint8_t> fromClient_;
    std::vector<uint8_t> fromServer_;
    bool rewriteOffer_ = false;
    bool rewriteAnswer_ = false;
    uint8_t encryption_ = 0;
    std::thread thread_;
};
