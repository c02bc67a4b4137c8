// Velkora's connection on the wire, through a relay that records every byte: a server that can encrypt
// never sees the password in the clear, one that forces encryption gets nothing readable at all, and a
// 2000 without a certificate gets the plain login it always had.
#include "ops/Connection.h"
#include "ops/ConnectionString.h"

#include "emulator/Emulator.h"
#include "tests/support/RecordingRelay.h"
#include "tests/support/SharedTestCertificate.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char* kUser = "velkora";
constexpr const char* kPassword = "Parola-pe-fir-7";

std::vector<uint8_t> Utf16(const std::string& ascii) {
    std::vector<uint8_t> bytes;
    for (char c : ascii) {
        bytes.push_back(static_cast<uint8_t>(c));
        bytes.push_back(0);
    }
    return bytes;
}

// The password as LOGIN7 carries it: UTF-16LE, each byte's halves swapped, then XOR 0xA5.
std::vector<uint8_t> Scrambled(const std::string& ascii) {
    std::vector<uint8_t> bytes = Utf16(ascii);
    for (uint8_t& b : bytes)
        b = static_cast<uint8_t>(((b << 4) | (b >> 4)) ^ 0xA5);
    return bytes;
}

bool Contains(const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& part) {
    return std::search(bytes.begin(), bytes.end(), part.begin(), part.end()) != bytes.end();
}

// The TLS version of the ServerHello in the server's first PRELOGIN packet (0x0301 is TLS 1.0, 0x0303
// TLS 1.2); 0 when the server sent none before its stream stopped being TDS in the clear.
int ServerHelloVersion(const std::vector<uint8_t>& fromServer) {
    size_t at = 0;
    while (at + 8 <= fromServer.size()) {
        const size_t length = (fromServer[at + 2] << 8) | fromServer[at + 3];
        if (length < 8 || at + length > fromServer.size())
            return 0;
        const uint8_t* record = &fromServer[at + 8];
        if (fromServer[at] == 0x12)
            // A handshake record (22) whose first message is the ServerHello (2).
            return length >= 8 + 11 && record[0] == 22 && record[5] == 2 ? (record[9] << 8) | record[10] : 0;
        at += length;
    }
    return 0;
}

struct WireCase {
    const char* name;
    sqlemu::ServerVersion version;
    bool certificate; // one given to the server
    bool forced;
    bool passwordReadable;
    bool sessionReadable;
    int tlsVersion;
};

const WireCase kWireCases[] = {
    {"V2000", sqlemu::ServerVersion::V2000, false, false, true, true, 0},
    {"V2000WithCertificate", sqlemu::ServerVersion::V2000, true, false, false, true, 0x0301},
    {"V2005", sqlemu::ServerVersion::V2005, false, false, false, true, 0x0301},
    {"V2005Forcing", sqlemu::ServerVersion::V2005, false, true, false, false, 0x0301},
    {"V2012", sqlemu::ServerVersion::V2012, false, false, false, true, 0x0303},
    {"V2012Forcing", sqlemu::ServerVersion::V2012, false, true, false, false, 0x0303},
};

void PrintTo(const WireCase& c, std::ostream* os) {
    *os << c.name;
}

class ConnectionOnTheWire : public ::testing::TestWithParam<WireCase> {
protected:
    void SetUp() override {
        const WireCase& c = GetParam();
        sqlemu::EmulatorConfig config;
        config.stateDir = state_.path();
        config.version = c.version;
        config.logins.push_back({kUser, kPassword});
        config.databases.push_back({"Vanzari"});
        config.forceEncryption = c.forced;
        if (c.certificate)
            config.certificateFile = config.keyFile = TestCertificateFileIn(state_.path());
        UseSharedTestCertificate(config);
        emulator_ = std::make_unique<sqlemu::Emulator>(config);
        emulator_->start();
        relay_ = std::make_unique<RecordingRelay>(emulator_->port());
        connection_.SetConnectionTimeout(30);
        connection_.SetConnectionString(
            ops::SqlLoginConnectionString(kUser, kPassword, "127.0.0.1," + std::to_string(relay_->port())));
    }

    TempDir state_;
    std::unique_ptr<sqlemu::Emulator> emulator_;
    std::unique_ptr<RecordingRelay> relay_;
    ops::DatabaseConnection connection_;
};

TEST_P(ConnectionOnTheWire, ShowsOnlyWhatTheServersEncryptionLeavesInTheClear) {
    const WireCase& c = GetParam();
    const std::string statement = "SELECT name FROM sysdatabases WHERE name = 'Vanzari'";
    EXPECT_EQ(connection_.ExecuteWithCount(statement), 1);
    connection_.Close();
    ASSERT_EQ(emulator_->statementLog().size(), 1u);
    EXPECT_EQ(emulator_->statementLog()[0].text, statement);

    const std::vector<uint8_t> fromClient = relay_->FromClient();
    const std::vector<uint8_t> fromServer = relay_->FromServer();
    EXPECT_EQ(Contains(fromClient, Scrambled(kPassword)), c.passwordReadable);
    EXPECT_EQ(Contains(fromClient, Utf16(kUser)), c.passwordReadable);
    EXPECT_EQ(Contains(fromClient, Utf16(statement)), c.sessionReadable);
    EXPECT_EQ(Contains(fromServer, Utf16("Vanzari")), c.sessionReadable); // the row
    EXPECT_EQ(ServerHelloVersion(fromServer), c.tlsVersion);
}

// A refused login inside TLS is refused as in the clear; the faults work on encrypted statements.
TEST_P(ConnectionOnTheWire, RefusalsAndFaultsReachTheCallerAsInTheClear) {
    ops::DatabaseConnection wrong;
    wrong.SetConnectionString(
        ops::SqlLoginConnectionString(kUser, "wrong", "127.0.0.1," + std::to_string(relay_->port())));
    try {
        wrong.Open();
        ADD_FAILURE() << "a wrong password signed in";
    } catch (const ops::DatabaseError& e) {
        EXPECT_EQ(std::string(e.what()), "Login failed for user 'velkora'.");
        EXPECT_EQ(e.Number(), 18456);
    }

    const std::string text = "The database could not be exclusively locked to perform the operation";
    emulator_->failStatement({"SHRINKDATABASE", 1, {{5030, 16, 1, text}}});
    emulator_->dropConnectionOn("DROP DATABASE");
    try {
        connection_.Execute("DBCC SHRINKDATABASE ([Vanzari], 10)");
        ADD_FAILURE() << "the failing statement succeeded";
    } catch (const ops::DatabaseError& e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
    EXPECT_THROW(connection_.Execute("DROP DATABASE [Vanzari]"), ops::DatabaseError);
    EXPECT_FALSE(connection_.Connected());
    EXPECT_EQ(connection_.ExecuteWithCount("SELECT name FROM sysdatabases WHERE name = 'Vanzari'"), 1);
    std::vector<std::string> texts;
    for (const auto& batch : emulator_->statementLog())
        texts.push_back(batch.text);
    EXPECT_EQ(texts,
              (std::vector<std::string>{"DBCC SHRINKDATABASE ([Vanzari], 10)", "DROP DATABASE [Vanzari]",
                                        "SELECT name FROM sysdatabases WHERE name = 'Vanzari'"}));
}

INSTANTIATE_TEST_SUITE_P(Servers, ConnectionOnTheWire, ::testing::ValuesIn(kWireCases),
                         [](const auto& info) { return std::string(info.param.name); });

class ForcedEncryptionOnTheWire : public ConnectionOnTheWire {};

// The attention of a command time-out travels inside TLS as well: the statement given up on never
// runs, and the session goes on.
TEST_P(ForcedEncryptionOnTheWire, ACommandTimeOutCancelsTheStatementOnTheServer) {
    EXPECT_EQ(connection_.ExecuteWithCount("SELECT name FROM sysdatabases WHERE name = 'Vanzari'"), 1);
    connection_.SetCommandTimeout(1);
    emulator_->delayStatement("CREATE DATABASE", std::chrono::seconds(20));
    EXPECT_THROW(connection_.Execute("CREATE DATABASE [Prea lenta]"), ops::DatabaseError);
    emulator_->clearFaults();
    connection_.SetCommandTimeout(3600);
    EXPECT_TRUE(connection_.Connected());
    EXPECT_EQ(connection_.ExecuteWithCount("SELECT name FROM sysdatabases WHERE name = 'Prea lenta'"), 0);
    EXPECT_FALSE(Contains(relay_->FromClient(), Utf16("Prea lenta")));
}

std::vector<WireCase> ForcingCases() {
    std::vector<WireCase> cases;
    std::copy_if(std::begin(kWireCases), std::end(kWireCases), std::back_inserter(cases),
                 [](const WireCase& c) { return c.forced; });
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Servers, ForcedEncryptionOnTheWire, ::testing::ValuesIn(ForcingCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A relay that rewrites the encryption choice of the PRELOGIN messages, in front of a 2005. When
// encryption is required ("2005" chosen in the window) the login never crosses in the clear,
// whatever is rewritten: a refusal gets no login at all. Requested ("2000"), a relay that says "not
// supported" both ways gets the plain login a 2000 without a certificate gets.
struct TamperCase {
    const char* name;
    bool required;
    bool offer;  // the client's offer rewritten
    bool answer; // the server's answer rewritten
    uint8_t value;
    bool signsIn;
    bool passwordReadable;
    bool sessionReadable;
};

const TamperCase kTamperCases[] = {
    {"RequiredUntouched", true, false, false, 0, true, false, false},
    {"RequiredNotSupportedBothWays", true, true, true, 2, false, false, false},
    {"RequiredNotSupportedByTheClient", true, true, false, 2, false, false, false},
    {"RequiredNotSupportedByTheServer", true, false, true, 2, false, false, false},
    // The relay asks for the login alone to be encrypted, in both names: FreeTDS takes the server's
    // answer of "off" even when it asked for more. The login stays inside TLS; what follows it is in
    // the clear.
    {"RequiredLoginOnlyBothWays", true, true, true, 0, true, false, true},
    {"RequestedNotSupportedBothWays", false, true, true, 2, true, true, true},
    {"RequestedUntouched", false, false, false, 0, true, false, true},
};

void PrintTo(const TamperCase& c, std::ostream* os) {
    *os << c.name;
}

class TamperedPrelogin : public ::testing::TestWithParam<TamperCase> {
protected:
    void SetUp() override {
        sqlemu::EmulatorConfig config;
        config.stateDir = state_.path();
        config.version = sqlemu::ServerVersion::V2005;
        config.logins.push_back({kUser, kPassword});
        config.databases.push_back({"Vanzari"});
        UseSharedTestCertificate(config);
        emulator_ = std::make_unique<sqlemu::Emulator>(config);
        emulator_->start();
        relay_ = std::make_unique<RecordingRelay>(emulator_->port());
        const TamperCase& c = GetParam();
        if (c.offer || c.answer)
            relay_->RewritePreloginEncryption(c.offer, c.answer, c.value);
    }

    TempDir state_;
    std::unique_ptr<sqlemu::Emulator> emulator_;
    std::unique_ptr<RecordingRelay> relay_;
};

TEST_P(TamperedPrelogin, TheLoginCrossesInTheClearOnlyWhenEncryptionIsNotRequired) {
    const TamperCase& c = GetParam();
    ops::DatabaseConnection connection;
    connection.SetConnectionTimeout(30);
    connection.SetEncryptionRequired(c.required);
    connection.SetConnectionString(
        ops::SqlLoginConnectionString(kUser, kPassword, "127.0.0.1," + std::to_string(relay_->port())));
    const std::string statement = "SELECT name FROM sysdatabases WHERE name = 'Vanzari'";
    if (c.signsIn) {
        EXPECT_EQ(connection.ExecuteWithCount(statement), 1);
    } else {
        EXPECT_THROW(connection.Open(), ops::DatabaseError);
        EXPECT_FALSE(connection.Connected());
        EXPECT_TRUE(emulator_->statementLog().empty());
    }
    connection.Close();
    const std::vector<uint8_t> fromClient = relay_->FromClient();
    EXPECT_EQ(Contains(fromClient, Scrambled(kPassword)), c.passwordReadable);
    EXPECT_EQ(Contains(fromClient, Utf16(kUser)), c.passwordReadable);
    if (c.signsIn) {
        EXPECT_EQ(Contains(fromClient, Utf16(statement)), c.sessionReadable);
    }
}

INSTANTIATE_TEST_SUITE_P(Relays, TamperedPrelogin, ::testing::ValuesIn(kTamperCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
