#pragma once

// A TDS server of a page or two, for the replies no real server gives: it signs in any login in the
// clear (PRELOGIN "encryption not supported", then a LOGINACK of SQL Server 2005 spoken in TDS 7.1),
// keeps every batch it is sent, and answers each batch with whatever the test's answer writes: rows or
// messages without end, a database name holding a NUL. An answer that never ends stops once the client
// hangs up; the server counts what it managed to send.
//
//   FakeTdsServer server([](const std::string& batch, FakeTdsServer::Reply& reply) {
//       reply.Columns({FakeTdsServer::Int("n")});
//       for (int n = 0; reply.Row({std::to_string(n)}); ++n) {
//       }
//   });
//   connection.SetConnectionString(SqlLoginConnectionString("u", "p", server.Address()));

#include "emulator/Utf16.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

class FakeTdsServer {
public:
    // One column of a result set: INT, VARCHAR(n) or NVARCHAR(n) (n in bytes), or TEXT.
    struct Column {
        std::string name;
        uint8_t type;
        uint16_t maxBytes = 0;
    };
    static Column Int(std::string name) { return {std::move(name), 0x38}; }
    static Column Varchar(std::string name, uint16_t maxBytes) { return {std::move(name), 0xA7, maxBytes}; }
    static Column NVarchar(std::string name, uint16_t maxBytes) { return {std::move(name), 0xE7, maxBytes}; }
    static Column Text(std::string name) { return {std::move(name), 0x23}; }

    // The tokens of one reply, sent in packets as they fill. Every call returns false once the client
    // has gone, so that an endless answer can end.
    class Reply {
    public:
        bool Columns(const std::vector<Column>& columns) {
            columns_ = columns;
            Byte(0x81);
            U16(static_cast<uint16_t>(columns.size()));
            for (const Column& c : columns) {
                U16(0); // user type
                U16(1); // nullable
                Byte(c.type);
                if (c.type == 0xA7 || c.type == 0xE7) {
                    U16(c.maxBytes);
                    Collation();
                } else if (c.type == 0x23) {
                    U32(0x7FFFFFFF);
                    Collation();
                    U16(0); // no table name
                }
                NameB(c.name);
            }
            return Flush(false);
        }
        // Values in the columns' order: a number's digits, or text (UTF-8; NVARCHAR sends it as
        // UTF-16). A TEXT column's value is that many bytes of "x", told as digits.
        bool Row(const std::vector<std::string>& values) {
            Byte(0xD1);
            for (std::size_t i = 0; i < values.size() && i < columns_.size(); ++i) {
                const std::string& v = values[i];
                switch (columns_[i].type) {
                case 0x38:
                    U32(static_cast<uint32_t>(std::stol(v)));
                    break;
                case 0xA7:
                    U16(static_cast<uint16_t>(v.size()));
                    Bytes(v);
                    break;
                case 0xE7: {
                    const std::string wide = Utf16(v);
                    U16(static_cast<uint16_t>(wide.size()));
                    Bytes(wide);
                    break;
                }
                case 0x23: {
                    Byte(16);
                    Bytes(std::string(24, '\x01')); // text pointer and time stamp
                    const uint32_t size = static_cast<uint32_t>(std::stoul(v));
                    U32(size);
                    for (uint32_t sent = 0; sent < size; sent += 4096) {
                        Bytes(std::string(std::min<uint32_t>(4096, size - sent), 'x'));
                        if (!Flush(false))
                            return false;
                    }
                    break;
                }
                }
            }
            return Flush(false);
        }
        bool Info(int number, const std::string& text) {
            const std::string wide = Utf16(text);
            const std::string server = Utf16("FAKE");
            Byte(0xAB);
            U16(static_cast<uint16_t>(4 + 1 + 1 + 2 + wide.size() + 1 + server.size() + 1 + 2));
            U32(static_cast<uint32_t>(number));
            Byte(1); // state
            Byte(0); // class: informational
            U16(static_cast<uint16_t>(wide.size() / 2));
            Bytes(wide);
            Byte(static_cast<uint8_t>(server.size() / 2));
            Bytes(server);
            Byte(0); // no procedure
            U16(1);  // line
            return Flush(false);
        }
        // A change of database (ENVCHANGE type 1), which FreeTDS takes in without telling the client.
        bool EnvChange(const std::string& database, const std::string& previous) {
            const std::string now = Utf16(database);
            const std::string before = Utf16(previous);
            Byte(0xE3);
            U16(static_cast<uint16_t>(1 + 1 + now.size() + 1 + before.size()));
            Byte(1);
            Byte(static_cast<uint8_t>(now.size() / 2));
            Bytes(now);
            Byte(static_cast<uint8_t>(before.size() / 2));
            Bytes(before);
            return Flush(false);
        }
        // The last token of the reply: DONE, with the count of rows when one is given.
        bool Done(int count = -1) {
            Byte(0xFD);
            U16(count >= 0 ? 0x10 : 0);
            U16(0xC1);
            U32(static_cast<uint32_t>(count >= 0 ? count : 0));
            ended_ = true;
            return Flush(true);
        }
        bool Ended() const { return ended_; }

    private:
        friend class FakeTdsServer;
        explicit Reply(FakeTdsServer& server, int fd) : server_(server), fd_(fd) {}

        void Byte(uint8_t b) { buffer_.push_back(static_cast<char>(b)); }
        void U16(uint16_t v) {
            Byte(v & 0xFF);
            Byte(v >> 8);
        }
        void U32(uint32_t v) {
            U16(v & 0xFFFF);
            U16(v >> 16);
        }
        void Bytes(const std::string& s) { buffer_ += s; }
        void Collation() { Bytes(std::string("\x09\x04\xD0\x00\x34", 5)); }
        void NameB(const std::string& name) {
            const std::string wide = Utf16(name);
            Byte(static_cast<uint8_t>(wide.size() / 2));
            Bytes(wide);
        }
        // Full packets go as soon as they are full; the rest with the last one.
        bool Flush(bool last) {
            constexpr std::size_t kPayload = 4096 - 8;
            while (buffer_.size() >= kPayload || (last && !buffer_.empty())) {
                const std::size_t n = std::min(buffer_.size(), kPayload);
                const bool eom = last && n == buffer_.size();
                if (!server_.SendPacket(fd_, 0x04, eom, buffer_.substr(0, n)))
                    return false;
                buffer_.erase(0, n);
            }
            return true;
        }

        FakeTdsServer& server_;
        int fd_;
        std::string buffer_;
        std::vector<Column> columns_;
        bool ended_ = false;
    };

    using Answer = std::function<void(const std::string& batch, Reply& reply)>;

    // `login`, when given, answers the LOGIN7 in place of the LOGINACK.
    explicit FakeTdsServer(Answer answer, Answer login = {})
        : answer_(std::move(answer)), login_(std::move(login)) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listen_, 16) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error(std::string("the fake server cannot listen: ") + std::strerror(errno));
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { Accept(); });
    }
    ~FakeTdsServer() {
        stop_ = true;
        ::shutdown(listen_, SHUT_RDWR);
        acceptor_.join();
        {
            std::lock_guard lock(mutex_);
            for (int fd : clients_)
                ::shutdown(fd, SHUT_RDWR);
        }
        for (std::thread& t : sessions_)
            t.join();
        for (int fd : clients_)
            ::close(fd);
        ::close(listen_);
    }
    FakeTdsServer(const FakeTdsServer&) = delete;
    FakeTdsServer& operator=(const FakeTdsServer&) = delete;

    std::string Address() const { return "127.0.0.1," + std::to_string(port_); }
    uint16_t Port() const { return port_; }

    // Every batch received, as UTF-8 text, over all connections.
    std::vector<std::string> Batches() const {
        std::lock_guard lock(mutex_);
        return batches_;
    }
    int Logins() const { return logins_; }
    // Every later login is answered only after `delay`, as by a server far away or busy.
    void DelayLogins(std::chrono::milliseconds delay) { loginDelay_ = delay; }
    // The bytes of replies to batches sent so far, headers included.
    uint64_t ReplyBytesSent() const { return replyBytes_; }

private:
    // TDS text is UTF-16LE; the test's texts are UTF-8.
    static std::string Utf16(const std::string& utf8) {
        const std::vector<uint8_t> wide = sqlemu::utf8ToUtf16le(utf8);
        return std::string(wide.begin(), wide.end());
    }
    static std::string Utf8(const std::string& utf16) {
        return sqlemu::utf16leToUtf8(reinterpret_cast<const uint8_t*>(utf16.data()), utf16.size());
    }

    bool SendPacket(int fd, uint8_t type, bool eom, const std::string& payload) {
        std::string packet(8, '\0');
        const std::size_t length = payload.size() + 8;
        packet[0] = static_cast<char>(type);
        packet[1] = eom ? 1 : 0;
        packet[2] = static_cast<char>(length >> 8);
        packet[3] = static_cast<char>(length & 0xFF);
        packet[5] = 51; // the session id
        packet[6] = 1;
        packet += payload;
        for (std::size_t sent = 0; sent < packet.size();) {
            const ssize_t n = ::send(fd, packet.data() + sent, packet.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0 || stop_)
                return false;
            sent += static_cast<std::size_t>(n);
            if (type == 0x04)
                replyBytes_ += static_cast<uint64_t>(n);
        }
        return true;
    }

    // One whole client message: its type and payload; false when the client has gone.
    static bool ReadMessage(int fd, uint8_t& type, std::string& payload) {
        payload.clear();
        for (;;) {
            unsigned char header[8];
            if (!ReadAll(fd, header, sizeof header))
                return false;
            type = header[0];
            const std::size_t length = (header[2] << 8) | header[3];
            if (length < 8)
                return false;
            std::string part(length - 8, '\0');
            if (!ReadAll(fd, part.data(), part.size()))
                return false;
            payload += part;
            if (header[1] & 1)
                return true;
        }
    }
    static bool ReadAll(int fd, void* data, std::size_t size) {
        auto* p = static_cast<char*>(data);
        while (size > 0) {
            const ssize_t n = ::recv(fd, p, size, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            p += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    void Accept() {
        while (!stop_) {
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            std::lock_guard lock(mutex_);
            clients_.push_back(fd);
            sessions_.emplace_back([this, fd] { Serve(fd); });
        }
    }

    void Serve(int fd) {
        uint8_t type = 0;
        std::string payload;
        while (!stop_ && ReadMessage(fd, type, payload)) {
            if (type == 0x12) {
                // VERSION 9.0.1399 and ENCRYPTION "not supported".
                const std::string reply("\x00\x00\x0B\x00\x06\x01\x00\x11\x00\x01\xFF"
                                        "\x09\x00\x05\x77\x00\x00"
                                        "\x02",
                                        18);
                if (!SendPacket(fd, 0x04, true, reply))
                    return;
            } else if (type == 0x10 && login_) {
                ++logins_;
                Reply reply(*this, fd);
                login_({}, reply);
                if (!reply.Ended())
                    return;
            } else if (type == 0x10) {
                ++logins_;
                std::this_thread::sleep_for(loginDelay_.load());
                const std::string name = Utf16("Microsoft SQL Server");
                std::string ack = "\xAD";
                const std::size_t length = 1 + 4 + 1 + name.size() + 4;
                ack += static_cast<char>(length & 0xFF);
                ack += static_cast<char>(length >> 8);
                ack += std::string("\x01\x71\x00\x00\x01", 5);
                ack += static_cast<char>(name.size() / 2);
                ack += name;
                ack += std::string("\x09\x00\x05\x77", 4);
                ack += std::string("\xFD\x00\x00\x00\x00\x00\x00\x00\x00", 9);
                if (!SendPacket(fd, 0x04, true, ack))
                    return;
            } else if (type == 0x01) {
                // From TDS 7.2 on a batch begins with its headers, their total length first.
                std::size_t skip = 0;
                if (payload.size() >= 4 && static_cast<unsigned char>(payload[0]) == 22 && payload[1] == 0 &&
                    payload[2] == 0 && payload[3] == 0)
                    skip = 22;
                const std::string text = Utf8(payload.substr(skip));
                {
                    std::lock_guard lock(mutex_);
                    batches_.push_back(text);
                }
                Reply reply(*this, fd);
                answer_(text, reply);
                if (!reply.Ended() && !reply.Done())
                    return;
            } else if (type == 0x06) {
                // An attention: the reply ends, acknowledged.
                if (!SendPacket(fd, 0x04, true, std::string("\xFD\x20\x00\x00\x00\x00\x00\x00\x00", 9)))
                    return;
            } else {
                return;
            }
        }
    }

    Answer answer_;
    Answer login_;
    int listen_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> logins_{0};
    std::atomic<uint64_t> replyBytes_{0};
    std::atomic<std::chrono::milliseconds> loginDelay_{std::chrono::milliseconds(0)};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<int> clients_;
    std::vector<std::thread> sessions_;
    std::vector<std::string> batches_;
};
