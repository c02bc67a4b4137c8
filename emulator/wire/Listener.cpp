#include "emulator/wire/Listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sqlemu {

namespace {

constexpr size_t kMaxLoggingIn = 256;

} // namespace

struct Listener::Slot {
    int fd = -1;
    LoginSlot login;
    std::atomic<bool> finished{false};
    std::thread thread;
};

Listener::Listener(ServerBackend& backend, ServerVersion version, std::chrono::milliseconds loginTimeout,
                   uint32_t userConnections)
    : backend_(backend), version_(version), loginTimeout_(loginTimeout), seats_(userConnections) {}

Listener::~Listener() {
    stop();
}

void Listener::start(const std::string& host, uint16_t port) {
    if (listenFd_ >= 0) {
        throw std::runtime_error("the emulator is already listening");
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0 || !found) {
        throw std::runtime_error("cannot resolve listen address '" + host + "': " + ::gai_strerror(rc));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, ::freeaddrinfo);
    int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error(std::string("cannot create a socket: ") + std::strerror(errno));
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        int e = errno;
        ::close(fd);
        throw std::runtime_error("cannot listen on " + host + ":" + service + ": " + std::strerror(e));
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    if (::pipe2(wakePipe_, O_CLOEXEC) != 0) {
        ::close(fd);
        throw std::runtime_error(std::string("cannot create a pipe: ") + std::strerror(errno));
    }
    listenFd_ = fd;
    stopping_ = false;
    acceptor_ = std::thread([this] { acceptLoop(); });
}

void Listener::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        int n = ::poll(fds, 2, -1);
        if (stopping_) {
            return;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (!(fds[0].revents & POLLIN)) {
            continue;
        }
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const auto deadline = std::chrono::steady_clock::now() + loginTimeout_;
        reapFinished();
        std::unique_ptr<Slot> displaced;
        std::lock_guard lock(slotsMutex_);
        if (stopping_) {
            ::close(fd);
            continue;
        }
        size_t loggingIn = 0;
        for (const auto& slot : slots_) {
            loggingIn += slot->login.loggingIn() ? 1 : 0;
        }
        if (loggingIn >= kMaxLoggingIn) {
            // The slots are in the order they were accepted: the first one still logging in goes.
            for (auto it = slots_.begin(); it != slots_.end(); ++it) {
                if ((*it)->login.takeBack()) {
                    displaced = std::move(*it);
                    slots_.erase(it);
                    break;
                }
            }
            if (!displaced) {
                ::close(fd); // they all became sessions meanwhile: a moment's bad luck
                continue;
            }
            // Its thread ends at once: every wait of a login ends when the socket does.
            ::shutdown(displaced->fd, SHUT_RDWR);
            displaced->thread.join();
            ::close(displaced->fd);
        }
        auto slot = std::make_unique<Slot>();
        slot->fd = fd;
        Slot* s = slot.get();
        uint16_t spid = static_cast<uint16_t>(nextSpid_.fetch_add(1));
        if (spid < 51) {
            nextSpid_ = 52;
            spid = 51;
        }
        AcceptedConnection accepted{fd, spid, &s->login, &seats_, deadline, &stopping_};
        s->thread = std::thread([this, s, accepted] {
            try {
                serveConnection(accepted, backend_, version_);
            } catch (...) {
            }
            s->finished = true;
        });
        slots_.push_back(std::move(slot));
    }
}

void Listener::reapFinished() {
    std::list<std::unique_ptr<Slot>> done;
    {
        std::lock_guard lock(slotsMutex_);
        for (auto it = slots_.begin(); it != slots_.end();) {
            if ((*it)->finished) {
                done.push_back(std::move(*it));
                it = slots_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& s : done) {
        s->thread.join();
        ::close(s->fd);
    }
}

void Listener::stop() {
    if (listenFd_ < 0) {
        return;
    }
    stopping_ = true;
    char wake = 1;
    [[maybe_unused]] ssize_t ignored = ::write(wakePipe_[1], &wake, 1);
    if (acceptor_.joinable()) {
        acceptor_.join();
    }
    std::list<std::unique_ptr<Slot>> all;
    {
        std::lock_guard lock(slotsMutex_);
        for (auto& s : slots_) {
            ::shutdown(s->fd, SHUT_RDWR);
        }
        all.swap(slots_);
    }
    for (auto& s : all) {
        s->thread.join();
        ::close(s->fd);
    }
    ::close(listenFd_);
    ::close(wakePipe_[0]);
    ::close(wakePipe_[1]);
    listenFd_ = -1;
    wakePipe_[0] = wakePipe_[1] = -1;
}

} // namespace sqlemu
