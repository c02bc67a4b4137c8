#include "emulator/wire/ClientConnection.h"

#include "emulator/Messages.h"
#include "emulator/wire/Attention.h"
#include "emulator/wire/IntegratedLogin.h"
#include "emulator/wire/Login7.h"
#include "emulator/wire/Packet.h"
#include "emulator/wire/Prelogin.h"
#include "emulator/wire/RpcRequest.h"
#include "emulator/wire/SqlBatch.h"
#include "emulator/wire/Tls.h"
#include "emulator/wire/TokenReply.h"
#include "emulator/wire/TokenWriter.h"
#include "emulator/wire/TransactionManager.h"
#include "emulator/wire/tokens/Done.h"
#include "emulator/wire/tokens/EnvChange.h"
#include "emulator/wire/tokens/ErrorInfo.h"
#include "emulator/wire/tokens/LoginAck.h"
#include "emulator/wire/tokens/Sspi.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <tuple>

namespace sqlemu {

namespace {

constexpr size_t kMaxQueuedMessages = 16;

class Connection : public tds::ReplyChannel {
public:
    Connection(const AcceptedConnection& accepted, ServerBackend& backend, ServerVersion version)
        : fd_(accepted.fd), backend_(backend), version_(version), spid_(accepted.spid),
          stopping_(*accepted.stopping), slot_(*accepted.slot), seats_(*accepted.seats),
          loginDeadline_(accepted.loginDeadline), receiveBuffer_(64 * 1024) {}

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
            seats_.giveBack();
        }
        ::shutdown(fd_, SHUT_RDWR);
    }

    void sendReply(const std::vector<uint8_t>& bytes, size_t size, bool endOfMessage) override {
        send(tds::kReply, bytes, endOfMessage, size);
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
        if (records_) {
            // A failure to encrypt ends the connection; nothing throws through the engine.
            try {
                out = tls_->seal(out.data(), out.size());
            } catch (const tls::TlsError&) {
                broken_ = true;
                return;
            }
        }
        writeAll(out);
    }

    uint32_t packetSize() const override { return packetSize_; }

    // The transaction descriptor a client of 7.2 and later carries in its ALL_HEADERS: a fresh
    // one for each outermost transaction, written as the begin, commit or rollback ENVCHANGE.
    void writeTransactionChange(tds::TokenWriter& w, TransactionChange change) override {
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
            tds::writeEnvChangeBinary(w, tds::EnvChangeType::BeginTransaction, descriptor, {});
            break;
        case TransactionChange::Committed:
            tds::writeEnvChangeBinary(w, tds::EnvChangeType::CommitTransaction, {}, descriptor);
            break;
        case TransactionChange::RolledBack:
            tds::writeEnvChangeBinary(w, tds::EnvChangeType::RollbackTransaction, {}, descriptor);
            break;
        }
    }

    // Called from inside the engine: a malformed stream ends the statement and
    // then the connection, but never throws through the engine.
    bool cancelled() override {
        try {
            pump(false);
        } catch (const tds::ProtocolError&) {
            broken_ = true;
        }
        return attentionsQueued_ > 0 || peerGone_ || broken_ || stopping_.load();
    }

private:
    // Until the login is over, no read or write may wait beyond its deadline: a client that sends
    // (or reads) a byte now and then must not hold its slot for longer than one whole login.
    bool loggingIn() const { return loginDeadline_.has_value(); }

    // Waits until the socket is ready for events, for at most milliseconds (-1: for ever).
    bool waitFor(short events, int milliseconds) {
        for (;;) {
            pollfd p{fd_, events, 0};
            int n = ::poll(&p, 1, milliseconds);
            if (n >= 0 || errno != EINTR) {
                return n > 0;
            }
            if (milliseconds > 0) {
                milliseconds = loginMillisecondsLeft();
            }
        }
    }

    int loginMillisecondsLeft() const {
        auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*loginDeadline_ - std::chrono::steady_clock::now());
        return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 24 * 3600 * 1000));
    }

    void writeAll(const std::vector<uint8_t>& bytes) {
        size_t sent = 0;
        while (sent < bytes.size() && !broken_) {
            int flags = MSG_NOSIGNAL | (loggingIn() ? MSG_DONTWAIT : 0);
            ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, flags);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && loggingIn() &&
                waitFor(POLLOUT, loginMillisecondsLeft())) {
                continue;
            }
            if (n <= 0) {
                broken_ = true;
                return;
            }
            sent += static_cast<size_t>(n);
        }
    }

    // Reads what the socket has (waiting for it when block) and queues every complete message.
    void pump(bool block) {
        if (peerGone_) {
            return;
        }
        if (!block && !waitFor(POLLIN, 0)) {
            return;
        }
        if (block && loggingIn() && !waitFor(POLLIN, loginMillisecondsLeft())) {
            throw tds::ProtocolError("the login took too long");
        }
        ssize_t n;
        do {
            n = ::recv(fd_, receiveBuffer_.data(), receiveBuffer_.size(), 0);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            peerGone_ = true;
            return;
        }
        if (records_) {
            std::vector<uint8_t> plaintext = openRecords(static_cast<size_t>(n));
            assembler_.feed(plaintext.data(), plaintext.size());
        } else {
            assembler_.feed(receiveBuffer_.data(), static_cast<size_t>(n));
        }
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
        tds::writeMessage(w, m);
        tds::writeDone(w, DoneKind::Done, kDoneError, 0, 0);
        sendTokens(w);
        if (backend_.faults().refusedLoginsKeptOpen()) {
            // Nothing more is answered; the socket closes when the client closes
            // it, or when the login time-out runs out.
            while (nextMessage()) {
            }
        }
    }

    bool login() {
        auto m = nextMessage();
        if (!m) {
            return false;
        }
        if (m->type == tds::kPrelogin) {
            tds::PreloginRequest request = tds::parsePrelogin(m->payload);
            tls::ServerEncryption& encryption = backend_.encryption();
            tds::EncryptionAnswer answer =
                tds::answerEncryption(request.encryption, encryption.available(), encryption.forced());
            std::vector<uint8_t> reply = tds::preloginReply(request, version_, spid_, answer.value);
            send(tds::kReply, reply, true, reply.size());
            m = encryptAsAgreed(answer.login);
            if (!m) {
                return false;
            }
        }
        if (m->type != tds::kLogin7) {
            return false;
        }
        tds::LoginRequest request = tds::parseLogin7(m->payload);
        endLoginOnlyEncryption();
        wire_ = tds::negotiateVersion(request.tdsVersion, version_);
        tds::TokenWriter w(wire_, kServerName);
        if (encryptionRefused()) {
            loginFailed(w, msg::encryptionRequired());
            return false;
        }
        // Before the password is checked: a full server tells nobody whether it was right.
        if (seats_.full()) {
            loginFailed(w, msg::userConnectionsReached(seats_.limit()));
            return false;
        }

        std::string loginName = request.userName;
        std::optional<Role> role;
        tds::IntegratedLogin integrated;
        if (request.integratedSecurity) {
            integrated = acceptIntegratedLogin(request);
            if (!integrated.account) {
                loginFailed(w, msg::untrustedLogin());
                return false;
            }
            loginName = *integrated.account;
        }
        if (!backend_.faults().loginsRefused()) {
            if (integrated.account) {
                if (auto found = backend_.windowsLogin(loginName)) {
                    std::tie(loginName, role) = *found;
                }
            } else {
                role = backend_.authenticate(request.userName, request.password);
            }
        }
        const Message failed = msg::loginFailed(loginName);
        if (!role) {
            loginFailed(w, failed);
            return false;
        }

        Session session;
        session.login = loginName;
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
                tds::writeMessage(w, msg::loginDatabaseUnavailable(version_, request.database));
                loginFailed(w, failed);
                return false;
            }
            session.database = *found;
        }

        uint32_t negotiated = tds::negotiatePacketSize(request.packetSize);
        if (!integrated.lastToken.empty()) {
            tds::writeSspi(w, integrated.lastToken);
        }
        tds::writeEnvChange(w, tds::EnvChangeType::Database, session.database, "master");
        Message context = msg::databaseContextChanged(session.database);
        context.state = 2; // as a login reply carries it
        tds::writeMessage(w, context);
        if (tds::atLeast71(wire_)) {
            tds::writeEnvChangeCollation(w);
        } else {
            // A 7.0 client learns the server's character set and Unicode sort order instead of
            // its collation: iso_1, US English, case, kana and width ignored.
            tds::writeEnvChange(w, tds::EnvChangeType::CharacterSet, "iso_1", "");
            tds::writeEnvChange(w, tds::EnvChangeType::UnicodeLocale, "1033", "");
            tds::writeEnvChange(w, tds::EnvChangeType::UnicodeComparisonStyle, "196609", "");
        }
        tds::writeEnvChange(w, tds::EnvChangeType::Language, "us_english", "");
        tds::writeMessage(w, msg::languageChanged("us_english"));
        tds::writeLoginAck(w, version_);
        tds::writeEnvChange(w, tds::EnvChangeType::PacketSize, std::to_string(negotiated),
                            std::to_string(negotiated));
        tds::writeDone(w, DoneKind::Done, kDoneFinal, 0, 0);
        switch (slot_.keepForSession(seats_)) {
        case LoginSlot::Admission::Session:
            break;
        case LoginSlot::Admission::TakenBack:
            return false; // the listener gave the slot to a newer connection meanwhile
        case LoginSlot::Admission::NoSeat: {
            tds::TokenWriter refusal(wire_, kServerName);
            loginFailed(refusal, msg::userConnectionsReached(seats_.limit()));
            return false;
        }
        }
        // The database is held from the moment the client learns it is logged in.
        session_ = session;
        backend_.engine().beginSession(*session_);
        sendTokens(w);
        packetSize_ = negotiated;
        loginDeadline_.reset();
        return !broken_;
    }

    // Runs the TLS handshake that the PRELOGIN answer agreed on, its messages carried in PRELOGIN
    // packets both ways; from then on TLS records carry the TDS packets. Returns the message after it
    // (the LOGIN7, in the clear when nothing was agreed); nothing when the connection must end.
    std::optional<tds::MessageAssembler::Message> encryptAsAgreed(tds::LoginEncryption agreed) {
        encryption_ = agreed;
        auto m = nextMessage();
        if (agreed == tds::LoginEncryption::Refused && m && m->type == tds::kPrelogin) {
            // A client that offered no encryption but takes up the REQ answer's handshake after all.
            encryption_ = tds::LoginEncryption::WholeSession;
        }
        if (encryption_ != tds::LoginEncryption::LoginOnly &&
            encryption_ != tds::LoginEncryption::WholeSession) {
            return m;
        }
        tls_ = std::make_unique<tls::ServerSession>(*backend_.encryption().context());
        while (m && m->type == tds::kPrelogin) {
            tls::ServerSession::Step step = tls_->handshake(m->payload);
            std::vector<uint8_t> answer = tls_->takeOutput();
            if (!answer.empty()) {
                send(tds::kPrelogin, answer, true, answer.size());
            }
            if (step == tls::ServerSession::Step::Failed || broken_) {
                return std::nullopt;
            }
            if (step == tls::ServerSession::Step::Done) {
                if (!queue_.empty() || assembler_.hasPendingBytes()) {
                    throw tds::ProtocolError("TDS packets inside the TLS handshake");
                }
                records_ = true;
                return nextMessage();
            }
            m = nextMessage();
        }
        return std::nullopt; // a client that does not take up the TLS it agreed on
    }

    // The LOGIN7 has arrived inside TLS; when only the login was to be encrypted, the session goes on
    // in the clear, on both sides.
    void endLoginOnlyEncryption() {
        if (encryption_ != tds::LoginEncryption::LoginOnly) {
            return;
        }
        if (!queue_.empty() || assembler_.hasPendingBytes()) {
            throw tds::ProtocolError("more than the login inside login-only TLS");
        }
        records_ = false;
        tls_.reset();
    }

    // A server that forces encryption takes no login that came in the clear: after a NOT_SUP offer,
    // or with no PRELOGIN at all (TDS 7.0).
    bool encryptionRefused() {
        return backend_.encryption().forced() && encryption_ != tds::LoginEncryption::WholeSession;
    }

    // Reads the n bytes received as TLS records; a close_notify ends the stream.
    std::vector<uint8_t> openRecords(size_t n) {
        std::vector<uint8_t> plaintext;
        try {
            plaintext = tls_->open(receiveBuffer_.data(), n);
            // An alert the records called for (a refused renegotiation) goes back as it is.
            writeAll(tls_->takeOutput());
        } catch (const tls::TlsError& e) {
            throw tds::ProtocolError(e.what());
        }
        if (tls_->closedByPeer()) {
            peerGone_ = true;
        }
        return plaintext;
    }

    // The SSPI exchange of an integrated login, its legs carried by this connection.
    tds::IntegratedLogin acceptIntegratedLogin(const tds::LoginRequest& request) {
        tds::SspiLegs legs{[this](const std::vector<uint8_t>& token) {
                               tds::TokenWriter leg(wire_, kServerName);
                               tds::writeSspi(leg, token);
                               sendTokens(leg);
                           },
                           [this] { return nextMessage(); }};
        return tds::acceptIntegratedLogin(request, backend_.gssAcceptor(), legs, tds::clientAddress(fd_));
    }

    void acknowledgeAttention() {
        tds::TokenWriter w(wire_, kServerName);
        tds::writeAttentionAcknowledgement(w);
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
            case tds::kRpc:
                if (!runCalls(tds::parseRpcRequest(m->payload, wire_))) {
                    return;
                }
                break;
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
            tds::writeMessage(w, m);
            tds::writeDone(w, DoneKind::Done, kDoneError, 0, 0);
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
        tds::writeDone(w, DoneKind::Done, kDoneFinal, 0, 0);
        sendTokens(w);
    }

    // False when the connection must end.
    bool runBatch(const std::string& text) {
        return runRequest(
            text, [&](tds::TokenReply& reply) { backend_.engine().executeBatch(*session_, text, reply); });
    }

    // The calls of one RPC request, answered in one reply, each ending with its DONEPROC. The log and
    // the faults see them as the EXEC statements they stand for, one line each.
    bool runCalls(const tds::RpcRequest& request) {
        if (request.refusal) {
            tds::TokenWriter w(wire_, kServerName);
            tds::writeMessage(w, *request.refusal);
            tds::writeDone(w, DoneKind::Done, kDoneError, 0, 0);
            sendTokens(w);
            return !broken_;
        }
        const std::vector<ProcedureCall>& calls = request.calls;
        std::string text;
        for (const auto& call : calls) {
            if (!text.empty()) {
                text += '\n';
            }
            text += callAsText(call);
        }
        return runRequest(text, [&](tds::TokenReply& reply) {
            for (const auto& call : calls) {
                if (reply.cancelled()) {
                    break;
                }
                backend_.engine().executeCall(*session_, call, reply);
            }
        });
    }

    // Logs the request, carries out the faults it meets, and else runs it. False when the connection
    // must end.
    bool runRequest(const std::string& text, const std::function<void(tds::TokenReply&)>& run) {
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
        tds::TokenReply reply(*this, wire_, kServerName);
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
                run(reply);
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
    LoginSlot& slot_;
    SessionSeats& seats_;
    std::optional<std::chrono::steady_clock::time_point> loginDeadline_; // none once logged in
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
    tds::LoginEncryption encryption_ = tds::LoginEncryption::None;
    std::unique_ptr<tls::ServerSession> tls_;
    bool records_ = false; // TLS records carry the packets
    uint64_t transactionId_ = 0;
    uint32_t transactionsBegun_ = 0;
};

} // namespace

void serveConnection(const AcceptedConnection& accepted, ServerBackend& backend, ServerVersion version) {
    Connection(accepted, backend, version).run();
}

} // namespace sqlemu
