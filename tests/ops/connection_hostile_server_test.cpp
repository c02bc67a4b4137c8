// The connection against servers that do not play fair: replies that never end or outgrow what one
// call may hold, and texts holding a NUL that C strings would cut short.
#include "ops/Connection.h"
#include "ops/ConnectionString.h"

#include "emulator/Emulator.h"
#include "tests/ops/ErrorOf.h"
#include "tests/support/FakeTdsServer.h"
#include "tests/support/HangDetector.h"
#include "tests/support/SharedTestCertificate.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

const std::string kTooLarge = "Raspunsul serverului este mai mare decat accepta Velkora.";

// What a server may send before the client hangs up beyond what the client read: the socket
// buffers of both ends on loopback.
constexpr uint64_t kInFlight = 16u << 20;

struct EndlessCase {
    const char* name;
    FakeTdsServer::Answer answer;
    uint64_t mostSent; // what the server may have sent when the call gives up
};

void PrintTo(const EndlessCase& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<EndlessCase>& EndlessCases() {
    static const std::vector<EndlessCase> cases = {
        {"RowsWithoutEnd",
         [](const std::string&, FakeTdsServer::Reply& reply) {
             reply.Columns({FakeTdsServer::Int("dbid")});
             for (int n = 0; reply.Row({std::to_string(n)}); ++n) {
             }
         },
         kInFlight + 5 * ops::DatabaseConnection::kMaxRowsPerCall},
        {"MessagesWithoutEnd",
         [](const std::string&, FakeTdsServer::Reply& reply) {
             const std::string text(1000, 'm');
             while (reply.Info(3211, text)) {
             }
         },
         kInFlight + 2 * ops::DatabaseConnection::kMaxReplyBytesPerCall},
        {"WideRowsPastTheBytes",
         [](const std::string&, FakeTdsServer::Reply& reply) {
             reply.Columns({FakeTdsServer::Varchar("name", 8000)});
             while (reply.Row({std::string(8000, 'w')})) {
             }
         },
         kInFlight + ops::DatabaseConnection::kMaxReplyBytesPerCall},
        // Tokens that reach no handler count too: a gibibyte of them would take the connection's
        // time-out and then some; past the bound of what a call reads the call ends.
        {"DatabaseChangesWithoutEnd",
         [](const std::string&, FakeTdsServer::Reply& reply) {
             for (uint64_t sent = 0; sent < (uint64_t{1} << 30) && reply.EnvChange("Sales", "master");
                  sent += 28) {
             }
             reply.Done();
         },
         kInFlight + ops::DatabaseConnection::kMaxReplyWireBytesPerCall + (64u << 20)},
        // One value may not grow past the bound either: text, ntext and image have no size limit.
        {"OneValueOfAGigabyte",
         [](const std::string&, FakeTdsServer::Reply& reply) {
             reply.Columns({FakeTdsServer::Int("dbid"), FakeTdsServer::Text("notes")});
             reply.Row({"1", std::to_string(1u << 30)});
         },
         kInFlight},
    };
    return cases;
}

class EndlessReply : public ::testing::TestWithParam<EndlessCase> {
protected:
    EndlessReply() : server_(GetParam().answer) {
        connection_.SetConnectionTimeout(30);
        connection_.SetConnectionString(ops::SqlLoginConnectionString("sa", "x", server_.Address()));
    }

    FakeTdsServer server_;
    ops::DatabaseConnection connection_;
};

// The call ends with the provider's kind of error, the connection closed, and the server sent little
// more than one call may hold: Velkora stopped reading.
TEST_P(EndlessReply, EndsTheCallWithTheConnectionClosed) {
    HangDetector watchdog(std::chrono::seconds(120), "a reply without end");
    int messages = 0;
    connection_.SetMessageCallback([&](const ops::DatabaseMessage&) { ++messages; });
    for (const bool keepRows : {true, false}) {
        SCOPED_TRACE(keepRows ? "Query" : "Execute");
        const uint64_t before = server_.ReplyBytesSent();
        const ops::DatabaseError e = ErrorOf([&] {
            if (keepRows)
                (void)connection_.Query("SELECT * FROM sysdatabases", 3600);
            else
                connection_.Execute("BACKUP DATABASE [Sales] TO DISK = N'/b/Sales.bak' WITH STATS = 10");
        });
        EXPECT_EQ(std::string(e.what()), kTooLarge);
        EXPECT_FALSE(e.FromServer());
        EXPECT_FALSE(connection_.Connected());
        EXPECT_LT(server_.ReplyBytesSent() - before, GetParam().mostSent);
    }
    // The messages were each handed on as they came, never kept.
    if (std::string(GetParam().name) == "MessagesWithoutEnd") {
        EXPECT_GT(messages, 1000);
    }
    EXPECT_EQ(server_.Logins(), 2);
}

INSTANTIATE_TEST_SUITE_P(Servers, EndlessReply, ::testing::ValuesIn(EndlessCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The sign-in is a call too: a login answered with messages without end fails with the error.
TEST(ReplyBounds, ASignInAnsweredWithoutEndFails) {
    HangDetector watchdog(std::chrono::seconds(120), "a sign-in answered without end");
    FakeTdsServer server([](const std::string&, FakeTdsServer::Reply&) {},
                         [](const std::string&, FakeTdsServer::Reply& reply) {
                             while (reply.Info(5701, "Changed database context to 'master'.")) {
                             }
                         });
    ops::DatabaseConnection connection;
    connection.SetConnectionString(ops::SqlLoginConnectionString("sa", "x", server.Address()));
    const ops::DatabaseError e = ErrorOf([&] { connection.Open(); });
    EXPECT_EQ(std::string(e.what()), kTooLarge);
    EXPECT_FALSE(connection.Connected());
}

// As many rows as one call may hold are read whole; one more is refused.
TEST(ReplyBounds, TheRowBoundHoldsExactly) {
    HangDetector watchdog(std::chrono::seconds(120), "a reply of many rows");
    int rows = 0;
    FakeTdsServer server([&](const std::string&, FakeTdsServer::Reply& reply) {
        reply.Columns({FakeTdsServer::NVarchar("name", 256)});
        for (int n = 0; n < rows; ++n)
            if (!reply.Row({"Baza_" + std::to_string(n)}))
                return;
        reply.Done(rows);
    });
    ops::DatabaseConnection connection;
    connection.SetConnectionString(ops::SqlLoginConnectionString("sa", "x", server.Address()));
    ops::DatabaseQuery query(connection);
    query.SetSQL("SELECT * FROM sysdatabases");

    rows = static_cast<int>(ops::DatabaseConnection::kMaxRowsPerCall);
    query.Open();
    int read = 0;
    for (; !query.Eof(); query.Next())
        ++read;
    EXPECT_EQ(read, rows);
    query.Close();
    EXPECT_TRUE(connection.Connected());

    rows += 1;
    const ops::DatabaseError e = ErrorOf([&] { query.Open(); });
    EXPECT_EQ(std::string(e.what()), kTooLarge);
    EXPECT_FALSE(query.Active());
    EXPECT_FALSE(connection.Connected());
}

class NulCharacters : public ::testing::Test {
protected:
    void SetUp() override {
        sqlemu::EmulatorConfig config;
        config.stateDir = state_.path();
        config.logins.push_back({"velkora", "Parola"});
        config.databases.push_back({"Sales"});
        UseSharedTestCertificate(config);
        emulator_ = std::make_unique<sqlemu::Emulator>(config);
        emulator_->start();
        connection_.SetConnectionTimeout(30);
    }
    std::string Server() const { return "127.0.0.1," + std::to_string(emulator_->port()); }

    TempDir state_;
    std::unique_ptr<sqlemu::Emulator> emulator_;
    ops::DatabaseConnection connection_;
};

// Cut at its NUL, each of these would sign in: the part before it is the login's.
TEST_F(NulCharacters, ASignInTextHoldingOneNeverSignsIn) {
    const std::vector<std::pair<std::string, std::string>> logins = {
        {"velkora", "Parola\0-si-restul"s},
        {"velkora\0sa"s, "Parola"},
    };
    for (const auto& [user, password] : logins) {
        connection_.Close();
        connection_.SetConnectionString(ops::SqlLoginConnectionString(user, password, Server()));
        const ops::DatabaseError e = ErrorOf([&] { connection_.Open(); });
        EXPECT_EQ(std::string(e.what()), "Sirul de conectare contine un caracter NUL.");
        EXPECT_FALSE(connection_.Connected());
    }
    // The same login without the NUL part signs in.
    connection_.SetConnectionString(ops::SqlLoginConnectionString("velkora", "Parola", Server()));
    EXPECT_NO_THROW(connection_.Open());
}

TEST_F(NulCharacters, AStatementHoldingOneNeverLeaves) {
    connection_.SetConnectionString(ops::SqlLoginConnectionString("velkora", "Parola", Server()));
    ops::DatabaseQuery query(connection_);
    query.SetSQL("SELECT * FROM sysdatabases WHERE name = N'Sales\0x'"s);
    const std::vector<std::function<void()>> calls = {
        [&] { connection_.Execute("DBCC SHRINKDATABASE ([Sa\0les], 10)"s); },
        [&] { (void)connection_.ExecuteWithCount("SELECT * FROM sysdatabases WHERE name = N'Sa\0les'"s); },
        [&] { query.Open(); },
    };
    for (const auto& call : calls) {
        const ops::DatabaseError e = ErrorOf(call);
        EXPECT_EQ(std::string(e.what()), "Instructiunea contine un caracter NUL.");
        EXPECT_FALSE(e.FromServer());
    }
    EXPECT_FALSE(connection_.Connected());
    EXPECT_TRUE(emulator_->statementLog().empty());
}

} // namespace
