// The connection and query components against the emulator, through FreeTDS
// on loopback, as the window uses them.
#include "ops/Connection.h"
#include "ops/ConnectionString.h"

#include "emulator/Emulator.h"
#include "tests/ops/ErrorOf.h"
#include "tests/support/SharedTestCertificate.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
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

// Sets (or, for nullopt, removes) an environment variable for this scope.
class VariableScope {
public:
    VariableScope(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str()))
            previous_ = old;
        if (value)
            setenv(name_.c_str(), value->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    ~VariableScope() {
        if (previous_)
            setenv(name_.c_str(), previous_->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    VariableScope(const VariableScope&) = delete;
    VariableScope& operator=(const VariableScope&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

sqlemu::EmulatorConfig TestConfig(const std::filesystem::path& stateDir) {
    sqlemu::EmulatorConfig config;
    config.stateDir = stateDir;
    config.logins.push_back({kUser, kPassword});
    for (const auto& [name, password] : kAwkwardLogins)
        config.logins.push_back({name, password});
    config.databases.push_back({"Sales"});
    config.databases.push_back({"Bază de test"});
    UseSharedTestCertificate(config);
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
        return ops::SqlLoginConnectionString(user, password, Server());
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
    ops::DatabaseConnection connection;
};

TEST_F(ConnectionTest, StartsClosedWithTheWindowsSettings) {
    ops::DatabaseConnection fresh;
    EXPECT_FALSE(fresh.Connected());
    EXPECT_EQ(fresh.ConnectionTimeout(), 3600);
    EXPECT_EQ(fresh.CommandTimeout(), 3600);
    EXPECT_FALSE(fresh.LoginPrompt());
    ops::DatabaseQuery query(fresh);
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
        const ops::DatabaseError e = ErrorOf([&] { connection.Open(); });
        EXPECT_EQ(std::string(e.what()), "Login failed for user '" + c.user + "'.") << c.what;
        EXPECT_TRUE(e.FromServer()) << c.what;
        EXPECT_EQ(e.Number(), 18456) << c.what;
        EXPECT_EQ(e.Severity(), 14) << c.what;
        EXPECT_FALSE(connection.Connected()) << c.what;
        EXPECT_EQ(connection.ConnectionString(), held) << c.what;
    }
    EXPECT_TRUE(LoggedTexts().empty());
}

// FreeTDS would make a Kerberos sign-in of an empty user name and an NTLM one
// of a name holding "\"; a SQL Server login with such a name fails as the
// server would fail it, before anything is sent.
TEST_F(ConnectionTest, ASqlLoginNeverSignsInAsAWindowsAccount) {
    emulator_->addLogin({"DOMENIU\\admin", kPassword});
    for (const std::string user : {"", "DOMENIU\\admin", "\\admin", "admin\\"}) {
        connection.SetConnectionString(LoginString(user, kPassword));
        const ops::DatabaseError e = ErrorOf([&] { connection.Open(); });
        EXPECT_EQ(std::string(e.what()), "Login failed for user '" + user + "'.");
        EXPECT_FALSE(connection.Connected()) << user;
    }
}

// Each awkward value is one value: the login the server sees is exactly the
// user name, the password is the whole password, the connection reaches the
// server the Data Source names and opens in master.
TEST_F(ConnectionTest, QuotedValuesCannotChangeServerUserOrCatalogue) {
    std::vector<std::string> messages;
    connection.SetMessageCallback([&](const ops::DatabaseMessage& m) { messages.push_back(m.text); });
    for (const auto& [user, password] : kAwkwardLogins) {
        emulator_->clearStatementLog();
        connection.Close();
        connection.SetConnectionString(ops::SqlLoginConnectionString(
            user, password, "  127.0.0.1 , " + std::to_string(emulator_->port()) + " "));
        messages.clear();
        ASSERT_NO_THROW(connection.Open()) << user;
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.front(), "Changed database context to 'master'.") << user;
        connection.Execute("SELECT * FROM sysdatabases");
        EXPECT_EQ(LoggedLogins(), std::vector<std::string>{user}) << user;
    }
    // A password that tries to add "Data Source" is the whole password: the
    // emulator refuses it. Were it split, the sign-in would either succeed with
    // the first part or go to a loopback port where nothing listens.
    connection.Close();
    connection.SetConnectionString(LoginString(kUser, std::string(kPassword) + ";Data Source=127.0.0.1,1"));
    const ops::DatabaseError e = ErrorOf([&] { connection.Open(); });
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
    const ops::DatabaseError e =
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

TEST_F(ConnectionTest, InformationalMessagesAreHandedOnNotRaised) {
    std::vector<ops::DatabaseMessage> seen;
    connection.SetMessageCallback([&](const ops::DatabaseMessage& m) {
        seen.push_back(m);
        throw std::runtime_error("a throwing callback is not FreeTDS's business");
    });
    connection.SetConnectionString(LoginString());
    connection.Open();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().number, 5701);
    EXPECT_EQ(seen.front().text, "Changed database context to 'master'.");
    EXPECT_LE(seen.front().severity, 10);

    seen.clear();
    emulator_->failStatement(
        sqlemu::StatementFault{"SELECT 7",
                               1,
                               {{3211, 10, 1, "10 percent processed."},
                                {3013, 16, 1, "RESTORE DATABASE is terminating abnormally."}}});
    const ops::DatabaseError e = ErrorOf([&] { connection.Execute("SELECT 7"); });
    EXPECT_EQ(std::string(e.what()), "RESTORE DATABASE is terminating abnormally.");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text, "10 percent processed.");
}

TEST_F(ConnectionTest, MessagesGoToTheConnectionTheyBelongTo) {
    ops::DatabaseConnection other;
    connection.SetConnectionString(LoginString());
    other.SetConnectionString(LoginString());
    connection.Open();
    other.Open();
    int mine = 0;
    int others = 0;
    connection.SetMessageCallback([&](const ops::DatabaseMessage&) { ++mine; });
    other.SetMessageCallback([&](const ops::DatabaseMessage&) { ++others; });
    emulator_->failStatement(sqlemu::StatementFault{
        "SELECT 8", 1, {{3211, 10, 1, "10 percent processed."}, {50000, 16, 1, "Only mine."}}});
    const ops::DatabaseError e = ErrorOf([&] { other.Execute("SELECT 8"); });
    EXPECT_EQ(std::string(e.what()), "Only mine.");
    EXPECT_EQ(others, 1);
    EXPECT_EQ(mine, 0);
    EXPECT_NO_THROW(connection.Execute("SELECT 9"));
}

TEST_F(ConnectionTest, QueryReadsRowsAndColumnsByNameInAnyCase) {
    connection.SetConnectionString(LoginString());
    ops::DatabaseQuery query(connection);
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
    const ops::DatabaseError e = ErrorOf([&] { (void)query.FieldAsString("NoSuchColumn"); });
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
    ops::DatabaseQuery query(connection);
    query.SetSQL("USE master");
    EXPECT_THROW(query.Open(), ops::DatabaseError);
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
    EXPECT_THROW(connection.SetConnectionString(LoginString("other", "x")), ops::DatabaseError);
    EXPECT_EQ(connection.ConnectionString(), LoginString());

    connection.Close();
    EXPECT_EQ(connection.ExecuteWithCount("SELECT * FROM sysdatabases WHERE name = 'Sales'"), 1);
    EXPECT_TRUE(connection.Connected());
    connection.Close();
    ops::DatabaseQuery query(connection);
    query.SetSQL("SELECT * FROM sysdatabases");
    query.Open();
    EXPECT_FALSE(query.Eof());
    EXPECT_EQ(LoggedTexts().size(), 3u);
}

TEST_F(ConnectionTest, ADroppedConnectionRaisesAClearErrorAndTheNextStatementReopens) {
    connection.SetConnectionString(LoginString());
    connection.Open();
    emulator_->dropConnectionOn("DROP THIS ONE");
    const ops::DatabaseError e = ErrorOf([&] { connection.Execute("SELECT 'DROP THIS ONE'"); });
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
    connection.SetConnectionString(ops::SqlLoginConnectionString(kUser, kPassword, server));
    const ops::DatabaseError e = ErrorOf([&] { connection.Open(); });
    EXPECT_NE(std::string(e.what()).find("Unable to connect"), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find(kPassword), std::string::npos);
    EXPECT_FALSE(e.FromServer());
    EXPECT_FALSE(connection.Connected());
}

TEST_F(ConnectionTest, StringsThatCannotOpenAreRefusedBeforeAnythingIsSent) {
    const std::string port = std::to_string(emulator_->port());
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Provider=MSDASQL;User ID=velkora;Password=Secret-77;Data Source=127.0.0.1," + port, "Furnizorul"},
        {"User ID=velkora;Password=Secret-77;Data Source=127.0.0.1," + port, "furnizor"},
        {"Provider=SQLOLEDB.1;User ID=velkora;Password=Secret-77;Data Source=np:\\\\.\\pipe\\sql\\query",
         "protocolul \"np:\""},
        {"Provider=SQLOLEDB.1;User ID=velkora;Password=\"Secret-77;Data Source=.",
         "Sir de conectare invalid"},
        {"Provider=SQLOLEDB;Integrated Security=Yes;Password=Secret-77;Data Source=.", "SSPI"},
    };
    for (const auto& [text, expected] : cases) {
        connection.SetConnectionString(text);
        const ops::DatabaseError e = ErrorOf([&] { connection.Open(); });
        EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find("Secret-77"), std::string::npos) << e.what();
        EXPECT_FALSE(connection.Connected());
    }
}

TEST_F(ConnectionTest, WindowsSignInWithoutKerberosCredentialsFailsClearly) {
    // This machine holds no Kerberos ticket, so the integrated login cannot
    // even be offered to the server.
    VariableScope cache("KRB5CCNAME", "FILE:" + (state_.path() / "no-such-cache").string());
    connection.SetConnectionString(ops::WindowsSignInConnectionString(Server()));
    const ops::DatabaseError e = ErrorOf([&] { connection.Open(); });
    EXPECT_FALSE(std::string(e.what()).empty());
    EXPECT_FALSE(connection.Connected());
    EXPECT_TRUE(LoggedTexts().empty());
}

// The statement given up on is cancelled on the server: the session that sent
// it goes on, and the statement never ran.
TEST_F(ConnectionTest, ACommandTimeOutCancelsTheStatementOnTheServer) {
    connection.SetConnectionString(LoginString());
    ops::DatabaseQuery query(connection);
    query.SetSQL("SELECT @@SPID AS spid");
    query.Open();
    const std::string session = query.FieldAsString("spid");
    query.Close();

    connection.SetCommandTimeout(1);
    emulator_->delayStatement("CREATE DATABASE", std::chrono::seconds(20));
    const ops::DatabaseError e = ErrorOf([&] { connection.Execute("CREATE DATABASE [Prea lenta]"); });
    EXPECT_EQ(std::string(e.what()), "Adaptive Server connection timed out");
    EXPECT_FALSE(e.FromServer());
    emulator_->clearFaults();
    connection.SetCommandTimeout(3600);

    EXPECT_TRUE(connection.Connected());
    query.Open();
    EXPECT_EQ(query.FieldAsString("spid"), session);
    EXPECT_EQ(connection.ExecuteWithCount("SELECT * FROM sysdatabases WHERE name = 'Prea lenta'"), 0);
}

// A TCP port on loopback that counts whoever connects and hangs up on them at
// once: where a redirected sign-in would go.
class Decoy {
public:
    Decoy() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(fd_, 8) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("the decoy cannot listen");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0)
                    continue;
                const int client = accept(fd_, nullptr, nullptr);
                if (client >= 0) {
                    ++calls_;
                    close(client);
                }
            }
        });
    }
    ~Decoy() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    Decoy(const Decoy&) = delete;
    Decoy& operator=(const Decoy&) = delete;
    std::string Port() const { return std::to_string(port_); }
    int Calls() const { return calls_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> calls_{0};
    std::thread thread_;
};

void WriteFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    std::fputs(text.c_str(), f);
    std::fclose(f);
}

// FreeTDS's own configuration files and variables would send the sign-in to
// another server, change the protocol, or write the session (the login packet
// with it) to a file. Each redirect is tried on its own; the connection still
// goes where the Data Source says, and no file is written.
TEST_F(ConnectionTest, FreeTdsConfigurationOfTheMachineAndTheUserIsIgnored) {
    Decoy decoy;
    const std::filesystem::path home = state_.path() / "home";
    const std::string log = (home / "session.log").string();
    const std::string redirect =
        "[global]\n\tdump file = " + log + "\n\ttds version = 5.0\n[" +
        Server().replace(Server().find(','), 1, ":") + "]\n\thost = 127.0.0.1\n\tport = " + decoy.Port() +
        "\n\tdump file = " + log + "\n[velkora]\n\thost = 127.0.0.1\n\tport = " + decoy.Port() + "\n";
    WriteFile(home / ".freetds.conf", redirect);
    WriteFile(home / "conf" / "freetds.conf", redirect);
    WriteFile(home / "etc" / "freetds.conf", redirect);
    WriteFile(home / "interfaces", "velkora\n\tquery tcp ether 127.0.0.1 " + decoy.Port() + "\n");

    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> variables;
    };
    const std::vector<Case> cases = {
        {"the user's ~/.freetds.conf", {{"HOME", home.string()}}},
        {"FREETDSCONF", {{"FREETDSCONF", (home / "conf" / "freetds.conf").string()}}},
        {"FREETDS", {{"FREETDS", home.string()}}},
        {"SYBASE's interfaces file", {{"SYBASE", home.string()}}},
        {"TDSHOST and TDSPORT", {{"TDSHOST", "127.0.0.1"}, {"TDSPORT", decoy.Port()}}},
        {"TDSDUMP and TDSDUMPCONFIG", {{"TDSDUMP", log}, {"TDSDUMPCONFIG", log}}},
        {"TDSVER", {{"TDSVER", "5.0"}}},
        {"TDSQUERY", {{"TDSQUERY", "velkora"}, {"DSQUERY", "velkora"}}},
    };
    for (const Case& c : cases) {
        std::vector<std::unique_ptr<VariableScope>> scopes;
        for (const auto& [name, value] : c.variables)
            scopes.push_back(std::make_unique<VariableScope>(name, value));
        connection.Close();
        connection.SetConnectionString(LoginString());
        const int calls = decoy.Calls();
        EXPECT_NO_THROW(connection.Open()) << c.what;
        EXPECT_NO_THROW(connection.Execute("SELECT 1")) << c.what;
        EXPECT_EQ(decoy.Calls(), calls) << c.what;
        EXPECT_FALSE(std::filesystem::exists(log)) << c.what;
        std::filesystem::remove(log);
    }
    EXPECT_EQ(LoggedLogins(), std::vector<std::string>(cases.size(), kUser));
}

// Kerberos reads its own variables; they are no business of FreeTDS's configuration.
TEST_F(ConnectionTest, KerberosVariablesAreLeftAlone) {
    VariableScope config("KRB5_CONFIG", (state_.path() / "krb5.conf").string());
    VariableScope cache("KRB5CCNAME", "FILE:" + (state_.path() / "cache").string());
    connection.SetConnectionString(LoginString());
    connection.Open();
    EXPECT_EQ(std::string(std::getenv("KRB5_CONFIG")), (state_.path() / "krb5.conf").string());
    EXPECT_EQ(std::string(std::getenv("KRB5CCNAME")), "FILE:" + (state_.path() / "cache").string());
}

// A loopback address of this test program's own (127/8 is loopback as a
// whole), so that no other program on the machine holds the ports it needs.
std::string OwnLoopbackAddress() {
    const unsigned pid = static_cast<unsigned>(getpid());
    return "127." + std::to_string((pid >> 16) & 0xFF) + "." + std::to_string((pid >> 8) & 0xFF) + "." +
           std::to_string(pid & 0xFF);
}

// SQL Browser's answer for one instance, on UDP 1434 of an address.
class FakeBrowser {
public:
    FakeBrowser(const std::string& host, const std::string& instance, uint16_t port) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(1434);
        if (fd_ < 0 || inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
            bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot listen on UDP " + host + ":1434: " + std::strerror(errno));
        const std::string text = "ServerName;EMULATOR;InstanceName;" + instance +
                                 ";IsClustered;No;Version;9.00.1399.06;tcp;" + std::to_string(port) + ";;";
        reply_ = std::string(1, '\x05') + static_cast<char>(text.size() & 0xFF) +
                 static_cast<char>((text.size() >> 8) & 0xFF) + text;
        thread_ = std::thread([this] { Serve(); });
    }
    ~FakeBrowser() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    FakeBrowser(const FakeBrowser&) = delete;
    FakeBrowser& operator=(const FakeBrowser&) = delete;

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

// An emulator of its own on this program's loopback address, at `port` (0: any).
std::unique_ptr<sqlemu::Emulator> EmulatorAt(const TempDir& state, uint16_t port) {
    sqlemu::EmulatorConfig config = TestConfig(state.path());
    config.host = OwnLoopbackAddress();
    config.port = port;
    auto emulator = std::make_unique<sqlemu::Emulator>(config);
    emulator->start();
    return emulator;
}

TEST(ConnectionOwnAddressTest, InstanceNamesAreResolvedThroughTheBrowser) {
    TempDir state;
    const auto emulator = EmulatorAt(state, 0);
    const std::string host = OwnLoopbackAddress();
    FakeBrowser browser(host, "VELKORA", emulator->port());
    ops::DatabaseConnection connection;
    for (const std::string& dataSource :
         {host + "\\VELKORA", host + "\\velkora", "tcp:" + host + "\\VELKORA"}) {
        connection.Close();
        connection.SetConnectionString(ops::SqlLoginConnectionString(kUser, kPassword, dataSource));
        ASSERT_NO_THROW(connection.Open()) << dataSource;
        EXPECT_EQ(connection.ExecuteWithCount("SELECT * FROM sysdatabases WHERE name = 'Sales'"), 1)
            << dataSource;
    }
}

// A host without a port goes to SQL Server's own, 1433.
TEST(ConnectionOwnAddressTest, AHostAloneGoesToPort1433) {
    TempDir state;
    const auto emulator = EmulatorAt(state, 1433);
    const std::string host = OwnLoopbackAddress();
    ops::DatabaseConnection connection;
    for (const std::string& dataSource : {host, "tcp:" + host, " " + host + " "}) {
        connection.Close();
        connection.SetConnectionString(ops::SqlLoginConnectionString(kUser, kPassword, dataSource));
        ASSERT_NO_THROW(connection.Open()) << "'" << dataSource << "'";
        EXPECT_EQ(connection.ExecuteWithCount("SELECT * FROM sysdatabases WHERE name = 'Sales'"), 1)
            << dataSource;
    }
}

TEST_F(ConnectionTest, PortFormsReachTheServer) {
    const std::string port = std::to_string(emulator_->port());
    for (const std::string& dataSource :
         {"127.0.0.1," + port, "tcp:127.0.0.1," + port, "(local)," + port, ".," + port, "," + port,
          "localhost," + port, "[127.0.0.1]," + port}) {
        connection.Close();
        connection.SetConnectionString(ops::SqlLoginConnectionString(kUser, kPassword, dataSource));
        ASSERT_NO_THROW(connection.Open()) << dataSource;
        EXPECT_TRUE(connection.Connected()) << dataSource;
    }
}

} // namespace
