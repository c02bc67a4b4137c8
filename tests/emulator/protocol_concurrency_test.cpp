// Many connections at once: each is served on its own, in its own order; clients that stall in their
// login neither keep a correct login out nor hold their slot beyond the login's deadline.
#include "emulator/wire/Packet.h"
#include "emulator/wire/Prelogin.h"
#include "tests/emulator/support/EmulatorFixture.h"
#include "tests/emulator/support/RawTdsConnection.h"
#include "tests/support/HangDetector.h"

#include <openssl/ssl.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <thread>

using namespace sqlemu;
using namespace sqlemu::testing;

namespace {

TEST(ConcurrencyTest, ConnectionsServedAtOnceKeepTheirOwnOrderAndAnswers) {
    constexpr int kClients = 8;
    constexpr int kBatches = 25;
    RunningEmulator server(ServerVersion::V2005, [](EmulatorConfig& c) {
        for (int i = 0; i < kClients; ++i) {
            c.logins.push_back(
                LoginSpec{"user" + std::to_string(i), "Pw-" + std::to_string(i), Role::Sysadmin});
        }
    });
    // One slow connection must not hold the others up.
    server.emulator().delayStatement("hold", std::chrono::minutes(5));
    auto slow = server.connect();
    slow->send("SELECT 'hold'");

    std::vector<std::thread> threads;
    std::vector<int> failures(kClients, 0);
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            LoginOptions o = server.login();
            o.user = "user" + std::to_string(i);
            o.password = "Pw-" + std::to_string(i);
            o.tdsVersion = i % 2 ? "7.1" : "7.4";
            TdsClient client(o);
            for (int b = 0; b < kBatches; ++b) {
                BatchResult r = client.run("SELECT " + std::to_string(i * 1000 + b));
                failures[i] += r.connectionDead ? 1 : 0;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_TRUE(slow->cancel());

    std::map<std::string, std::vector<std::string>> byLogin;
    for (const auto& entry : server.emulator().statementLog()) {
        byLogin[entry.login].push_back(entry.text);
    }
    for (int i = 0; i < kClients; ++i) {
        EXPECT_EQ(failures[i], 0);
        const auto& texts = byLogin["user" + std::to_string(i)];
        ASSERT_EQ(texts.size(), static_cast<size_t>(kBatches));
        for (int b = 0; b < kBatches; ++b) {
            EXPECT_EQ(texts[b], "SELECT " + std::to_string(i * 1000 + b));
        }
    }
}

constexpr size_t kSlots = 256; // the emulator's connections at once

// Thousands of client sockets and the emulator's own in one process: more than the usual soft
// limit of 1,024 descriptors.
void allowOpenFiles(rlim_t wanted) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = std::min(wanted, limit.rlim_max);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    ASSERT_GE(limit.rlim_cur, wanted) << "the hard limit of open files is too low for this test";
}

struct StalledClients {
    const char* name;
    size_t count;
    bool sendsAByte; // one byte of a PRELOGIN, then nothing: a login still arriving
};

void PrintTo(const StalledClients& c, std::ostream* os) {
    *os << c.name;
}

class StalledLoginTest : public ::testing::TestWithParam<StalledClients> {};

// However many connections stall in their login, a correct login gets in, each newcomer taking the
// slot of the oldest; the newest stalled ones keep theirs.
TEST_P(StalledLoginTest, ACorrectLoginGetsInWhileTheyStay) {
    const StalledClients& c = GetParam();
    allowOpenFiles(c.count + kSlots + 256);
    HangDetector watchdog(std::chrono::seconds(120), "a login among stalled connections");
    RunningEmulator server;
    std::vector<std::unique_ptr<RawTdsConnection>> stalled;
    for (size_t i = 0; i < c.count; ++i) {
        stalled.push_back(std::make_unique<RawTdsConnection>(server.port()));
        if (c.sendsAByte) {
            ASSERT_TRUE(stalled.back()->send({tds::kPrelogin}));
        }
    }

    TdsClient client(server.login());
    EXPECT_TRUE(client.run("SELECT 1").ok);

    // The correct login took one more slot: the stalled connections keep kSlots - 1, the newest.
    const size_t kept = kSlots - 1;
    for (size_t i = 0; i < c.count - kept; ++i) {
        ASSERT_TRUE(stalled[i]->closedByServer()) << "connection " << i;
    }
    for (size_t i = c.count - kept; i < c.count; ++i) {
        ASSERT_TRUE(stalled[i]->quietFor(0)) << "connection " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Clients, StalledLoginTest,
                         ::testing::Values(StalledClients{"Slow256", kSlots, true},
                                           StalledClients{"Idle2000", 2000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The server's answer to a login, as FreeTDS reports it: its last message, or what it says of the
// connection when the server sent none.
std::string loginAnswer(const LoginOptions& options) {
    try {
        TdsClient client(options);
        return client.run("SELECT 1").ok ? "logged in" : "logged in, but SELECT 1 failed";
    } catch (const LoginFailed& e) {
        if (e.messages.empty()) {
            return std::string("no message from the server: ") + e.what();
        }
        const auto& m = e.messages.back();
        return std::to_string(m.number) + " severity " + std::to_string(m.severity) + ": " + m.text;
    }
}

// Sessions that log in and sit take the user connections; one login more is refused with the
// server's error, whatever its password (never a reset connection), while connections still logging
// in take none. A session that leaves gives its seat back.
TEST(UserConnectionsTest, ALoginBeyondThemIsRefusedWithTheServersError) {
    HangDetector watchdog(std::chrono::seconds(60), "logins beyond the user connections");
    for (const uint32_t limit : {3u, 256u}) {
        SCOPED_TRACE(limit);
        RunningEmulator server(ServerVersion::V2005, [&](EmulatorConfig& c) {
            if (limit != 256) {
                c.userConnections = limit; // 256 is the default
            }
        });
        std::vector<std::unique_ptr<RawTdsConnection>> stalled, sessions;
        for (int i = 0; i < 2; ++i) {
            stalled.push_back(std::make_unique<RawTdsConnection>(server.port()));
            ASSERT_TRUE(stalled.back()->send({tds::kPrelogin}));
        }
        for (uint32_t i = 0; i < limit; ++i) {
            sessions.push_back(std::make_unique<RawTdsConnection>(server.port()));
            ASSERT_TRUE(sessions.back()->login71(kTestLogin, kTestPassword)) << "session " << i;
        }
        const std::string full = "17809 severity 20: Could not connect because the maximum number of '" +
                                 std::to_string(limit) +
                                 "' user connections has already been reached. The system administrator can "
                                 "use sp_configure to increase the maximum value. The connection has been "
                                 "closed.";
        LoginOptions wrongPassword = server.login();
        wrongPassword.password = "not it";
        EXPECT_EQ(loginAnswer(server.login()), full);
        EXPECT_EQ(loginAnswer(wrongPassword), full);
        for (auto& s : stalled) {
            EXPECT_TRUE(s->quietFor(0)) << "a connection still logging in was closed";
        }

        sessions.front().reset();
        // The server learns of the leaving when it reads the end of that stream: soon, not at once.
        std::string answer;
        for (int attempt = 0; attempt < 200 && answer != "logged in"; ++attempt) {
            answer = loginAnswer(server.login());
            if (answer != "logged in") {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        EXPECT_EQ(answer, "logged in") << "the seat of a session that left was not given back";
    }
}

// The newcomer that finds every login slot taken displaces the oldest connection still logging in,
// never a session, however much older the sessions are.
TEST(UserConnectionsTest, ANewcomerNeverDisplacesASession) {
    allowOpenFiles(kSlots + 512);
    HangDetector watchdog(std::chrono::seconds(60), "a login among sessions and stalled connections");
    RunningEmulator server;
    std::vector<std::unique_ptr<RawTdsConnection>> sessions, stalled;
    for (int i = 0; i < 8; ++i) {
        sessions.push_back(std::make_unique<RawTdsConnection>(server.port()));
        ASSERT_TRUE(sessions.back()->login71(kTestLogin, kTestPassword));
    }
    for (size_t i = 0; i < kSlots; ++i) {
        stalled.push_back(std::make_unique<RawTdsConnection>(server.port()));
        ASSERT_TRUE(stalled.back()->send({tds::kPrelogin}));
    }
    EXPECT_EQ(loginAnswer(server.login()), "logged in");
    for (size_t i = 0; i < sessions.size(); ++i) {
        ASSERT_TRUE(sessions[i]->sendMessage(tds::kSqlBatch, sqlBatchMessage("SELECT 1", 0x71000001)))
            << "session " << i << " was displaced";
        EXPECT_FALSE(sessions[i]->readMessage().empty()) << "session " << i << " was displaced";
    }
    const bool closed = !stalled.front()->quietFor(2000) && stalled.front()->closedByServer();
    EXPECT_TRUE(closed) << "the oldest connection logging in kept its slot";
}

// A whole login has one deadline: a client that sends a byte now and then is closed when it runs out,
// long before its message is whole, also after a prompt PRELOGIN, during the TLS handshake.
TEST(LoginDeadlineTest, AClientThatDripsItsLoginIsClosedAtTheDeadline) {
    RunningEmulator server(ServerVersion::V2005,
                           [](EmulatorConfig& c) { c.loginTimeout = std::chrono::milliseconds(300); });
    HangDetector watchdog(std::chrono::seconds(30), "a login sent a byte at a time");
    for (bool handshake : {false, true}) {
        RawTdsConnection raw(server.port());
        std::vector<uint8_t> drip;
        if (handshake) {
            // ENCRYPT_ON agreed, then a TLS record in a PRELOGIN packet that never ends.
            ASSERT_TRUE(raw.sendMessage(
                tds::kPrelogin, {0, 0, 11, 0, 6, 1, 0, 17, 0, 1, 0xFF, 9, 0, 0, 0, 0, 0, tds::kEncryptOn}));
            ASSERT_FALSE(raw.readMessage().empty());
            drip = rawPacket(tds::kPrelogin, 1, std::vector<uint8_t>(200, 0x16));
        } else {
            drip = rawPacket(tds::kLogin7, 1, login71Message(kTestLogin, kTestPassword));
        }
        size_t sent = 0;
        bool closed = false;
        for (; sent < drip.size() && !closed; ++sent) {
            closed = !raw.send({drip[sent]}) || (!raw.quietFor(50) && raw.closedByServer());
        }
        EXPECT_TRUE(closed) << handshake;
        EXPECT_LT(sent, drip.size()) << handshake;
    }
    EXPECT_TRUE(server.emulator().statementLog().empty());
}

// A TLS client of OpenSSL's over memory buffers, so that the test carries its records: its
// handshake in PRELOGIN packets, then the records bare, as a client that encrypts the session.
class MemoryTlsClient {
public:
    MemoryTlsClient() : ctx_(SSL_CTX_new(TLS_client_method())) {
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
        ssl_ = SSL_new(ctx_);
        SSL_set_bio(ssl_, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
        SSL_set_connect_state(ssl_);
    }
    ~MemoryTlsClient() {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
    }
    MemoryTlsClient(const MemoryTlsClient&) = delete;
    MemoryTlsClient& operator=(const MemoryTlsClient&) = delete;

    // Takes what the server sent and steps the handshake; true once it is over.
    bool step(const std::vector<uint8_t>& fromServer) {
        if (!fromServer.empty()) {
            BIO_write(SSL_get_rbio(ssl_), fromServer.data(), static_cast<int>(fromServer.size()));
        }
        return SSL_do_handshake(ssl_) == 1;
    }
    std::vector<uint8_t> seal(const std::vector<uint8_t>& plaintext) {
        SSL_write(ssl_, plaintext.data(), static_cast<int>(plaintext.size()));
        return output();
    }
    // The records to send.
    std::vector<uint8_t> output() {
        std::vector<uint8_t> out(static_cast<size_t>(BIO_ctrl_pending(SSL_get_wbio(ssl_))));
        if (!out.empty()) {
            BIO_read(SSL_get_wbio(ssl_), out.data(), static_cast<int>(out.size()));
        }
        return out;
    }

private:
    SSL_CTX* ctx_;
    SSL* ssl_ = nullptr;
};

// Sends bytes one at a time, 50 ms apart, for two seconds at most (the deadline many times over);
// true when the server closed the connection meanwhile.
bool closedWhileDripping(RawTdsConnection& raw, const std::vector<uint8_t>& bytes) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (size_t sent = 0; sent < bytes.size() && std::chrono::steady_clock::now() < until; ++sent) {
        if (!raw.send({bytes[sent]}) || !raw.quietFor(50)) {
            return raw.closedByServer();
        }
    }
    return false;
}

// The deadline holds on through the handshake and the encrypted login: a client that sends a whole
// ClientHello and then drips its next handshake record, or that ends the handshake and drips its
// LOGIN7 inside TLS, is closed when it runs out.
TEST(LoginDeadlineTest, AClientThatDripsOnceTlsHasBegunIsClosedAtTheDeadline) {
    RunningEmulator server(ServerVersion::V2022,
                           [](EmulatorConfig& c) { c.loginTimeout = std::chrono::milliseconds(300); });
    HangDetector watchdog(std::chrono::seconds(30), "a login dripped inside TLS");
    for (const bool handshakeDone : {false, true}) {
        SCOPED_TRACE(handshakeDone ? "the LOGIN7 inside TLS" : "the second handshake flight");
        RawTdsConnection raw(server.port());
        ASSERT_TRUE(raw.sendMessage(
            tds::kPrelogin, {0, 0, 11, 0, 6, 1, 0, 17, 0, 1, 0xFF, 9, 0, 0, 0, 0, 0, tds::kEncryptOn}));
        ASSERT_FALSE(raw.readMessage().empty());
        MemoryTlsClient tls;
        ASSERT_FALSE(tls.step({}));
        ASSERT_TRUE(raw.sendMessage(tds::kPrelogin, tls.output())); // the whole ClientHello
        const std::vector<uint8_t> serverFlight = raw.readMessage();
        ASSERT_FALSE(serverFlight.empty());
        ASSERT_FALSE(tls.step(serverFlight));
        std::vector<uint8_t> drip = rawPacket(tds::kPrelogin, 1, tls.output());
        if (handshakeDone) {
            ASSERT_TRUE(raw.send(drip));
            ASSERT_TRUE(tls.step(raw.readMessage())) << "the handshake did not end";
            drip = tls.seal(rawPacket(tds::kLogin7, 1, login71Message(kTestLogin, kTestPassword)));
        }
        ASSERT_GT(drip.size(), 40u); // more than two seconds' worth
        EXPECT_TRUE(closedWhileDripping(raw, drip)) << "the connection outlived the login's deadline";
    }
    EXPECT_TRUE(server.emulator().statementLog().empty());
}

} // namespace
