// FreeTDS's own command-line client, tsql, logs in and runs the statements
// Velkora sends, unchanged.
#include "tests/emulator/support/EmulatorFixture.h"
#include "tests/emulator/support/Printers.h"
#include "tests/emulator/support/VelkoraStatements.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

using namespace sqlemu;
using namespace sqlemu::testing;
using ::testing::HasSubstr;

namespace {

constexpr const char* kTsql = "/usr/bin/tsql";

// environment: variables for tsql alone, "NAME=VALUE " each.
std::string runTsql(const RunningEmulator& server, const std::string& input, const std::string& password,
                    const std::string& environment = "") {
    std::filesystem::path in = server.workDir() / "tsql.in";
    std::filesystem::path out = server.workDir() / "tsql.out";
    std::ofstream(in) << input;
    std::string command = environment + kTsql + " -H 127.0.0.1 -p " + std::to_string(server.port()) + " -U " +
                          kTestLogin + " -P '" + password + "' < " + in.string() + " > " + out.string() +
                          " 2>&1";
    std::system(command.c_str());
    std::ifstream result(out);
    std::stringstream text;
    text << result.rdbuf();
    return text.str();
}

class InteropTsqlTest : public ::testing::TestWithParam<ServerVersion> {};

TEST_P(InteropTsqlTest, RunsTheStatementsVelkoraSends) {
    if (!std::filesystem::exists(kTsql)) {
        GTEST_SKIP() << "tsql is not installed (Debian package freetds-bin)";
    }
    RunningEmulator server(GetParam());
    auto statements = velkoraStatements(server.workDir(), GetParam());
    std::string input =
        "SELECT @@VERSION\ngo\nUSE master\ngo\n"
        "SELECT @@MAX_PRECISION, SERVERPROPERTY('ProductVersion'), SERVERPROPERTY('Nope')\ngo\n";
    for (const auto& s : statements) {
        input += s.sql + "\ngo\n";
    }
    input += "exit\n";
    std::string output = runTsql(server, input, kTestPassword);

    // Errors print as "Msg N (severity S, ...)"; only informational ones may appear.
    std::regex error(R"(Msg \d+ \(severity (1[1-9]|2\d))");
    EXPECT_FALSE(std::regex_search(output, error)) << output;
    EXPECT_THAT(output, HasSubstr("Microsoft SQL Server"));
    for (const auto& s : statements) {
        EXPECT_THAT(output, HasSubstr(s.expected)) << s.sql; // an empty one: no error is all it asks
    }
    EXPECT_THAT(output, HasSubstr("10 percent processed."));
    // What drivers ask at connection start: a tinyint and two sql_variants, one of them NULL.
    EXPECT_THAT(output, HasSubstr("38\t" + product(GetParam()).productVersion + "\tNULL\n"));

    auto log = server.emulator().statementLog();
    ASSERT_GE(log.size(), statements.size());
    for (size_t i = 0; i < statements.size(); ++i) {
        EXPECT_EQ(log[log.size() - statements.size() + i].text,
                  statements[i].sql + "\n"); // tsql keeps the line break
    }
    EXPECT_TRUE(std::filesystem::exists(server.workDir() / "Interop.bak"));
    EXPECT_FALSE(server.emulator().engine().hasDatabase("Interop"));
}

INSTANTIATE_TEST_SUITE_P(Versions, InteropTsqlTest, ::testing::ValuesIn(kEveryServerVersion),
                         [](const auto& info) { return versionName(info.param); });

struct TsqlEncryptionCase {
    const char* name;
    ServerVersion version;
    bool forced;
};

void PrintTo(const TsqlEncryptionCase& c, std::ostream* os) {
    *os << c.name;
}

const std::string kOneRow = "SELECT name FROM sysdatabases WHERE name = 'master'\ngo\nexit\n";

// FreeTDS's settings in a freetds.conf of the test's own, in place of the machine's.
std::string withSettings(const RunningEmulator& server, const std::string& settings) {
    std::filesystem::path conf = server.workDir() / "freetds.conf";
    std::ofstream(conf) << "[global]\n" << settings;
    return "FREETDSCONF=" + conf.string() + " ";
}

class InteropTsqlEncryptionTest : public ::testing::TestWithParam<TsqlEncryptionCase> {};

// With FreeTDS's own defaults: encryption when the server offers it, TLS 1.0 still enabled.
TEST_P(InteropTsqlEncryptionTest, SignsInToEachMode) {
    if (!std::filesystem::exists(kTsql)) {
        GTEST_SKIP() << "tsql is not installed (Debian package freetds-bin)";
    }
    RunningEmulator server(GetParam().version,
                           [](EmulatorConfig& c) { c.forceEncryption = GetParam().forced; });
    std::string output =
        runTsql(server, kOneRow, kTestPassword, withSettings(server, "\tencryption = request\n"));
    EXPECT_THAT(output, HasSubstr("master\n(1 row affected)")) << output;
    ASSERT_EQ(server.emulator().statementLog().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Servers, InteropTsqlEncryptionTest,
                         ::testing::Values(TsqlEncryptionCase{"V2000", ServerVersion::V2000, false},
                                           TsqlEncryptionCase{"V2005", ServerVersion::V2005, false},
                                           TsqlEncryptionCase{"V2005Forcing", ServerVersion::V2005, true},
                                           TsqlEncryptionCase{"V2012", ServerVersion::V2012, false},
                                           TsqlEncryptionCase{"V2012Forcing", ServerVersion::V2012, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A FreeTDS without TLS 1.0 cannot sign in to 2005, as against the real one; 2012's TLS 1.2 it speaks.
TEST(InteropTsqlEncryptionLimitsTest, WithoutTls10ItFailsAgainst2005Only) {
    if (!std::filesystem::exists(kTsql)) {
        GTEST_SKIP() << "tsql is not installed (Debian package freetds-bin)";
    }
    for (ServerVersion version : {ServerVersion::V2005, ServerVersion::V2012}) {
        RunningEmulator server(version);
        std::string output =
            runTsql(server, kOneRow, kTestPassword, withSettings(server, "\tenable tls v1 = no\n"));
        bool signedIn = output.find("(1 row affected)") != std::string::npos;
        EXPECT_EQ(signedIn, version == ServerVersion::V2012) << output;
    }
}

// TDS 7.0 has no PRELOGIN and so no encryption: a forcing server refuses its login with its own error.
TEST(InteropTsqlEncryptionLimitsTest, AForcingServerRefusesAClientThatWillNotEncrypt) {
    if (!std::filesystem::exists(kTsql)) {
        GTEST_SKIP() << "tsql is not installed (Debian package freetds-bin)";
    }
    RunningEmulator server(ServerVersion::V2005, [](EmulatorConfig& c) { c.forceEncryption = true; });
    std::string output = runTsql(server, kOneRow, kTestPassword, withSettings(server, "") + "TDSVER=7.0 ");
    EXPECT_THAT(output, HasSubstr("Msg 17835 (severity 20, state 1)"));
    EXPECT_THAT(output,
                HasSubstr("Encryption is required to connect to this server but the client library does "
                          "not support encryption; the connection has been closed. Please upgrade your "
                          "client library."));
    EXPECT_TRUE(server.emulator().statementLog().empty());

    // FreeTDS told not to encrypt still offers NOT_SUP and then takes up the REQ answer's handshake:
    // that login comes inside TLS and is served.
    output = runTsql(server, kOneRow, kTestPassword, withSettings(server, "\tencryption = off\n"));
    EXPECT_THAT(output, HasSubstr("master\n(1 row affected)")) << output;
}

TEST(InteropTsqlLoginTest, AWrongPasswordIsReportedAsTheServerSaysIt) {
    if (!std::filesystem::exists(kTsql)) {
        GTEST_SKIP() << "tsql is not installed (Debian package freetds-bin)";
    }
    RunningEmulator server;
    std::string output = runTsql(server, "SELECT 1\ngo\nexit\n", "wrong");
    EXPECT_THAT(output, HasSubstr("Login failed for user 'velkora'."));
    EXPECT_TRUE(server.emulator().statementLog().empty());
}

} // namespace
