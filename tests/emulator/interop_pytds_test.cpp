// Debian's Python TDS driver (pytds, for /usr/bin/python3) logs in and runs
// the statements Velkora sends, unchanged.
#include "tests/emulator/support/EmulatorFixture.h"
#include "tests/emulator/support/Printers.h"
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

// Reads statements (one per line, from a file; values to pass as parameters follow the statement,
// each after a \x1f), runs each, prints every row, the messages and a return status as tsql prints
// it, and ends with "DONE" only when nothing raised. A real SQL Server 2000 answers in TDS 7.1 even
// to a newer client, and pytds reads the login's messages in the version it asked for, so it is
// told the version.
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
    for line in f.read().split("\n"):
        if not line:
            continue
        sql, *values = line.split("\x1f")
        print("STATEMENT", sql)
        cur.execute(sql, tuple(values) if values else None)
        while True:
            if cur.description:
                for row in cur.fetchall():
                    print("ROW", "|".join(str(v) for v in row))
            if not cur.nextset():
                break
        for m in cur.messages or []:
            print("MESSAGE", m[1])
        # What the reply's RETURNSTATUS said, once the reply is read whole.
        if cur._session.has_status:
            print("(return status = %d)" % cur._session.ret_status)
conn.close()
print("DONE")
)PY";

std::string runScript(const RunningEmulator& server, const char* script,
                      const std::vector<std::string>& arguments) {
    std::filesystem::path file = server.workDir() / "client.py";
    std::filesystem::path out = server.workDir() / "client.out";
    std::ofstream(file) << script;
    std::string command = std::string(kPython) + " " + file.string();
    for (const auto& a : arguments) {
        command += " '" + a + "'";
    }
    command += " > " + out.string() + " 2>&1";
    std::system(command.c_str());
    std::ifstream result(out);
    std::stringstream text;
    text << result.rdbuf();
    return text.str();
}

const char* tdsVersionFor(ServerVersion version) {
    return version == ServerVersion::V2000 ? "71000001" : "74000004";
}

// Runs the statements, each with its parameters when withParameters and it takes some.
std::string runPython(const RunningEmulator& server, ServerVersion version,
                      const std::vector<VelkoraStatement>& statements, const std::string& password,
                      bool withParameters = false) {
    std::filesystem::path list = server.workDir() / "statements.sql";
    {
        std::ofstream s(list);
        for (const auto& st : statements) {
            if (withParameters && !st.parameterised.empty()) {
                s << st.parameterised;
                for (const auto& v : st.parameters) {
                    s << '\x1f' << v;
                }
            } else {
                s << st.sql;
            }
            s << "\n";
        }
    }
    return runScript(
        server, kScript,
        {std::to_string(server.port()), kTestLogin, password, list.string(), tdsVersionFor(version)});
}

// What each statement printed, in the order they ran.
std::vector<std::string> sectionsOf(const std::string& output) {
    std::vector<std::string> sections;
    size_t at = output.find("STATEMENT ");
    while (at != std::string::npos) {
        size_t start = output.find('\n', at) + 1;
        size_t next = output.find("STATEMENT ", start);
        size_t end = std::min(next, output.find("DONE\n", start));
        sections.push_back(output.substr(start, end == std::string::npos ? std::string::npos : end - start));
        at = next;
    }
    return sections;
}

std::string doubledQuotes(const std::string& text) {
    std::string out;
    for (char c : text) {
        out += c == '\'' ? std::string("''") : std::string(1, c);
    }
    return out;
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
    return runScript(server, kTransactionScript,
                     {std::to_string(server.port()), kTestLogin, kTestPassword, tdsVersionFor(version),
                      (server.workDir() / "master.bak").string()});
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
    auto statements = velkoraStatements(server.workDir(), GetParam());
    std::string output = runPython(server, GetParam(), statements, kTestPassword);

    EXPECT_THAT(output, HasSubstr("VERSION Microsoft SQL Server"));
    EXPECT_THAT(output, HasSubstr("\nDONE\n")) << output;
    auto sections = sectionsOf(output);
    ASSERT_EQ(sections.size(), statements.size()) << output;
    for (size_t i = 0; i < statements.size(); ++i) {
        const VelkoraStatement& s = statements[i];
        if (s.expected.empty()) {
            EXPECT_EQ(sections[i], "") << s.sql;
        } else {
            EXPECT_THAT(sections[i], HasSubstr(s.expected)) << s.sql;
        }
    }
    auto log = server.emulator().statementLog();
    ASSERT_GE(log.size(), statements.size());
    for (size_t i = 0; i < statements.size(); ++i) {
        EXPECT_EQ(log[log.size() - statements.size() + i].text, statements[i].sql);
    }
    EXPECT_FALSE(server.emulator().engine().hasDatabase("InteropCopy"));
}

// pytds passes a statement's values as parameters of sp_executesql; the round runs the same.
TEST_P(InteropPytdsTest, RunsThemWithParametersToo) {
    if (!pytdsInstalled()) {
        GTEST_SKIP() << "pytds is not installed for /usr/bin/python3 (Debian package python3-tds)";
    }
    RunningEmulator server(GetParam());
    auto statements = velkoraStatements(server.workDir(), GetParam());
    std::string output = runPython(server, GetParam(), statements, kTestPassword, true);

    EXPECT_THAT(output, HasSubstr("\nDONE\n")) << output;
    auto sections = sectionsOf(output);
    ASSERT_EQ(sections.size(), statements.size()) << output;
    auto log = server.emulator().statementLog();
    ASSERT_GE(log.size(), statements.size());
    for (size_t i = 0; i < statements.size(); ++i) {
        const VelkoraStatement& s = statements[i];
        const std::string& logged = log[log.size() - statements.size() + i].text;
        if (s.parameterised.empty()) {
            EXPECT_EQ(logged, s.sql);
            continue;
        }
        EXPECT_THAT(sections[i], HasSubstr(s.expected)) << s.parameterised;
        // What reached the server: the statement with @P1, @P2 ... and the values beside it.
        std::string sql = s.parameterised;
        for (size_t k = 1; sql.find("%s") != std::string::npos; ++k) {
            sql.replace(sql.find("%s"), 2, "@P" + std::to_string(k));
        }
        EXPECT_EQ(logged.rfind("EXEC sp_executesql N'" + doubledQuotes(sql) + "', N'@P1 ", 0), 0u) << logged;
        EXPECT_THAT(logged, HasSubstr("@P1 = N'" + s.parameters[0] + "'")) << logged;
    }
    EXPECT_FALSE(server.emulator().engine().hasDatabase("InteropCopy"));
}

// Values of each type the issue's drivers pass, and a procedure called by name. Before 7.3 there
// is no DATETIME2, but pytds sends one from 7.2 on: SQL Server 2005 refuses it (8009), so the
// datetime value goes at 7.1, where pytds sends DATETIME.
constexpr const char* kTypedScript = R"PY(
import sys, datetime
import pytds

port, user, password, version = sys.argv[1:5]
conn = pytds.connect(server="127.0.0.1", port=int(port), user=user, password=password,
                     autocommit=True, login_timeout=20, timeout=120, tds_version=int(version, 16))
cur = conn.cursor()
cur.execute("SELECT %s, %s, %s, %s", (-7, 2**40, "Ünïcode 'q'", True))
print("TYPED", repr(cur.fetchone()))
try:
    cur.execute("SELECT %s", (datetime.datetime(2024, 5, 6, 7, 8, 9, 123000),))
    print("DATETIME", repr(cur.fetchone()))
except pytds.Error as e:
    print("REFUSED", e.msg_no, e.text)
print("DBOPTION", cur.callproc("sp_dboption", ("master", "trunc. log on chkpt.")), cur.get_proc_return_status())
try:
    cur.callproc("sp_no_such_procedure", (1,))
except pytds.Error as e:
    print("REFUSED", e.msg_no, e.text)
cur.execute("SELECT @@MAX_PRECISION, SERVERPROPERTY('ProductVersion')")
print("SERVER", repr(cur.fetchone()))
conn.close()
print("DONE")
)PY";

// As 2000 and 2005 take them: the date and time types of TDS 7.3, which pytds sends from 2012 on,
// the emulator does not know, and sp_dboption is gone from 2012 on.
class InteropPytdsTypedTest : public ::testing::TestWithParam<ServerVersion> {};

TEST_P(InteropPytdsTypedTest, PassesTypedValuesAndCallsProcedures) {
    if (!pytdsInstalled()) {
        GTEST_SKIP() << "pytds is not installed for /usr/bin/python3 (Debian package python3-tds)";
    }
    RunningEmulator server(GetParam());
    const bool v2000 = GetParam() == ServerVersion::V2000;
    // pytds keeps the layout of the version it asked for until the LOGINACK, which fails against a
    // real 2000 beyond 7.1; against 2005 it asks 7.4 and is answered in 7.2.
    const std::vector<std::string> versions =
        v2000 ? std::vector<std::string>{"71000001"} : std::vector<std::string>{"71000001", "74000004"};
    for (const std::string& version : versions) {
        std::string output = runScript(server, kTypedScript,
                                       {std::to_string(server.port()), kTestLogin, kTestPassword, version});
        EXPECT_THAT(output, HasSubstr("TYPED (-7, 1099511627776, \"Ünïcode 'q'\", True)\n")) << output;
        if (version == "71000001") {
            EXPECT_THAT(output, HasSubstr("DATETIME (datetime.datetime(2024, 5, 6, 7, 8, 9, 123000),)\n"));
        } else {
            EXPECT_THAT(output,
                        HasSubstr("REFUSED 8009 The incoming tabular data stream (TDS) remote procedure "
                                  "call (RPC) protocol stream is incorrect. Parameter 3 (\"@P1\"): Data "
                                  "type 0x2A is unknown.\n"));
        }
        EXPECT_THAT(output, HasSubstr("DBOPTION ['master', 'trunc. log on chkpt.'] 0\n"));
        EXPECT_THAT(output,
                    HasSubstr("REFUSED 2812 Could not find stored procedure 'sp_no_such_procedure'.\n"));
        EXPECT_THAT(output, HasSubstr(std::string("SERVER (38, '") + (v2000 ? "8.00.2039" : "9.00.5000.00") +
                                      "')\n"));
        EXPECT_THAT(output, HasSubstr("\nDONE\n")) << output;
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, InteropPytdsTest, ::testing::ValuesIn(kEveryServerVersion),
                         [](const auto& info) { return versionName(info.param); });

INSTANTIATE_TEST_SUITE_P(Versions, InteropPytdsTypedTest,
                         ::testing::Values(ServerVersion::V2000, ServerVersion::V2005),
                         [](const auto& info) { return versionName(info.param); });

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

INSTANTIATE_TEST_SUITE_P(Versions, InteropPytdsTransactionTest, ::testing::ValuesIn(kEveryServerVersion),
                         [](const auto& info) { return versionName(info.param); });

// Signs in with or without a CA file (pytds then offers ON, or OFF when only the login is to be
// encrypted; without one NOT_SUP) and reads one row, or says why it could not.
constexpr const char* kEncryptionScript = R"PY(
import sys
import pytds

port, user, password, cafile, login_only = sys.argv[1:6]
try:
    conn = pytds.connect(server="127.0.0.1", port=int(port), user=user, password=password,
                         autocommit=True, login_timeout=20, timeout=60, cafile=cafile or None,
                         validate_host=False, enc_login_only=login_only == "1")
    cur = conn.cursor()
    cur.execute("SELECT name FROM sysdatabases WHERE name = 'master'")
    print("ROW", cur.fetchone()[0])
    conn.close()
    print("DONE")
except Exception as e:
    print("FAILED", type(e).__name__, e)
)PY";

struct PytdsEncryptionCase {
    const char* name;
    ServerVersion version;
    bool forced;
    bool caFile;
    bool loginOnly;
    const char* outcome; // what the output holds
};

// pytds asks for TLS 1.2 alone, as a client of today: it cannot sign in to 2005's TLS 1.0, as against
// a real 2005 on the Windows of its day.
const PytdsEncryptionCase kPytdsEncryptionCases[] = {
    {"V2012Plain", ServerVersion::V2012, false, false, false, "ROW master\nDONE\n"},
    {"V2005Forcing", ServerVersion::V2005, true, false, false,
     "FAILED Error Client does not have encryption enabled but it is required by server"},
    {"V2012LoginOnly", ServerVersion::V2012, false, true, true, "ROW master\nDONE\n"},
    {"V2012WholeSession", ServerVersion::V2012, false, true, false, "ROW master\nDONE\n"},
    {"V2012Forcing", ServerVersion::V2012, true, true, false, "ROW master\nDONE\n"},
    {"V2005WholeSession", ServerVersion::V2005, false, true, false, "unsupported protocol"},
};

void PrintTo(const PytdsEncryptionCase& c, std::ostream* os) {
    *os << c.name;
}

class InteropPytdsEncryptionTest : public ::testing::TestWithParam<PytdsEncryptionCase> {};

TEST_P(InteropPytdsEncryptionTest, SignsInAsTheServersEncryptionAllows) {
    if (!pytdsInstalled()) {
        GTEST_SKIP() << "pytds is not installed for /usr/bin/python3 (Debian package python3-tds)";
    }
    const PytdsEncryptionCase& c = GetParam();
    RunningEmulator server(c.version, [&](EmulatorConfig& config) { config.forceEncryption = c.forced; });
    std::string caFile;
    if (c.caFile) {
        caFile = (server.workDir() / "server.crt").string();
        std::ofstream(caFile) << server.emulator().certificatePem();
    }
    std::string output = runScript(
        server, kEncryptionScript,
        {std::to_string(server.port()), kTestLogin, kTestPassword, caFile, c.loginOnly ? "1" : "0"});
    EXPECT_THAT(output, HasSubstr(c.outcome)) << output;
    EXPECT_EQ(server.emulator().statementLog().size(), output.find("DONE") != std::string::npos ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Servers, InteropPytdsEncryptionTest, ::testing::ValuesIn(kPytdsEncryptionCases),
                         [](const auto& info) { return std::string(info.param.name); });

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
