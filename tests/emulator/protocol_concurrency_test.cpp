// Many connections at once: each is served on its own, in its own order.
#include "tests/emulator/support/EmulatorFixture.h"

#include <gtest/gtest.h>

#include <map>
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

} // namespace
