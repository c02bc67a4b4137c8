// The connection and query components against the emulator, through FreeTDS
// on loopback, as the window uses them.
#include "ops/Connection.h"
#include "ops/ConnectionString.h"

#include "emulator/Emulator.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kUser = "velkora";
constexpr const char* kPassword = "Parola-de-test-1";

// Logins whose names and passwords need the connection string's quoting.
const std::vector<std::pair<std::string, std::string>> kAwkwardLogins = {
    {"semi;colon", "a;Data Source=elsewhere"},
    {"quote'user", "p\";User ID=sa;x=\""},
    {"dq\"user", "it's;Initial Catalog=nosuchdb"},
    {" blanks ", " both ' and \" "},
    {"ștefan", "Parolă;ăîșț"},
    {"=eq", "=Parola7"},
    {"eq2", "=a=b"},
};

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "velkora-db-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

sqlemu::EmulatorConfig TestConfig(const std::filesystem::path& stateDir) {
    sqlemu::EmulatorConfig config;
    config.stateDir = stateDir;
    config.logins.push_back({kUser, kPassword});
    for (const auto& [name, password] : kAwkwardLogins)
        config.logins.push_back({name, password});
    config.databases.push_back({"Sales"});
    config.databases.push_back({"Bază de test"});
    return config;
}

class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        emulator_ = std::make_unique<sqlemu::Emulator>(TestConfig(state_.path()));
        emulator_->start();
        // Client-side failures come quickly on loopback; nobody waits an hour.
        connection.SetConnectionTimeout(30);
    }

    std::string Server() const { return "127.0.0.1," + std::to_string(emulator_->port()); }
    std::string LoginString(const std::string& user = kUser, const std::string& password = kPassword) const {
        return SqlLoginConnectionString(user, password, Server());
    }
    std::vector<std::string> LoggedTexts() const {
        std::vector<std::string> texts;
        for (const auto& batch : emulator_->statementLog())
            texts.push_back(batch.text);
        return texts;
    }
    std::vector<std::string> LoggedLogins() const {
        std::vector<std::string> logins;
        for (const auto& batch : emulator_->statementLog())
            logins.push_back(batch.login);
        return logins;
    }

    TempDir state_;
    std::unique_ptr<sqlemu::Emulator> emulator_;
    DatabaseConnection connection;
};

// Asserts that f throws a DatabaseError and returns it.
template <typename F> DatabaseError ErrorOf(F&& f) {
    try {
        f();
    } catch (const DatabaseError& e) {
        return e;
    }
    ADD_FAILURE() << "no DatabaseError was raised";
    return DatabaseError("");
}

TEST_F(ConnectionTest, StartsClosedWithTheWindowsSettings) {
    DatabaseConnection fresh;
    EXPECT_FALSE(fresh.Connected());
    EXPECT_EQ(fresh.ConnectionTimeout(), 3600);
    EXPECT_EQ(fresh.CommandTimeout(), 3600);
    EXPECT_FALSE(fresh.LoginPrompt());
    DatabaseQuery query(fresh);
    EXPECT_EQ(query.CommandTimeout(), 3600);
    EXPECT_TRUE(query.Eof());
}

TEST_F(ConnectionTest, SqlLoginIsAcceptedAndTheStatementReachesTheServerAsItsUser) {
    connection.SetConnectionString(LoginString());
    connection.Open();
    EXPECT_TRUE(connection.Connected());
    connection.Open(); // no effect when open
    connection.Execute("SELECT * FROM sysdatabases");
    EXPECT_EQ(LoggedTexts(), std::vector<std::string>{"SELECT * FROM sysdatabases"});
    EXPECT_EQ(LoggedLogins(), std::vector<std::string>{kUser});
    connection.Close();
    EXPECT_FALSE(connection.Connected());
    connection.Close(); // no effect when closed
}

TEST_F(ConnectionTest, RefusedLoginsRaiseTheServersTextAndLeaveTheConnectionClosed) {
    struct Case {
        const char* what;
        std::string user;
        std::string password;
        bool refuseAll;
    };
    const std::vector<Case> cases = {
        {"wrong password", kUser, "Wrong-Parola-9", false},
        {"unknown login", "nobody", kPassword, false},
        {"refused by the server", kUser, kPassword, true},
    };
    for (const Case& c : cases) {
        emulator_->refuseLogins(c.refuseAll);
        const std::string held = LoginString(c.user, c.password);
        connection.SetConnectionString(held);
        const DatabaseError e = ErrorOf([&] { connection.Open(); });
        EXPECT_EQ(std::string(e.what()), "Login failed for user '" + c.user + "'.") << c.what;
        EXPECT_TRUE(e.FromServer()) << c.what;
        EXPECT_EQ(e.Number(), 18456) << c.what;
        EXPECT_EQ(e.Severity(), 14) << c.what;
        EXPECT_FALSE(connection.Connected()) << c.what;
        EXPECT_EQ(connection.ConnectionString(), held) << c.what;
    }
    EXPECT_TRUE(LoggedTexts().empty());
}

// FreeTDS would make a Kerberos sign-in of an empty user name; a SQL Server
// login without a user fails as the server would fail it, before anything is sent.
TEST_F(ConnectionTest, ASqlLoginWithoutAUserNameFailsAndNeverSignsInAsTheAccount) {
    connection.SetConnectionString(LoginString("", ""));
    const DatabaseError e = ErrorOf([&] { connection.Open(); });
    EXPECT_EQ(std::string(e.what()), "Login failed for user ''.");
    EXPECT_FALSE(connection.Connected());
}

// Each awkward value is one value: the login the server sees is exactly the
// user name, the password is the whole password, the connection reaches the
// server the Data Source names and opens in master.
TEST_F(ConnectionTest, QuotedValuesCannotChangeServerUserOrCatalogue) {
    for (const auto& [user, password] : kAwkwardLogins) {
        emulator_->clearStatementLog();
        connection.Close();
        connection.SetConnectionString(SqlLoginConnectionString(
            user, password, "  127.0.0.1 , " + std::to_string(emulator_->port()) + " "));
        connection.ClearMessages();
        ASSERT_NO_THROW(connection.Open()) << user;
        ASSERT_FALSE(connection.Messages().empty());
        EXPECT_EQ(connection.Messages().front().text, "Changed database context to 'master'.") << user;
        connection.Execute("SELECT * FROM sysdatabases");
        EXPECT_EQ(LoggedLogins(), std::vector<std::string>{user}) << user;
    }
    // A password that tries to add "Data Source" cannot open anything but
    // the emulator: a changed server would not know this login at all.
    connection.Close();
    connection.SetConnectionString(LoginString(kUser, std::string(kPassword) + ";Data Source=10.255.255.1"));
    const DatabaseError e = ErrorOf([&] { connection.Open(); });
    EXPECT_EQ(std::string(e.what()), "Login failed for user 'velkora'.");
}

TEST_F(ConnectionTest, AStatementErrorCarriesTheFirstServerErrorExactly) {
    connection.SetConnectionString(LoginString());
    emulator_->failStatement(
        sqlemu::StatementFault{"BACKUP DATABASE",
                               1,
                               {{3201, 16, 1,
                                 "Cannot open backup device 'Z:\\nu\\x.bak'. Operating system error 3(The "
                                 "system cannot find the path specified.)."},
                                {3013, 16, 1, "BACKUP DATABASE is terminating abnormally."}}});
    const DatabaseError e =
        ErrorOf([&] { connection.Execute("BACKUP DATABASE [Sales] TO DISK = N'Z:\\nu\\x.bak' WITH INIT"); });
    EXPECT_EQ(std::string(e.what()),
              "Cannot open backup device 'Z:\\nu\\x.bak'. Operating system error 3(The "
              "system cannot find the path specified.).");
    EXPECT_EQ(e.Number(), 3201);
    EXPECT_EQ(e.Severity(), 16);
    EXPECT_EQ(e.State(), 1);
    // The failure ends that statement only: the connection goes on.
    EXPECT_TRUE(connection.Connected());
    EXPECT_EQ(connection.ExecuteWithCount("SELECT * FROM sysdatabases WHERE name = 'Sales'"), 1);
}

TEST_F(ConnectionTest, InformationalMessagesAreCollectedNotRaised) {
    std::vector<int> seen;
    connection.SetMessageCallback([&](const DatabaseMessage& m) {
        seen.push_back(m.number);
        throw std::runtime_error("a throwing callback is not FreeTDS's business");
    });
    connection.SetConnectionString(LoginString());
    connection.Open();
    ASSERT_FALSE(connection.Messages().empty());
    EXPECT_EQ(connection.Messages().front().number, 5701);
    EXPECT_EQ(connection.Messages().front().text, "Changed database context to 'master'.");
    EXPECT_LE(connection.Messages().front().severity, 10);
    EXPECT_EQ(seen.front(), 5701);

    connection.ClearMessages();
    emulator_->failStatement(
        sqlemu::StatementFault{"SELECT 7",
                               1,
                               {{3211, 10, 1, "10 percent processed."},
                                {3013, 16, 1, "RESTORE DATABASE is terminating abnormally."}}});
    const DatabaseError e = ErrorOf([&] { connection.Execute("SELECT 7"); });
    EXPECT_EQ(std::string(e.what()), "RESTORE DATABASE is terminating abnormally.");
    ASSERT_EQ(connection.Messages().size(), 1u);
    EXPECT_EQ(connection.Messages()[0].text, "10 percent processed.");
}

TEST_F(ConnectionTest, MessagesGoToTheConnectionTheyBelongTo) {
    DatabaseConnection other;
    connection.SetConnectionString(LoginString());
    other.SetConnectionString(LoginString());
    connection.Open();
    other.Open();
    connection.ClearMessages();
    other.ClearMessages();
    emulator_->failStatement(sqlemu::StatementFault{
        "SELECT 8", 1, {{3211, 10, 1, "10 percent processed."}, {50000, 16, 1, "Only mine."}}});
    const DatabaseError e = ErrorOf([&] { other.Execute("SELECT 8"); });
    EXPECT_EQ(std::string(e.what()), "Only mine.");
    EXPECT_EQ(other.Messages().size(), 1u);
    EXPECT_TRUE(connection.Messages().empty());
    EXPECT_NO_THROW(connection.Execute("SELECT 9"));
}

TEST_F(ConnectionTest, QueryReadsRowsAndColumnsByNameInAnyCase) {
    connection.SetConnectionString(LoginString());
    DatabaseQuery query(connection);
    query.SetSQL("SELECT * FROM sysdatabases");
    query.Open(); // opens the closed connection with the held string
    EXPECT_TRUE(connection.Connected());
    std::vector<std::string> names;
    while (!query.Eof()) {
        EXPECT_EQ(query.FieldAsString("NAME"), query.FieldAsString("name"));
        names.push_back(query.FieldAsString("Name"));
        query.Next();
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"master", "tempdb", "model", "msdb", "Sales", "Bază de test"}));
    const DatabaseError e = ErrorOf([&] { (void)query.FieldAsString("NoSuchColumn"); });
    EXPECT_EQ(std::string(e.what()), "Field 'NoSuchColumn' not found.");
    query.Close();
    EXPECT_TRUE(query.Eof());

    // Values that are not text read as text too.
    query.SetSQL("SELECT N'ăîșțâ ĂÎȘȚÂ' AS word, 42 AS answer, N'' AS empty");
    query.Open();
    ASSERT_FALSE(query.Eof());
    EXPECT_EQ(query.FieldAsString("Word"), "ăîșțâ ĂÎȘȚÂ");
    EXPECT_EQ(query.FieldAsString("ANSWER"), "42");
    EXPECT_EQ(query.FieldAsString("empty"), "");
    query.Next();
    EXPECT_TRUE(query.Eof());
    EXPECT_EQ(LoggedTexts().back(), "SELECT N'ăîșțâ ĂÎȘȚÂ' AS word, 42 AS answer, N'' AS empty");
}

TEST_F(ConnectionTest, AQueryWithoutRowsToReadIsAnError) {
    connection.SetConnectionString(LoginString());
    DatabaseQuery query(connection);
    query.SetSQL("USE master");
    EXPECT_THROW(query.Open(), DatabaseError);
    EXPECT_FALSE(query.Active());
    EXPECT_TRUE(query.Eof());
}

TEST_F(ConnectionTest, ExecuteWithCountGivesTheRowsTheServerCounted) {
    connection.SetConnectionString(LoginString());
    EXPECT_EQ(connection.ExecuteWithCount("SELECT * FROM sysdatabases WHERE name = 'NoSuchDatabase'"), 0);
    EXPECT_EQ(connection.ExecuteWithCount("SELECT * FROM sysdatabases WHERE name = 'Sales'"), 1);
    EXPECT_EQ(connection.ExecuteWithCount("SELECT * FROM sysdatabases WHERE name = 'master'"), 1);
    EXPECT_EQ(connection.ExecuteWithCount("SELECT * FROM sysdatabases WHERE name = N'Bază de test'"), 1);
    EXPECT_EQ(connection.ExecuteWithCount("SELECT * FROM sysdatabases"), 6);
}

TEST_F(ConnectionTest, ClosedConnectionReopensWithTheStringItHolds) {
    connection.SetConnectionString(LoginString());
    connection.Execute("SELECT 1"); // never opened before
    EXPECT_TRUE(connection.Connected());
    EXPECT_THROW(connection.SetConnectionString(LoginString("other", "x")), DatabaseError);
    EXPECT_EQ(connection.ConnectionString(), LoginString());

    connection.Close();
    EXPECT_EQ(connection.ExecuteWithCount("SELECT * FROM sysdatabases WHERE name = 'Sales'"), 1);
    EXPECT_TRUE(connection.Connected());
    connection.Close();
    DatabaseQuery query(connection);
    query.SetSQL("SELECT * FROM sysdatabases");
    query.Open();
    EXPECT_FALSE(query.Eof());
    EXPECT_EQ(LoggedTexts().size(), 3u);
}

TEST_F(ConnectionTest, ADroppedConnectionRaisesAClearErrorAndTheNextStatementReopens) {
    connection.SetConnectionString(LoginString());
    connection.Open();
    emulator_->dropConnectionOn("DROP THIS ONE");
    const DatabaseError e = ErrorOf([&] { connection.Execute("SELECT 'DROP THIS ONE'"); });
    EXPECT_FALSE(std::string(e.what()).empty());
    EXPECT_FALSE(e.FromServer());
    EXPECT_FALSE(connection.Connected());
    EXPECT_EQ(std::string(e.what()).find(kPassword), std::string::npos);

    emulator_->clearFaults();
    EXPECT_EQ(connection.ExecuteWithCount("SELECT * FROM sysdatabases WHERE name = 'Sales'"), 1);
    EXPECT_TRUE(connection.Connected());
}

TEST_F(ConnectionTest, AServerThatCannotBeReachedRaisesFreeTdsText) {
    // A port that nothing listens on: the emulator's own, once it is stopped.
    const std::string server = Server();
    emulator_->stop();
    connection.SetConnectionString(SqlLoginConnectionString(kUser, kPassword, server));
    const DatabaseError e = ErrorOf([&] { connection.Open(); });
    EXPECT_NE(std::string(e.what()).find("Unable to connect"), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find(kPassword), std::string::npos);
    EXPECT_FALSE(e.FromServer());
    EXPECT_FALSE(connection.Connected());
}

TEST_F(ConnectionTest, StringsThatCannotOpenAreRefusedBeforeAnythingIsSent) {
    const std::string port = std::to_string(emulator_->port());
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Provider=MSDASQL;User ID=velkora;Password=Secret-77;Data Source=127.0.0.1," + port, "Provider"},
        {"User ID=velkora;Password=Secret-77;Data Source=127.0.0.1," + port, "provider"},
        {"Provider=SQLOLEDB.1;User ID=velkora;Password=Secret-77;Data Source=np:\\\\.\\pipe\\sql\\query",
         "\"np:\" protocol"},
        {"Provider=SQLOLEDB.1;User ID=velkora;Password=\"Secret-77;Data Source=.",
         "Invalid connection string"},
        {"Provider=SQLOLEDB;Integrated Security=Yes;Password=Secret-77;Data Source=.", "SSPI"},
    };
    for (const auto& [text, expected] : cases) {
        connection.SetConnectionString(text);
        const DatabaseError e = ErrorOf([&] { connection.Open(); });
        EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find("Secret-77"), std::string::npos) << e.what();
        EXPECT_FALSE(connection.Connected());
    }
}

TEST_F(ConnectionTest, WindowsSignInWithoutKerberosCredentialsFailsClearly) {
    // This machine holds no Kerberos ticket, so the integrated login cannot
    // even be offered to the server.
    setenv("KRB5CCNAME", ("FILE:" + (state_.path() / "no-such-cache").string()).c_str(), 1);
    connection.SetConnectionString(WindowsSignInConnectionString(Server()));
    const DatabaseError e = ErrorOf([&] { connection.Open(); });
    EXPECT_FALSE(std::string(e.what()).empty());
    EXPECT_FALSE(connection.Connected());
    EXPECT_TRUE(LoggedTexts().empty());
}

TEST_F(ConnectionTest, ACommandTimeOutFailsTheStatementWithFreeTdsText) {
    connection.SetConnectionString(LoginString());
    connection.Open();
    connection.SetCommandTimeout(1);
    emulator_->delayStatement("SLOW ONE", std::chrono::seconds(20));
    const DatabaseError e = ErrorOf([&] { connection.Execute("SELECT 'SLOW ONE'"); });
    EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
    EXPECT_FALSE(e.FromServer());
    emulator_->clearFaults();
    connection.SetCommandTimeout(3600);
    EXPECT_EQ(connection.ExecuteWithCount("SELECT * FROM sysdatabases WHERE name = 'Sales'"), 1);
}

// SQL Browser's answer for one instance, on UDP 1434 of the loopback address.
class FakeBrowser {
public:
    FakeBrowser(const std::string& instance, uint16_t port) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(1434);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return;
        const std::string text = "ServerName;EMULATOR;InstanceName;" + instance +
                                 ";IsClustered;No;Version;9.00.1399.06;tcp;" + std::to_string(port) + ";;";
        reply_ = std::string(1, '\x05') + static_cast<char>(text.size() & 0xFF) +
                 static_cast<char>((text.size() >> 8) & 0xFF) + text;
        thread_ = std::thread([this] { Serve(); });
    }
    ~FakeBrowser() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    bool Listening() const { return thread_.joinable(); }

private:
    void Serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char buffer[512];
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n =
                recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n >= 1 && buffer[0] == '\x04')
                sendto(fd_, reply_.data(), reply_.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
        }
    }

    int fd_ = -1;
    std::string reply_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(ConnectionTest, InstanceNamesAreResolvedThroughTheBrowser) {
    FakeBrowser browser("VELKORA", emulator_->port());
    if (!browser.Listening())
        GTEST_SKIP() << "UDP 1434 is not free on this machine";
    for (const std::string& dataSource :
         std::vector<std::string>{"127.0.0.1\\VELKORA", ".\\VELKORA", "(local)\\velkora", "tcp:.\\VELKORA"}) {
        connection.Close();
        connection.SetConnectionString(SqlLoginConnectionString(kUser, kPassword, dataSource));
        ASSERT_NO_THROW(connection.Open()) << dataSource;
        EXPECT_EQ(connection.ExecuteWithCount("SELECT * FROM sysdatabases WHERE name = 'Sales'"), 1)
            << dataSource;
    }
}

// The forms without a port go to SQL Server's own, 1433.
TEST(ConnectionDefaultPortTest, HostAloneAndThisMachineGoToPort1433) {
    TempDir state;
    sqlemu::EmulatorConfig config = TestConfig(state.path());
    config.port = 1433;
    sqlemu::Emulator emulator(config);
    try {
        emulator.start();
    } catch (const std::exception& e) {
        GTEST_SKIP() << "port 1433 is not free on this machine: " << e.what();
    }
    DatabaseConnection connection;
    for (const std::string& dataSource :
         std::vector<std::string>{"127.0.0.1", "(local)", ".", "", "localhost", "tcp:127.0.0.1"}) {
        connection.Close();
        connection.SetConnectionString(SqlLoginConnectionString(kUser, kPassword, dataSource));
        ASSERT_NO_THROW(connection.Open()) << "'" << dataSource << "'";
        EXPECT_EQ(connection.ExecuteWithCount("SELECT * FROM sysdatabases WHERE name = 'Sales'"), 1)
            << dataSource;
    }
}

TEST_F(ConnectionTest, PortFormsReachTheServer) {
    const std::string port = std::to_string(emulator_->port());
    for (const std::string& dataSource : {"127.0.0.1," + port, "tcp:127.0.0.1," + port, "(local)," + port,
                                          ".," + port, "localhost," + port, "[127.0.0.1]," + port}) {
        connection.Close();
        connection.SetConnectionString(SqlLoginConnectionString(kUser, kPassword, dataSource));
        ASSERT_NO_THROW(connection.Open()) << dataSource;
        EXPECT_TRUE(connection.Connected()) << dataSource;
    }
}

} // namespace
