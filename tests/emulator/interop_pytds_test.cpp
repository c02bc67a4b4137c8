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
