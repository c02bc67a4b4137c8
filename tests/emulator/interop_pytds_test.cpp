// Debian's Python TDS driver (pytds, for /usr/bin/python3) logs in and runs
// the statements Velkora sends, unchanged.
#include "tests/emulator/support/EmulatorFixture.h"
#include "tests/emulator/support/VelkoraStatements.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace sqlemu;
using namespace sqlemu::testing;
using ::testing::HasSubstr;

namespace {

constexpr const char* kPython = "/usr/bin/python3";

// Reads statements (one per line, from a file), runs each, prints every row
// and the messages, and ends with "DONE" only when nothing raised. A real SQL
// Server 2000 answers in TDS 7.1 even to a newer client, and pytds reads the
// login's messages in the version it asked for, so it is told the version.
constexpr const char* kScript = R"PY(
import sys
import pytds

port, user, password, statements, version = sys.argv[1:6]
conn = pytds.connect(server="127.0.0.1", port=int(port), user=user, password=password,
                     autocommit=True, login_timeout=20, timeout=120,
                     tds_version=int(version, 16))
cur = conn.cursor()
cur.execute("SELECT @@VERSION")
print("VERSION", cur.fetchone()[0])
with open(statements, encoding="utf-8") as f:
    for sql in f.read().split("\n"):
        if not sql:
            continue
        print("STATEMENT", sql)
        cur.execute(sql)
        while True:
            if cur.description:
                for row in cur.fetchall():
                    print("ROW", "|".join(str(v) for v in row))
            if not cur.nextset():
                break
        for m in cur.messages or []:
            print("MESSAGE", m[1])
conn.close()
print("DONE")
)PY";

std::string runPython(const RunningEmulator& server, ServerVersion version,
                      const std::vector<VelkoraStatement>& statements, const std::string& password) {
    std::filesystem::path script = server.workDir() / "client.py";
    std::filesystem::path list = server.workDir() / "statements.sql";
    std::filesystem::path out = server.workDir() / "client.out";
    std::ofstream(script) << kScript;
    {
        std::ofstream s(list);
        for (const auto& st : statements) {
            s << st.sql << "\n";
        }
    }
    std::string command = std::string(kPython) + " " + script.string() + " " + std::to_string(server.port()) +
                          " " + kTestLogin + " '" + password + "' " + list.string() +
                          (version == ServerVersion::V2000 ? " 71000001" : " 74000004") + " > " +
                          out.string() + " 2>&1";
    std::system(command.c_str());
    std::ifstream result(out);
    std::stringstream text;
    text << result.rdbuf();
    return text.str();
}

// pytds as most programs use it: autocommit off, so every statement runs in a transaction the
// driver opens and ends with the server's transaction manager requests (from 7.2 on) or with
// BEGIN TRANSACTION text (7.1). Prints what it saw and "DONE" when nothing raised unexpectedly.
constexpr const char* kTransactionScript = R"PY(
import sys
import pytds

port, user, password, version, backup = sys.argv[1:6]
conn = pytds.connect(server="127.0.0.1", port=int(port), user=user, password=password,
                     login_timeout=20, timeout=120, tds_version=int(version, 16))
cur = conn.cursor()
cur.execute("SELECT * FROM sysdatabases")
print("DATABASES", len(cur.fetchall()))
cur.execute("SELECT @@TRANCOUNT")
print("TRANCOUNT", cur.fetchone()[0])
conn.commit()
cur.execute("SELECT @@TRANCOUNT")
print("AFTER COMMIT", cur.fetchone()[0])
conn.rollback()
for sql in ["CREATE DATABASE [PytdsInTran]",
            "BACKUP DATABASE [master] TO DISK = N'" + backup + "'"]:
    try:
        cur.execute(sql)
        print("RAN", sql)
    except pytds.Error as e:
        print("REFUSED", e.msg_no, e.text)
        for m in cur.messages or []:
            print("MESSAGE", m[1].msg_no, m[1].text)
    conn.rollback()
cur.execute("SELECT name FROM sysdatabases")
print("STILL", len(cur.fetchall()))
conn.commit()
conn.close()
print("DONE")
)PY";

std::string runTransactionScript(const RunningEmulator& server, ServerVersion version) {
    std::filesystem::path script = server.workDir() / "transactions.py";
    std::filesystem::path out = server.workDir() / "transactions.out";
    std::ofstream(script) << kTransactionScript;
    std::string command = std::string(kPython) + " " + script.string() + " " + std::to_string(server.port()) +
                          " " + kTestLogin + " '" + kTestPassword + "' " +
                          (version == ServerVersion::V2000 ? "71000001" : "74000004") + " " +
                          (server.workDir() / "master.bak").string() + " > " + out.string() + " 2>&1";
    std::system(command.c_str());
    std::ifstream result(out);
    std::stringstream text;
    text << result.rdbuf();
    return text.str();
}

bool pytdsInstalled() {
    return std::filesystem::exists(kPython) &&
           std::system((std::string(kPython) + " -c 'import pytds' > /dev/null 2>&1").c_str()) == 0;
}

class InteropPytdsTest : public ::testing::TestWithParam<ServerVersion> {};

TEST_P(InteropPytdsTest, RunsTheStatementsVelkoraSends) {
    if (!pytdsInstalled()) {
        GTEST_SKIP() << "pytds is not installed for /usr/bin/python3 (Debian package python3-tds)";
    }
    RunningEmulator server(GetParam());
    auto statements = velkoraStatements(server.workDir());
    std::string output = runPython(server, GetParam(), statements, kTestPassword);

    EXPECT_THAT(output, HasSubstr("VERSION Microsoft SQL Server"));
    EXPECT_THAT(output, HasSubstr("\nDONE\n")) << output;
    for (const auto& s : statements) {
        EXPECT_THAT(output, HasSubstr(s.expected)) << s.sql;
    }
    auto log = server.emulator().statementLog();
    ASSERT_GE(log.size(), statements.size());
    for (size_t i = 0; i < statements.size(); ++i) {
        EXPECT_EQ(log[log.size() - statements.size() + i].text, statements[i].sql);
    }
    EXPECT_FALSE(server.emulator().engine().hasDatabase("InteropCopy"));
}

INSTANTIATE_TEST_SUITE_P(Versions, InteropPytdsTest,
                         ::testing::Values(ServerVersion::V2000, ServerVersion::V2005), [](const auto& info) {
                             return info.param == ServerVersion::V2000 ? "V2000" : "V2005";
                         });

// Against 2000 (TDS 7.1) pytds ends its transactions with SQL text, from 7.2 on with
// transaction manager requests.
class InteropPytdsTransactionTest : public ::testing::TestWithParam<ServerVersion> {};

TEST_P(InteropPytdsTransactionTest, WorksWithItsDefaultTransactionsAndGetsTheRefusals) {
    if (!pytdsInstalled()) {
        GTEST_SKIP() << "pytds is not installed for /usr/bin/python3 (Debian package python3-tds)";
    }
    RunningEmulator server(GetParam());
    const std::string databases = std::to_string(server.emulator().engine().databaseNames().size());
    std::string output = runTransactionScript(server, GetParam());

    EXPECT_THAT(output, HasSubstr("DATABASES " + databases + "\n")) << output;
    EXPECT_THAT(output, HasSubstr("TRANCOUNT 1\n"));
    EXPECT_THAT(output, HasSubstr("AFTER COMMIT 1\n")); // the commit began the next transaction
    EXPECT_THAT(
        output,
        HasSubstr("REFUSED 226 CREATE DATABASE statement not allowed within multi-statement transaction."));
    EXPECT_THAT(output,
                HasSubstr("MESSAGE 3021 Cannot perform a backup or restore operation within a transaction.\n"
                          "MESSAGE 3013 BACKUP DATABASE is terminating abnormally."));
    EXPECT_THAT(output, HasSubstr("STILL " + databases + "\n"));
    EXPECT_THAT(output, HasSubstr("\nDONE\n"));
    EXPECT_FALSE(server.emulator().engine().hasDatabase("PytdsInTran"));
    EXPECT_FALSE(std::filesystem::exists(server.workDir() / "master.bak"));
}

INSTANTIATE_TEST_SUITE_P(Versions, InteropPytdsTransactionTest,
                         ::testing::Values(ServerVersion::V2000, ServerVersion::V2005), [](const auto& info) {
                             return info.param == ServerVersion::V2000 ? "V2000" : "V2005";
                         });

TEST(InteropPytdsLoginTest, AWrongPasswordRaisesTheServersError) {
    if (!pytdsInstalled()) {
        GTEST_SKIP() << "pytds is not installed for /usr/bin/python3 (Debian package python3-tds)";
    }
    RunningEmulator server;
    std::string output = runPython(server, ServerVersion::V2005, {}, "wrong");
    EXPECT_THAT(output, HasSubstr("Login failed for user 'velkora'."));
    EXPECT_THAT(output, ::testing::Not(HasSubstr("\nDONE\n")));
}

} // namespace
