#include "emulator/Server.h"

#include "emulator/Messages.h"
#include "emulator/Tds.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <stdexcept>

namespace sqlemu {

namespace {

constexpr size_t kMaxConnections = 256;
constexpr size_t kMaxQueuedMessages = 16;
constexpr int kLoginSeconds = 60;
// Replies are sent in full packets once this much is queued, without waiting for the batch's end.
constexpr size_t kSendThreshold = 64 * 1024;

std::string quoteName(const std::string& name) {
    return "'" + name + "'";
}

class Connection;

class BatchReply : public ReplySink {
public:
    BatchReply(Connection& connection, tds::Version version);
    void message(const Message& m) override;
    void columns(const std::vector<ColumnDef>& cols) override;
    void row(const std::vector<Value>& values) override;
    void done(DoneKind kind, uint16_t status, uint16_t curCmd, uint64_t rowCount) override;
    void returnStatus(int32_t status) override;
    void flush() override;
    bool cancelled() override;
    void databaseChanged(const std::string& newDatabase, const std::string& oldDatabase) override;
    void transactionChanged(TransactionChange change) override;
    // Ends the reply: the last DONE without DONE_MORE, in the packet that carries EOM.
    void finish();
    // From now on DONE tokens go without DONE_COUNT and a count of 0.
    void countNothing() { countNothing_ = true; }

private:
    struct HeldDone {
        DoneKind kind;
        uint16_t status;
        uint16_t curCmd;
        uint64_t rowCount;
    };
    void releaseHeldDone();
    void sendIfLarge();

    Connection& connection_;
    tds::TokenWriter writer_;
    std::optional<HeldDone> held_;
    bool countNothing_ = false;
};

class Connection {
public:
    Connection(int fd, ServerBackend& backend, ServerVersion version, uint16_t spid,
               const std::atomic<bool>& stopping)
        : fd_(fd), backend_(backend), version_(version), spid_(spid), stopping_(stopping),
          receiveBuffer_(64 * 1024) {}

    void run() {
        try {
            if (login()) {
                serve();
            }
        } catch (const std::exception&) {
            // A malformed or hostile stream ends this connection only.
        }
        if (session_) {
            backend_.engine().endSession(*session_);
        }
        ::shutdown(fd_, SHUT_RDWR);
    }

    // Sends payload as one message, or as part of one when endOfMessage is false.
    void send(uint8_t type, const std::vector<uint8_t>& payload, bool endOfMessage, size_t count) {
        if (broken_) {
            return;
        }
        std::vector<uint8_t> out;
        tds::appendPackets(out, type, payload.data(), count, packetSize_, spid_, packetId_, endOfMessage);
        if (endOfMessage) {
            packetId_ = 1;
        }
        size_t sent = 0;
        while (sent < out.size()) {
            ssize_t n = ::send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                broken_ = true;
                return;
            }
            sent += static_cast<size_t>(n);
        }
    }

    uint32_t packetSize() const { return packetSize_; }

    // The transaction descriptor a client of 7.2 and later carries in its ALL_HEADERS: a fresh
    // one for each outermost transaction, written as the begin, commit or rollback ENVCHANGE.
    void writeTransactionChange(tds::TokenWriter& w, TransactionChange change) {
        if (change == TransactionChange::Began) {
            transactionId_ = (uint64_t{spid_} << 32) | ++transactionsBegun_;
        }
        std::vector<uint8_t> descriptor(8);
        for (int i = 0; i < 8; ++i) {
            descriptor[static_cast<size_t>(i)] = static_cast<uint8_t>(transactionId_ >> (8 * i));
        }
        if (change != TransactionChange::Began) {
            transactionId_ = 0;
        }
        if (!tds::atLeast72(wire_)) {
            return; // a 7.0 or 7.1 client has no transaction ENVCHANGEs
        }
        switch (change) {
        case TransactionChange::Began:
            w.envChangeBinary(8, descriptor, {});
            break;
        case TransactionChange::Committed:
            w.envChangeBinary(9, {}, descriptor);
            break;
        case TransactionChange::RolledBack:
            w.envChangeBinary(10, {}, descriptor);
            break;
        }
    }

    // Called from inside the engine: a malformed stream ends the statement and
    // then the connection, but never throws through the engine.
    bool cancelled() {
        try {
            pump(false);
        } catch (const tds::ProtocolError&) {
            broken_ = true;
        }
        return attentionsQueued_ > 0 || peerGone_ || broken_ || stopping_.load();
    }

private:
    // Reads what the socket has (waiting for it when block) and queues every complete message.
    void pump(bool block) {
        if (peerGone_) {
            return;
        }
        if (!block) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) {
                return;
            }
        }
        ssize_t n;
        do {
            n = ::recv(fd_, receiveBuffer_.data(), receiveBuffer_.size(), 0);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            peerGone_ = true;
            return;
        }
        assembler_.feed(receiveBuffer_.data(), static_cast<size_t>(n));
        while (auto m = assembler_.next()) {
            queuedBytes_ += m->payload.size();
            if (queue_.size() >= kMaxQueuedMessages || queuedBytes_ > tds::kMaxBatchBytes) {
                throw tds::ProtocolError("too many requests queued");
            }
            if (m->type == tds::kAttention) {
                ++attentionsQueued_;
            }
            queue_.push_back(std::move(*m));
        }
    }

    std::optional<tds::MessageAssembler::Message> nextMessage() {
        while (queue_.empty()) {
            if (peerGone_ || stopping_.load()) {
                return std::nullopt;
            }
            pump(true);
        }
        auto m = std::move(queue_.front());
        queue_.pop_front();
        queuedBytes_ -= m.payload.size();
        if (m.type == tds::kAttention) {
            --attentionsQueued_;
        }
        return m;
    }

    void sendTokens(tds::TokenWriter& w) { send(tds::kReply, w.bytes(), true, w.bytes().size()); }

    void loginFailed(tds::TokenWriter& w, const Message& m) {
        w.message(m);
        w.done(DoneKind::Done, kDoneError, 0, 0);
        sendTokens(w);
        if (backend_.faults().refusedLoginsKeptOpen()) {
            // Nothing more is answered; the socket closes when the client closes
            // it, or when the login time-out runs out.
            while (nextMessage()) {
            }
        }
    }

    bool login() {
        // A client that never finishes logging in must not hold its thread for ever.
        setReceiveTimeout(kLoginSeconds);
        auto m = nextMessage();
        if (!m) {
            return false;
        }
        if (m->type == tds::kPrelogin) {
            tds::PreloginRequest request = tds::parsePrelogin(m->payload);
            std::vector<uint8_t> reply = tds::preloginReply(request, version_, spid_);
            send(tds::kReply, reply, true, reply.size());
            m = nextMessage();
            if (!m) {
                return false;
            }
        }
        if (m->type != tds::kLogin7) {
            return false;
        }
        tds::LoginRequest request = tds::parseLogin7(m->payload);
        wire_ = tds::negotiateVersion(request.tdsVersion, version_);
        tds::TokenWriter w(wire_, kServerName);

        if (request.integratedSecurity) {
            loginFailed(w, Message{18452, 1, 14,
                                   "Login failed for user ''. The user is not associated with a trusted "
                                   "SQL Server connection.",
                                   "", 1});
            return false;
        }
        const Message failed{18456, 1, 14, "Login failed for user " + quoteName(request.userName) + ".",
                             "",    1};
        std::optional<Role> role;
        if (!backend_.faults().loginsRefused()) {
            role = backend_.authenticate(request.userName, request.password);
        }
        if (!role) {
            loginFailed(w, failed);
            return false;
        }

        Session session;
        session.login = request.userName;
        session.role = *role;
        session.spid = spid_;
        if (!request.database.empty()) {
            std::optional<std::string> found;
            for (const auto& name : backend_.engine().databaseNames()) {
                if (containsIgnoringCase(name, request.database) && name.size() == request.database.size()) {
                    found = name;
                }
            }
            if (!found) {
                std::string text = version_ == ServerVersion::V2000
                                       ? "Cannot open database requested in login " +
                                             quoteName(request.database) + ". Login fails."
                                       : "Cannot open database \"" + request.database +
                                             "\" requested by the login. The login "
                                             "failed.";
                w.message(Message{4060, 1, 11, text, "", 1});
                loginFailed(w, failed);
                return false;
            }
            session.database = *found;
        }

        uint32_t negotiated = tds::negotiatePacketSize(request.packetSize);
        w.envChange(1, session.database, "master");
        w.message(
            Message{5701, 2, 10, "Changed database context to " + quoteName(session.database) + ".", "", 1});
        if (tds::atLeast71(wire_)) {
            w.envChangeCollation();
        }
        w.envChange(2, "us_english", "");
        w.message(Message{5703, 1, 10, "Changed language setting to us_english.", "", 1});
        w.loginAck(version_);
        w.envChange(4, std::to_string(negotiated), std::to_string(negotiated));
        w.done(DoneKind::Done, 0, 0, 0);
        // The database is held from the moment the client learns it is logged in.
        session_ = session;
        backend_.engine().beginSession(*session_);
        sendTokens(w);
        packetSize_ = negotiated;
        setReceiveTimeout(0);
        return !broken_;
    }

    void setReceiveTimeout(int seconds) {
        timeval tv{seconds, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

    void acknowledgeAttention() {
        tds::TokenWriter w(wire_, kServerName);
        w.done(DoneKind::Done, 0x0020, 0, 0);
        sendTokens(w);
    }

    void serve() {
        while (!broken_) {
            auto m = nextMessage();
            if (!m) {
                return;
            }
            switch (m->type) {
            case tds::kAttention:
                acknowledgeAttention();
                break;
            case tds::kSqlBatch:
                if (!runBatch(tds::parseSqlBatch(m->payload, wire_))) {
                    return;
                }
                break;
            case tds::kTransactionManager:
                runTransactionRequest(tds::parseTransactionRequest(m->payload, wire_));
                break;
            case tds::kRpc: {
                tds::TokenWriter w(wire_, kServerName);
                w.message(Message{50000, 1, 16,
                                  "Remote procedure calls are not supported by this server; send the "
                                  "statement as a SQL batch.",
                                  "", 1});
                w.done(DoneKind::Done, kDoneError, 0, 0);
                sendTokens(w);
                break;
            }
            default:
                throw tds::ProtocolError("unexpected message type");
            }
        }
    }

    // Begin, commit, rollback and save points of the client's transaction manager API, on the
    // same per-session transaction state as BEGIN TRAN and COMMIT in a batch.
    void runTransactionRequest(const tds::TransactionRequest& t) {
        tds::TokenWriter w(wire_, kServerName);
        Session& s = *session_;
        auto refuse = [&](const Message& m) {
            w.message(m);
            w.done(DoneKind::Done, kDoneError, 0, 0);
            sendTokens(w);
        };
        // Levels 1 to 5 are accepted as given; the engine keeps no locks for them to change.
        auto begin = [&](uint8_t isolationLevel) {
            if (isolationLevel > 5) {
                return false;
            }
            if (++s.tranCount == 1) {
                writeTransactionChange(w, TransactionChange::Began);
            }
            return true;
        };
        switch (t.type) {
        case tds::kTmBeginXact:
            if (!begin(t.isolationLevel)) {
                return refuse(msg::badIsolationLevel(t.isolationLevel));
            }
            break;
        case tds::kTmCommitXact:
        case tds::kTmRollbackXact: {
            bool rollback = t.type == tds::kTmRollbackXact;
            if (s.tranCount == 0) {
                return refuse(msg::noTransaction(rollback));
            }
            if (rollback) {
                s.tranCount = 0;
                writeTransactionChange(w, TransactionChange::RolledBack);
            } else if (--s.tranCount == 0) {
                writeTransactionChange(w, TransactionChange::Committed);
            }
            if (t.beginNext && !begin(t.nextIsolationLevel)) {
                return refuse(msg::badIsolationLevel(t.nextIsolationLevel));
            }
            break;
        }
        case tds::kTmSaveXact:
            if (s.tranCount == 0) {
                return refuse(msg::saveWithoutTransaction());
            }
            break;
        case tds::kTmGetDtcAddress:
        case tds::kTmPropagateXact:
        case tds::kTmPromoteXact:
            // Distributed transactions need a coordinator this server does not have.
            return refuse(msg::distributedTransactionsUnavailable(kServerName));
        default:
            return refuse(Message{50000, 1, 16,
                                  "Transaction manager request type " + std::to_string(t.type) +
                                      " is not supported by this server.",
                                  "", 1});
        }
        w.done(DoneKind::Done, 0, 0, 0);
        sendTokens(w);
    }

    // False when the connection must end.
    bool runBatch(const std::string& text) {
        backend_.logBatch(session_->login, text);
        BatchFaults faults = backend_.faults().match(text);
        if (faults.delay.count() > 0) {
            auto until = std::chrono::steady_clock::now() + faults.delay;
            while (std::chrono::steady_clock::now() < until && !cancelled()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (cancelled()) {
            // Cancelled before it ran: the attention's acknowledgement is the whole answer.
            return !peerGone_ && !broken_ && !stopping_.load();
        }
        if (faults.drop) {
            return false;
        }
        BatchReply reply(*this, wire_);
        if (faults.noCount) {
            reply.countNothing();
        }
        if (faults.fail) {
            for (const auto& f : *faults.fail) {
                reply.message(Message{f.number, f.state, f.severity, f.text, "", 1});
            }
            reply.done(DoneKind::Done, kDoneError, 0, 0);
        } else {
            try {
                backend_.engine().executeBatch(*session_, text, reply);
            } catch (const std::exception& e) {
                reply.message(Message{50000, 1, 16, e.what(), "", 1});
                reply.done(DoneKind::Done, kDoneError, 0, 0);
            }
        }
        reply.finish();
        return !broken_;
    }

    int fd_;
    ServerBackend& backend_;
    ServerVersion version_;
    uint16_t spid_;
    const std::atomic<bool>& stopping_;
    std::vector<uint8_t> receiveBuffer_;
    tds::MessageAssembler assembler_;
    std::deque<tds::MessageAssembler::Message> queue_;
    size_t attentionsQueued_ = 0;
    size_t queuedBytes_ = 0;
    bool peerGone_ = false;
    bool broken_ = false;
    tds::Version wire_ = tds::Version::V71;
    uint32_t packetSize_ = tds::kDefaultPacketSize;
    uint8_t packetId_ = 1;
    std::optional<Session> session_;
    uint64_t transactionId_ = 0;
    uint32_t transactionsBegun_ = 0;
};

BatchReply::BatchReply(Connection& connection, tds::Version version)
    : connection_(connection), writer_(version, kServerName) {}

void BatchReply::releaseHeldDone() {
    if (held_) {
        writer_.done(held_->kind, static_cast<uint16_t>(held_->status | 0x0001), held_->curCmd,
                     held_->rowCount);
        held_.reset();
    }
}

void BatchReply::databaseChanged(const std::string& newDatabase, const std::string& oldDatabase) {
    releaseHeldDone();
    writer_.envChange(1, newDatabase, oldDatabase);
}

void BatchReply::transactionChanged(TransactionChange change) {
    releaseHeldDone();
    connection_.writeTransactionChange(writer_, change);
}

void BatchReply::sendIfLarge() {
    auto& bytes = writer_.bytes();
    size_t chunk = connection_.packetSize() - tds::kHeaderSize;
    if (bytes.size() < kSendThreshold) {
        return;
    }
    size_t whole = bytes.size() / chunk * chunk;
    connection_.send(tds::kReply, bytes, false, whole);
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(whole));
}

void BatchReply::message(const Message& m) {
    releaseHeldDone();
    writer_.message(m);
    sendIfLarge();
}

void BatchReply::columns(const std::vector<ColumnDef>& cols) {
    releaseHeldDone();
    writer_.columns(cols);
    sendIfLarge();
}

void BatchReply::row(const std::vector<Value>& values) {
    releaseHeldDone();
    writer_.row(values);
    sendIfLarge();
}

void BatchReply::done(DoneKind kind, uint16_t status, uint16_t curCmd, uint64_t rowCount) {
    releaseHeldDone();
    if (countNothing_) {
        status = static_cast<uint16_t>(status & ~kDoneCount);
        rowCount = 0;
    }
    held_ = HeldDone{kind, static_cast<uint16_t>(status & ~0x0001), curCmd, rowCount};
    sendIfLarge();
}

void BatchReply::returnStatus(int32_t status) {
    releaseHeldDone();
    writer_.returnStatus(status);
}

void BatchReply::flush() {
    auto& bytes = writer_.bytes();
    if (!bytes.empty()) {
        connection_.send(tds::kReply, bytes, false, bytes.size());
        bytes.clear();
    }
}

bool BatchReply::cancelled() {
    return connection_.cancelled();
}

void BatchReply::finish() {
    if (held_) {
        writer_.done(held_->kind, held_->status, held_->curCmd, held_->rowCount);
        held_.reset();
    } else {
        // The engine ended without a DONE (or after a flush that sent it): close the reply anyway.
        writer_.done(DoneKind::Done, 0, 0, 0);
    }
    connection_.send(tds::kReply, writer_.bytes(), true, writer_.bytes().size());
    writer_.bytes().clear();
}

} // namespace

struct Server::Slot {
    int fd = -1;
    std::atomic<bool> finished{false};
    std::thread thread;
};

Server::Server(ServerBackend& backend, ServerVersion version) : backend_(backend), version_(version) {}

Server::~Server() {
    stop();
}

void Server::start(const std::string& host, uint16_t port) {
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
    if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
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

void Server::acceptLoop() {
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
        reapFinished();
        std::lock_guard lock(slotsMutex_);
        if (slots_.size() >= kMaxConnections || stopping_) {
            ::close(fd);
            continue;
        }
        auto slot = std::make_unique<Slot>();
        slot->fd = fd;
        Slot* s = slot.get();
        uint16_t spid = static_cast<uint16_t>(nextSpid_.fetch_add(1));
        if (spid < 51) {
            nextSpid_ = 52;
            spid = 51;
        }
        s->thread = std::thread([this, s, spid] {
            try {
                Connection(s->fd, backend_, version_, spid, stopping_).run();
            } catch (...) {
            }
            s->finished = true;
        });
        slots_.push_back(std::move(slot));
    }
}

void Server::reapFinished() {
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

void Server::stop() {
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
