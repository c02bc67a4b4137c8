#include "tests/support/TestKdc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace {

constexpr const char* kKdcProgram = "/usr/sbin/krb5kdc";
constexpr const char* kDatabaseProgram = "/usr/sbin/kdb5_util";
constexpr const char* kAdminProgram = "/usr/sbin/kadmin.local";
constexpr const char* kKinitProgram = "/usr/bin/kinit";

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// krb5kdc binds its sockets to share their port (SO_REUSEPORT), so its own bind never fails
// where another test's KDC already listens: only a bind of ours that does not share can tell.
bool portFree(uint16_t port) {
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        sockaddr_in address = loopback(port);
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (!bound)
            return false;
    }
    return true;
}

bool accepting(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address = loopback(port);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// How many sockets listen on 127.0.0.1:port over TCP, as /proc/net/tcp lists them.
int tcpListeners(uint16_t port) {
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the heading
    int count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == wanted && state == "0A")
            ++count;
    }
    return count;
}

std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

} // namespace

TestKdc::TestKdc() {
    try {
        const std::pair<const char*, std::string> variables[] = {
            {"KRB5_CONFIG", (folder() / "krb5.conf").string()},
            {"KRB5_KDC_PROFILE", (folder() / "kdc.conf").string()},
            {"KRB5CCNAME", "FILE:" + credentialCache().string()},
            {"KRB5RCACHEDIR", folder().string()},
        };
        for (const auto& [name, value] : variables) {
            const char* old = std::getenv(name);
            previous_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
            ::setenv(name, value.c_str(), 1);
        }

        std::mt19937 generator(std::random_device{}());
        // Below the ephemeral range, where the emulators and their clients take their ports.
        std::uniform_int_distribution<int> ports(20000, 31999);
        bool created = false;
        for (int attempt = 0;; ++attempt) {
            if (attempt == 50)
                throw std::runtime_error("no free loopback port for the KDC");
            port_ = static_cast<uint16_t>(ports(generator));
            if (!portFree(port_))
                continue;
            writeConfiguration();
            if (!created) {
                // The master key is kept in the stash file; nothing ever asks for it again.
                std::string key = std::to_string(generator()) + std::to_string(generator());
                run({kDatabaseProgram, "-r", kRealm, "create", "-s"}, key + "\n" + key + "\n");
                created = true;
            }
            if (startKdc())
                break;
        }
        // The default instance as FreeTDS names it for Data Source localhost; it also makes the
        // keytab, which a server may be given before its own port is known.
        addService("localhost", 1433);
    } catch (...) {
        stopKdc();
        restoreVariables();
        throw;
    }
}

TestKdc::~TestKdc() {
    stopKdc();
    restoreVariables();
}

void TestKdc::restoreVariables() {
    for (const auto& [name, value] : previous_) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
}

TestKdc& TestKdc::shared() {
    static TestKdc kdc;
    return kdc;
}

void TestKdc::writeConfiguration() const {
    const std::string f = folder().string();
    const std::string address = "127.0.0.1:" + std::to_string(port_);
    // No DNS, no reverse lookups, no keytab or client keytab of the machine's.
    writeFile(folder() / "krb5.conf", std::string("[libdefaults]\n") + "\tdefault_realm = " + kRealm + "\n" +
                                          "\tdns_lookup_kdc = false\n"
                                          "\tdns_lookup_realm = false\n"
                                          "\trdns = false\n"
                                          "\tdns_canonicalize_hostname = false\n"
                                          "\tdefault_keytab_name = FILE:" +
                                          f + "/service.keytab\n" +
                                          "\tdefault_client_keytab_name = FILE:" + f + "/no-client.keytab\n" +
                                          "[realms]\n\t" + kRealm + " = {\n\t\tkdc = " + address + "\n\t}\n");
    writeFile(folder() / "kdc.conf",
              "[kdcdefaults]\n\tkdc_listen = " + address + "\n\tkdc_tcp_listen = " + address +
                  "\n[realms]\n\t" + kRealm + " = {\n\t\tdatabase_name = " + f +
                  "/principal\n\t\tkey_stash_file = " + f + "/stash\n\t\tacl_file = " + f +
                  "/kadm5.acl\n\t\tmax_life = 10h\n\t}\n[logging]\n\tkdc = FILE:" + f +
                  "/kdc.log\n\tdefault = FILE:" + f + "/kdc.log\n");
}

bool TestKdc::startKdc() {
    const std::string output = (folder() / "krb5kdc.out").string();
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error(std::string("cannot start krb5kdc: ") + std::strerror(errno));
    if (pid == 0) {
        // Ends with this process, however it ends; takes the signals this one may block.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(1);
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int in = ::open("/dev/null", O_RDONLY);
        if (out < 0 || in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0)
            ::_exit(127);
        char* const argv[] = {const_cast<char*>("krb5kdc"), const_cast<char*>("-n"), nullptr};
        ::execve(kKdcProgram, argv, environ);
        ::_exit(127);
    }
    kdc_ = pid;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!accepting(port_)) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            kdc_ = -1;
            const std::string said = readFile(output) + readFile(folder() / "kdc.log");
            if (said.find("Address already in use") != std::string::npos)
                return false;
            throw std::runtime_error("krb5kdc ended at its start: " + said);
        }
        if (std::chrono::steady_clock::now() > deadline) {
            stopKdc();
            throw std::runtime_error("krb5kdc did not start listening on port " + std::to_string(port_));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Another test's KDC may have come up on the same port between the check and the start.
    if (tcpListeners(port_) > 1) {
        stopKdc();
        return false;
    }
    return true;
}

void TestKdc::stopKdc() {
    if (kdc_ <= 0)
        return;
    ::kill(kdc_, SIGTERM);
    int status = 0;
    while (::waitpid(kdc_, &status, 0) < 0 && errno == EINTR) {
    }
    kdc_ = -1;
}

std::string TestKdc::run(const std::vector<std::string>& argv, const std::string& input) const {
    const std::filesystem::path in = folder() / "step.in", out = folder() / "step.out",
                                err = folder() / "step.err";
    writeFile(in, input);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0].c_str(), &files, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    std::filesystem::remove(in);
    if (spawned != 0)
        throw std::runtime_error("cannot run " + argv[0] + ": " + std::strerror(spawned));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const std::string said = readFile(out), complained = readFile(err);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(argv[0] + " failed: " + said + complained);
    return said + complained;
}

// kadmin.local exits with 0 whatever its commands did; it tells of a failure on its standard error.
void TestKdc::admin(const std::string& command) const {
    run({kAdminProgram, "-q", command});
    const std::string complained = readFile(folder() / "step.err");
    if (!complained.empty())
        throw std::runtime_error("kadmin.local " + command + ": " + complained);
}

void TestKdc::addPrincipal(const std::string& principal, const std::filesystem::path& keys) {
    if (principals_.count(principal) != 0)
        return;
    admin("addprinc -randkey -clearpolicy " + principal);
    admin("ktadd -k " + keys.string() + " " + principal);
    principals_.insert(principal);
}

void TestKdc::addService(const std::string& host, uint16_t port) {
    addPrincipal("MSSQLSvc/" + host + ":" + std::to_string(port), keytab());
}

void TestKdc::addUser(const std::string& name) {
    addPrincipal(name, userKeytab());
}

void TestKdc::kinit(const std::string& user, const std::string& lifetime) {
    std::vector<std::string> argv = {kKinitProgram, "-k", "-t", userKeytab().string()};
    if (!lifetime.empty())
        argv.insert(argv.end(), {"-l", lifetime});
    argv.push_back(user);
    run(argv);
}

void TestKdc::kdestroy() {
    std::error_code ignored;
    std::filesystem::remove(credentialCache(), ignored);
}

std::string TestKdc::shellExports() const {
    std::string lines;
    for (const auto& [name, value] : previous_) {
        const char* now = std::getenv(name.c_str());
        lines += "export " + name + "=" + shellQuoted(now != nullptr ? now : "") + "\n";
    }
    return lines;
}
