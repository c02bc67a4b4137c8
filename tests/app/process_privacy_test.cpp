// The program as a user starts it: a core file of it is never written, and it is no process another
// of the same user's may attach a debugger to, since its memory holds the password; and a file-size
// limit makes a save fail as any failed write instead of killing it (SIGXFSZ is ignored).

#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QThread>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// "Max core file size  <soft>  <hard>  bytes" of /proc/<pid>/limits.
std::pair<std::string, std::string> CoreFileLimits(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(limits, line)) {
        if (line.rfind("Max core file size", 0) != 0)
            continue;
        std::istringstream fields(line.substr(std::string("Max core file size").size()));
        std::string soft, hard;
        fields >> soft >> hard;
        return {soft, hard};
    }
    return {};
}

// Whether the "SigIgn:" mask of /proc/<pid>/status holds the signal.
bool IgnoresSignal(pid_t pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigIgn:", 0) != 0)
            continue;
        const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        return (mask >> (signal - 1)) & 1u;
    }
    return false;
}

TEST(ProcessPrivacy, TheRunningProgramWritesNoCoreFileAndTakesNoDebugger) {
    // A copy of its own, so that its backup.ini is written into this test's folder.
    TempFolder dir;
    const QString program = dir.file("Velkora");
    ASSERT_TRUE(QFile::copy(VELKORA_PROGRAM, program));
    SetMode(program, 0755);
    // The files of a process in /proc belong to its user only while it may be dumped (and a debugger
    // attach), to root otherwise; so the program runs as an ordinary user: the test's own, or
    // "nobody" when the test has root rights.
    const uid_t user = ::geteuid() == 0 ? 65534 : ::geteuid();
    ASSERT_EQ(::chown(QFile::encodeName(dir.path()).constData(), user, static_cast<gid_t>(-1)), 0);

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Core files allowed, as a shell with "ulimit -c unlimited" would leave them.
        const rlimit allowed{RLIM_INFINITY, RLIM_INFINITY};
        ::setrlimit(RLIMIT_CORE, &allowed);
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(user) != 0))
            ::_exit(111);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        const QByteArray path = QFile::encodeName(program);
        ::execl(path.constData(), path.constData(), static_cast<char*>(nullptr));
        ::_exit(112);
    }

    // backup.ini written on the first start: the program's start-up is behind it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!dir.exists("backup.ini") && std::chrono::steady_clock::now() < deadline &&
           ::waitpid(pid, nullptr, WNOHANG) == 0)
        QThread::msleep(20);
    ASSERT_TRUE(dir.exists("backup.ini")) << "the program did not start";

    EXPECT_EQ(CoreFileLimits(pid), (std::pair<std::string, std::string>{"0", "0"}));
    EXPECT_TRUE(IgnoresSignal(pid, SIGXFSZ));
    struct stat st {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(pid) + "/environ").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "the process is dumpable: its files belong to its user";

    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

} // namespace
