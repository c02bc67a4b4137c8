// A statement without a command time-out against a server whose machine or network is gone: the
// connection's TCP keepalive ends it. The server's packets are dropped by an nftables rule in a
// network namespace of the test's own (a relay that merely stops forwarding would still answer
// the keepalive probes), so nothing outside the test is touched.

#include "emulator/Emulator.h"
#include "ops/Connection.h"
#include "ops/ConnectionString.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Moves this thread, and every thread it starts from now on, into a new network namespace with its
// loopback up. The reason it cannot, or "".
bool writeFile(const char* path, const std::string& text) {
    std::FILE* f = std::fopen(path, "w");
    const bool written = f != nullptr && std::fputs(text.c_str(), f) >= 0;
    return f != nullptr && std::fclose(f) == 0 && written;
}

std::string intoNetworkNamespaceOfOurOwn() {
    // Without root, a user namespace of our own gives the rights over the network one.
    if (::unshare(CLONE_NEWNET) != 0) {
        const std::string uid = std::to_string(::getuid());
        const std::string gid = std::to_string(::getgid());
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            return std::string("unshare(CLONE_NEWUSER | CLONE_NEWNET): ") + std::strerror(errno);
        if (!writeFile("/proc/self/setgroups", "deny") ||
            !writeFile("/proc/self/uid_map", "0 " + uid + " 1") ||
            !writeFile("/proc/self/gid_map", "0 " + gid + " 1"))
            return std::string("the user namespace's maps: ") + std::strerror(errno);
    }
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &request) == 0);
    const int error = errno;
    if (s >= 0)
        ::close(s);
    return up ? "" : std::string("loopback up: ") + std::strerror(error);
}

// Runs nft with the script on its standard input, inside this namespace. Its exit status.
int nft(const std::string& script) {
    std::FILE* pipe = ::popen("nft -f - 2>&1", "w");
    if (pipe == nullptr)
        return -1;
    std::fputs(script.c_str(), pipe);
    return ::pclose(pipe);
}

// What ends a statement without a time-out by default: FreeTDS's own keepalive on the socket.
TEST(KeepAlive, FreeTdsTurnsItOnWithFortySecondsIdleAndProbesTwoSecondsApart) {
    TempDir state;
    sqlemu::EmulatorConfig config;
    config.stateDir = state.path();
    config.logins.push_back({"sa", "Parola-1"});
    sqlemu::Emulator emulator(config);
    emulator.start();
    ops::DatabaseConnection connection;
    connection.SetConnectionString(
        ops::SqlLoginConnectionString("sa", "Parola-1", "127.0.0.1," + std::to_string(emulator.port())));
    connection.Open();

    // The connection's socket: the one whose peer is the emulator.
    int found = 0;
    int on = 0, idle = 0, interval = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
            peer.sin_family != AF_INET || ntohs(peer.sin_port) != emulator.port())
            continue;
        ++found;
        socklen_t size = sizeof(int);
        ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &size), 0);
        ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &size), 0);
        ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &size), 0);
    }
    ASSERT_EQ(found, 1);
    EXPECT_NE(on, 0);
    EXPECT_EQ(idle, 40);
    EXPECT_EQ(interval, 2);
}

class DeadPeer : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = intoNetworkNamespaceOfOurOwn(); !why.empty())
            GTEST_SKIP() << "no network namespace can be made here (" << why
                         << "); the dead-peer test needs root (as in CI) or unprivileged user namespaces";
        ASSERT_EQ(nft("list ruleset\n"), 0) << "nft cannot run here (scripts/deps.sh installs nftables)";
        sqlemu::EmulatorConfig config;
        config.stateDir = state_.path();
        config.logins.push_back({"sa", "Parola-1"});
        config.databases.push_back({"Sales"});
        emulator_ = std::make_unique<sqlemu::Emulator>(config);
        emulator_->start();
        connection_.SetConnectionTimeout(30);
        connection_.SetKeepAlive(ops::DatabaseConnection::KeepAlive{1, 1, 2});
        connection_.SetConnectionString(ops::SqlLoginConnectionString(
            "sa", "Parola-1", "127.0.0.1," + std::to_string(emulator_->port())));
    }
    void TearDown() override {
        // The server's side of the connection must see the client go, or its stop would wait.
        nft("delete table inet velkora_dead_peer\n");
        connection_.Close();
        emulator_.reset();
    }

    void dropEveryPacketOfTheServer() {
        const std::string port = std::to_string(emulator_->port());
        ASSERT_EQ(nft("table inet velkora_dead_peer {\n"
                      "  chain input {\n"
                      "    type filter hook input priority 0; policy accept;\n"
                      "    tcp sport " +
                      port + " drop\n    tcp dport " + port +
                      " drop\n"
                      "  }\n"
                      "}\n"),
                  0);
    }

    TempDir state_, backups_;
    std::unique_ptr<sqlemu::Emulator> emulator_;
    ops::DatabaseConnection connection_;
};

// At two moments: before the server's first answer, and between two of its reports of progress.
TEST_F(DeadPeer, ABackupWithoutATimeOutEndsWithTheProvidersErrorOnceTheServerIsGone) {
    const std::string backup = "BACKUP DATABASE [Sales] TO DISK = N'" +
                               (backups_.path() / "Sales.bak").string() + "' WITH INIT, STATS = 10";
    // Each leaves the back-up at least 20 seconds to go: only the keepalive can end it sooner.
    const std::vector<std::pair<const char*, std::function<void()>>> moments = {
        {"before its first answer", [&] { emulator_->delayStatement("BACKUP DATABASE", 20s); }},
        {"between two reports of progress", [&] { emulator_->setProgressDelay(10s); }},
    };
    for (const auto& [moment, slow] : moments) {
        SCOPED_TRACE(moment);
        nft("delete table inet velkora_dead_peer\n");
        emulator_->clearFaults();
        emulator_->clearStatementLog();
        slow();
        connection_.Open();
        auto ran = std::async(std::launch::async, [&] {
            try {
                connection_.Execute(backup, ops::DatabaseConnection::kNoTimeout);
            } catch (const ops::DatabaseError& e) {
                return std::pair<bool, std::string>{e.FromServer(), e.what()};
            }
            return std::pair<bool, std::string>{true, "the back-up ended without an error"};
        });
        // The server has the statement, and its side has acknowledged every byte of it.
        for (int i = 0; i < 100 && emulator_->statementLog().empty(); ++i)
            std::this_thread::sleep_for(50ms);
        ASSERT_EQ(emulator_->statementLog().size(), 1u);
        std::this_thread::sleep_for(500ms);
        ASSERT_EQ(ran.wait_for(0s), std::future_status::timeout)
            << "the back-up ended before the server went";

        dropEveryPacketOfTheServer();

        // A second of idleness and two probes a second apart.
        if (ran.wait_for(15s) != std::future_status::ready) {
            nft("delete table inet velkora_dead_peer\n");
            emulator_.reset(); // ends the server's side, and so the statement
            FAIL() << "the back-up did not end within 15 s of its server's going";
        }
        const auto [fromServer, text] = ran.get();
        EXPECT_FALSE(fromServer) << text;
        EXPECT_EQ(text, "Conexiunea la server s-a pierdut.");
        EXPECT_FALSE(connection_.Connected());
    }
}

} // namespace
