// The sqlserver-emulator program: its help, its one line on standard output,
// its log file, its logins files, and a clean exit on SIGTERM.
#include "emulator/wire/Packet.h"
#include "tests/emulator/support/EmulatorFixture.h"
#include "tests/emulator/support/GssInitiator.h"
#include "tests/emulator/support/RawTdsConnection.h"
#include "tests/support/TestKdc.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

using namespace sqlemu::testing;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

struct Output {
    int exitCode = -1;
    std::string text; // standard output and error
};

// environment: NAME=VALUE words put before the command. A start that should have been refused but
// got as far as listening is stopped there, not waited for: its exit code is then -1 and its text
// says so.
Output runToEnd(const std::string& arguments, const std::string& environment = "") {
    Output out;
    const std::string command =
        environment + " exec " + std::string(SQLEMU_PROGRAM) + " " + arguments + " 2>&1";
    int fds[2];
    if (::pipe(fds) != 0) {
        throw std::runtime_error("pipe");
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    FILE* pipe = ::fdopen(fds[0], "r");
    char line[4096];
    bool listening = false;
    while (!listening && std::fgets(line, sizeof line, pipe)) {
        out.text += line;
        listening = std::string(line).rfind("listening on ", 0) == 0;
    }
    if (listening) {
        ::kill(pid, SIGKILL);
        out.text += "[the program started instead of refusing the start]";
    }
    std::fclose(pipe);
    int status = 0;
    ::waitpid(pid, &status, 0);
    out.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// The program started in the background with its standard output on a pipe.
class Program {
public:
    // environment: NAME=VALUE entries added to the test's own.
    explicit Program(std::vector<std::string> args, const std::vector<std::string>& environment = {}) {
        int fds[2];
        if (::pipe(fds) != 0) {
            throw std::runtime_error("pipe");
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            ::close(fds[1]);
            for (const auto& entry : environment) {
                ::putenv(const_cast<char*>(entry.c_str()));
            }
            std::vector<char*> argv{const_cast<char*>(SQLEMU_PROGRAM)};
            for (auto& a : args) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            ::execv(SQLEMU_PROGRAM, argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        stdout_ = ::fdopen(fds[0], "r");
    }
    ~Program() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        std::fclose(stdout_);
    }
    std::string readLine() {
        char line[256] = {};
        if (!std::fgets(line, sizeof line, stdout_)) {
            return {};
        }
        return line;
    }
    std::string readRest() {
        std::string rest;
        char buffer[256];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, stdout_)) > 0) {
            rest.append(buffer, n);
        }
        return rest;
    }
    // Sends the signal and waits; the exit code, or -1 when it did not exit normally.
    int stopWith(int signal) {
        ::kill(pid_, signal);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    FILE* stdout_ = nullptr;
};

// The port of the line "listening on 127.0.0.1:PORT".
uint16_t portOf(const std::string& line) {
    return static_cast<uint16_t>(std::stoi(line.substr(std::string("listening on 127.0.0.1:").size())));
}

TEST(ProgramTest, HelpDocumentsEveryFlagAndFaultSpec) {
    Output help = runToEnd("--help");
    EXPECT_EQ(help.exitCode, 0);
    for (const char* word : {"--listen",
                             "--state",
                             "--version",
                             "--login",
                             "--logins FILE",
                             "SQLEMU_LOGINS",
                             "chmod 600",
                             "--file-root DIR",
                             "--database",
                             "--fault",
                             "--log",
                             "--cert FILE",
                             "--key FILE",
                             "--force-encryption",
                             "TLS 1.0",
                             "--windows-login DOMAIN\\NAME[:ROLE]",
                             "--keytab FILE",
                             "--help",
                             "sysadmin",
                             "dbcreator",
                             "public",
                             "2000",
                             "2005",
                             "2012",
                             "2016",
                             "2022",
                             "--model-size MB",
                             "--user-connections N",
                             "TDS 7.0 to 7.4",
                             "refuse-logins",
                             "fail:PATTERN:NUMBER:CLASS:STATE:TEXT",
                             "delay:PATTERN:MS",
                             "progress-delay:MS",
                             "drop:PATTERN",
                             "in-use:DB",
                             "disk-full"}) {
        EXPECT_THAT(help.text, HasSubstr(word));
    }
}

TEST(ProgramTest, BadArgumentsAreReportedWithExitCode2) {
    TempDir dir;
    std::string state = "--state " + dir.path().string();
    struct Case {
        std::string arguments;
        std::string complaint;
    } cases[] = {
        {"--login a:b", "--state"},
        {state, "--login"},
        {state + " --login a:b --version 2008", "--version must be 2000, 2005, 2012, 2016 or 2022"},
        {state + " --login a:b --model-size 0", "the model size must be a number from 1 to 10240"},
        {state + " --login a:b --model-size 8MB", "the model size"},
        {state + " --login a:b --user-connections 0",
         "the user connections must be a number from 1 to 32767"},
        {state + " --login a:b --fault explode", "invalid fault spec 'explode'"},
        {state + " --login a:b --listen 127.0.0.1:99999", "port"},
        {state + " --login a:b --frobnicate 1", "--frobnicate"},
        {state + " --login a:b --cert server.pem", "--cert and --key go together"},
        {state + " --windows-login ana", "--windows-login expects DOMAIN\\NAME"},
        {state + " --windows-login VELKORA\\\\ana:owner", "unknown role 'owner'"},
    };
    for (const auto& c : cases) {
        Output out = runToEnd(c.arguments);
        EXPECT_EQ(out.exitCode, 2) << c.arguments;
        EXPECT_THAT(out.text, HasSubstr(c.complaint)) << c.arguments;
    }
}

TEST(ProgramTest, ListensPrintsOneLineLogsBatchesAndExitsCleanlyOnSigterm) {
    TempDir dir;
    std::filesystem::path log = dir.path() / "batches.log";
    Program program({"--listen", "127.0.0.1:0", "--state", (dir.path() / "state").string(), "--version",
                     "2000", "--login", "ops:Pw:1:dbcreator", "--database", "Demo:2", "--fault",
                     "fail:marker:50005:16:1:injected by the program", "--log", log.string()});
    std::string line = program.readLine();
    ASSERT_THAT(line, StartsWith("listening on 127.0.0.1:"));
    ASSERT_EQ(line.back(), '\n');
    uint16_t port =
        static_cast<uint16_t>(std::stoi(line.substr(std::string("listening on 127.0.0.1:").size())));

    LoginOptions options;
    options.port = port;
    options.user = "ops";
    options.password = "Pw:1"; // the role after the last ':' is not part of it
    {
        TdsClient client(options);
        client.run("SELECT name FROM sysdatabases\r\nWHERE name = 'Demo' -- \\ two lines");
        BatchResult failed = client.run("SELECT 'marker'");
        ASSERT_EQ(failed.messages.size(), 1u);
        EXPECT_EQ(failed.messages[0].text, "injected by the program");
    }
    EXPECT_EQ(program.stopWith(SIGTERM), 0);
    EXPECT_EQ(program.readRest(), "");

    std::ifstream in(log);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), "ops\tSELECT name FROM sysdatabases\\r\\nWHERE name = 'Demo' -- \\\\ two lines\n"
                             "ops\tSELECT 'marker'\n");
    EXPECT_EQ(content.str().find("Pw:1"), std::string::npos);
}

TEST(ProgramTest, PlaysTheVersionGivenWithTheModelSizeGiven) {
    TempDir dir;
    Program program({"--listen", "127.0.0.1:0", "--state", (dir.path() / "state").string(), "--version",
                     "2022", "--model-size", "12", "--login", "ops:Pw-1"});
    LoginOptions options;
    options.port = portOf(program.readLine());
    options.user = "ops";
    options.password = "Pw-1";
    TdsClient client(options);
    BatchResult r = client.run("SELECT CAST(SERVERPROPERTY('ProductVersion') AS nvarchar(128)) "
                               "SELECT size FROM sys.master_files WHERE database_id = 3 AND file_id = 1");
    ASSERT_EQ(r.resultSets.size(), 2u);
    EXPECT_EQ(r.resultSets[0].rows.at(0).at(0), "16.0.1000.6");
    EXPECT_EQ(r.resultSets[1].rows.at(0).at(0), "1536"); // 12 MB in pages of 8 KB
    EXPECT_EQ(program.stopWith(SIGTERM), 0);
}

// Forcing encryption with the certificate it makes itself: FreeTDS signs in and runs a batch inside TLS.
// A certificate it cannot read stops it at once.
TEST(ProgramTest, ForcesEncryptionWithItsOwnCertificateOrStopsWithoutTheGivenOne) {
    TempDir dir;
    Output unreadable =
        runToEnd("--state " + dir.path().string() + " --login a:b --cert " +
                 (dir.path() / "none.pem").string() + " --key " + (dir.path() / "none.pem").string());
    EXPECT_EQ(unreadable.exitCode, 1);
    EXPECT_THAT(unreadable.text,
                HasSubstr("cannot read the certificate " + (dir.path() / "none.pem").string()));

    Program program({"--state", dir.path().string(), "--login", "a:b", "--force-encryption"});
    std::string line = program.readLine();
    ASSERT_THAT(line, StartsWith("listening on 127.0.0.1:"));
    LoginOptions options;
    options.port =
        static_cast<uint16_t>(std::stoi(line.substr(std::string("listening on 127.0.0.1:").size())));
    options.user = "a";
    options.password = "b";
    EXPECT_TRUE(TdsClient(options).run("SELECT name FROM sysdatabases").ok);
    EXPECT_EQ(program.stopWith(SIGTERM), 0);
}

// A keytab that cannot be read stops the start, not the first integrated login.
TEST(ProgramTest, AMissingKeytabEndsTheStart) {
    TempDir dir;
    Output out = runToEnd("--state " + dir.path().string() + " --login a:b --keytab " +
                          (dir.path() / "none.keytab").string());
    EXPECT_EQ(out.exitCode, 1);
    EXPECT_THAT(out.text, HasSubstr("cannot read the keytab " + (dir.path() / "none.keytab").string()));
}

TEST(ProgramTest, AWindowsLoginSignsInWithTheKeytabAndIsLoggedAsDomainName) {
    TestKdc& kdc = TestKdc::shared();
    kdc.addUser("ana");
    kdc.kinit("ana");
    TempDir dir;
    std::filesystem::path log = dir.path() / "batches.log";
    Program program({"--state", (dir.path() / "state").string(), "--keytab", kdc.keytab().string(),
                     "--windows-login", "velkora\\ANA:dbcreator", "--log", log.string()});
    std::string line = program.readLine();
    ASSERT_THAT(line, StartsWith("listening on 127.0.0.1:"));
    const auto port =
        static_cast<uint16_t>(std::stoi(line.substr(std::string("listening on 127.0.0.1:").size())));
    kdc.addService("127.0.0.1", port);
    {
        GssInitiator initiator("MSSQLSvc/127.0.0.1:" + std::to_string(port),
                               GssInitiator::Mechanism::Kerberos);
        RawTdsConnection c(port);
        ASSERT_TRUE(
            c.sendMessage(sqlemu::tds::kLogin7, integratedLoginMessage(initiator.step(), 0x72090002)));
        ASSERT_TRUE(containsByte(c.readMessage(), 0xAD));
        ASSERT_TRUE(c.sendMessage(sqlemu::tds::kSqlBatch, sqlBatchMessage("SET NOCOUNT ON", 0x72090002)));
        ASSERT_FALSE(c.readMessage().empty());
    }
    EXPECT_EQ(program.stopWith(SIGTERM), 0);

    std::ifstream in(log);
    std::stringstream content;
    content << in.rdbuf();
    // The login as the server holds it.
    EXPECT_EQ(content.str(), "velkora\\ANA\tSET NOCOUNT ON\n");
}

// A state folder given relative to the working folder still holds the databases made at the start.
TEST(ProgramTest, ARelativeStateFolderTakesTheDatabasesMadeAtTheStart) {
    TempDir dir;
    const std::string state = std::filesystem::relative(dir.path() / "state").string();
    Program program({"--state", state, "--login", "a:b", "--database", "Demo:1"});
    std::string line = program.readLine();
    ASSERT_THAT(line, StartsWith("listening on 127.0.0.1:"));
    LoginOptions options;
    options.port = portOf(line);
    options.user = "a";
    options.password = "b";
    BatchResult r = TdsClient(options).run("SELECT name FROM sysdatabases WHERE name = 'Demo'");
    ASSERT_EQ(r.resultSets.size(), 1u);
    EXPECT_EQ(r.resultSets[0].rows.size(), 1u);
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "state" / "data" / "Demo.mdf"));
    EXPECT_EQ(program.stopWith(SIGTERM), 0);
}

TEST(ProgramTest, TakesAsManySessionsAsItsUserConnections) {
    TempDir dir;
    Program program({"--state", dir.path().string(), "--login", "a:b", "--user-connections", "1"});
    std::string line = program.readLine();
    ASSERT_THAT(line, StartsWith("listening on 127.0.0.1:"));
    LoginOptions options;
    options.port = portOf(line);
    options.user = "a";
    options.password = "b";
    TdsClient first(options);
    try {
        TdsClient second(options);
        ADD_FAILURE() << "a second session was taken";
    } catch (const LoginFailed& e) {
        ASSERT_FALSE(e.messages.empty()) << e.what();
        EXPECT_EQ(e.messages.back().number, 17809);
    }
    EXPECT_TRUE(first.run("SELECT 1").ok);
    EXPECT_EQ(program.stopWith(SIGTERM), 0);
}

TEST(ProgramTest, SigintStopsItToo) {
    TempDir dir;
    Program program({"--state", dir.path().string(), "--login", "a:b"});
    ASSERT_THAT(program.readLine(), StartsWith("listening on 127.0.0.1:"));
    EXPECT_EQ(program.stopWith(SIGINT), 0);
}

// A logins file as an administrator writes one: the owner's alone.
std::string loginsFile(const std::filesystem::path& file, const std::string& text, mode_t mode = 0600) {
    std::ofstream(file) << text;
    ::chmod(file.c_str(), mode);
    return file.string();
}

// Passwords need not be on the command line, where every user sees them in ps: --logins FILE, or
// the file SQLEMU_LOGINS names (ignored when --logins is given).
TEST(ProgramTest, LoginsComeFromTheOwnersFileNamedByTheOptionOrTheEnvironment) {
    TempDir dir;
    const std::string good = loginsFile(
        dir.path() / "logins", "# the demo's logins\n\nops:Pw:1:dbcreator\r\nreader:S3cret:public\n");
    const std::string bad = loginsFile(dir.path() / "bad", "no colon here\n");
    // As some editors save it: a byte order mark ahead of the first name.
    const std::string marked =
        loginsFile(dir.path() / "marked", "\xEF\xBB\xBFops:Pw:1:dbcreator\nreader:S3cret:public\n");
    const std::string state = (dir.path() / "state").string();
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> environment;
    } cases[] = {
        {{"--state", state, "--logins", good}, {}},
        {{"--state", state, "--logins", marked}, {}},
        {{"--state", state}, {"SQLEMU_LOGINS=" + good}},
        {{"--state", state, "--logins", good}, {"SQLEMU_LOGINS=" + bad}},
    };
    for (const auto& c : cases) {
        Program program(c.arguments, c.environment);
        std::string line = program.readLine();
        ASSERT_THAT(line, StartsWith("listening on 127.0.0.1:"));
        auto runs = [&](const char* user, const char* password, const std::string& sql) {
            LoginOptions options;
            options.port = portOf(line);
            options.user = user;
            options.password = password;
            return TdsClient(options).run(sql).ok;
        };
        EXPECT_TRUE(runs("ops", "Pw:1", "CREATE DATABASE [Made]"));
        EXPECT_FALSE(runs("reader", "S3cret", "DROP DATABASE [Made]")); // public may not
        EXPECT_TRUE(runs("ops", "Pw:1", "DROP DATABASE [Made]"));
        EXPECT_EQ(program.stopWith(SIGTERM), 0);
    }
}

// A logins file others could read, or one with a line it cannot read, stops the start with a usage
// error naming the file (and the line), quoting nothing of it; so does a file root that is not there.
TEST(ProgramTest, ALoginsFileMustBeTheOwnersAloneAndWellFormed) {
    TempDir dir;
    const std::string state = "--state " + (dir.path() / "state").string();
    const std::string missing = (dir.path() / "missing").string();
    const std::string readable = loginsFile(dir.path() / "readable", "a:b\n", 0644);
    const std::string writable = loginsFile(dir.path() / "writable", "a:b\n", 0620);
    const std::string badLine = loginsFile(dir.path() / "bad", "a:b\n# fine\nS3cret-in-a-bad-line\n");
    const std::string twice = loginsFile(dir.path() / "twice", "ana:x\nANA:y\n");
    struct Case {
        std::string arguments;
        std::string environment;
        std::string complaint;
    };
    std::vector<Case> cases = {
        {state + " --logins " + missing, "", "cannot read the logins file " + missing + ": No such file"},
        {state + " --logins " + readable, "",
         "the logins file " + readable + " is open to other users (mode 0644)"},
        {state + " --logins " + writable, "",
         "the logins file " + writable + " is open to other users (mode 0620)"},
        {state + " --logins " + badLine, "",
         "the logins file " + badLine + ", line 3: expected NAME:PASSWORD[:ROLE]"},
        {state, "SQLEMU_LOGINS=" + badLine, "the logins file " + badLine + ", line 3:"},
        {state + " --logins " + twice, "",
         "the logins file " + twice + ", line 2: the login 'ANA' is given on line 1"},
        {state + " --login a:b --file-root " + missing, "", "--file-root: there is no folder " + missing},
    };
    // Root can give a file away: then it belongs to someone else.
    const std::string foreign = loginsFile(dir.path() / "foreign", "a:b\n");
    if (::chown(foreign.c_str(), 65534, 65534) == 0) {
        cases.push_back(
            {state + " --logins " + foreign, "", "the logins file " + foreign + " belongs to user id 65534"});
    }
    for (const auto& c : cases) {
        Output out = runToEnd(c.arguments, c.environment);
        EXPECT_EQ(out.exitCode, 2) << c.arguments;
        EXPECT_THAT(out.text, HasSubstr(c.complaint)) << c.arguments;
        EXPECT_THAT(out.text, Not(HasSubstr("S3cret"))) << c.arguments;
    }
}

// A login anyone may sign in as without a word is worth a warning at the start, which goes on.
TEST(ProgramTest, ALoginWithAnEmptyPasswordIsWarnedAboutAtTheStart) {
    TempDir dir;
    const std::string state = "--state " + (dir.path() / "state").string();
    const std::string file = loginsFile(dir.path() / "logins", "ops:Pw\nsa:\n");
    for (const std::string& logins : {std::string("--login sa:"), "--logins " + file}) {
        Output out = runToEnd(state + " " + logins);
        EXPECT_THAT(out.text, HasSubstr("warning: the login 'sa' has an empty password")) << logins;
        EXPECT_THAT(out.text, HasSubstr("listening on 127.0.0.1:")) << logins;
    }
    Output quiet = runToEnd(state + " --login ops:Pw");
    EXPECT_THAT(quiet.text, Not(HasSubstr("warning")));
}

} // namespace
