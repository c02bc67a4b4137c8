// sqlserver-emulator: the SQL Server emulator as a program, for the demo and
// for trying things by hand.
#include "emulator/Emulator.h"
#include "emulator/Faults.h"
#include "emulator/engine/Files.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const char* const kUsage =
    "Usage: sqlserver-emulator --state DIR --logins FILE [options]\n"
    "       sqlserver-emulator --state DIR --login NAME:PASSWORD[:ROLE] [options]\n"
    "       sqlserver-emulator --state DIR --keytab FILE --windows-login DOMAIN\\NAME[:ROLE] [options]\n"
    "\n"
    "A SQL Server 2000 to 2022 emulator for clients of TDS 7.0 to 7.4: it answers in the client's\n"
    "version, at most 7.1 as 2000, 7.2 as 2005 and 7.4 as 2012 and later. Once it listens it\n"
    "prints 'listening on HOST:PORT' and runs until SIGINT or SIGTERM.\n"
    "\n"
    "Encryption follows the client's PRELOGIN offer, as SQL Server's does: the login packet alone\n"
    "inside TLS, or the whole session when the client asks for it or the server forces it. 2000 and\n"
    "2005 speak TLS 1.0 only, as on the Windows of their day; 2012 and later speak TLS 1.2.\n"
    "\n"
    "  --listen HOST:PORT     address to bind (default 127.0.0.1:0; port 0 picks a free one)\n"
    "  --state DIR            folder of the server's catalogue and database files (required)\n"
    "  --version V            2000, 2005 (default), 2012, 2016 or 2022\n"
    "  --model-size MB        the size of the model database's data file, which the primary file of\n"
    "                         every new database must at least have (error 1803 otherwise); default\n"
    "                         the version's own: 1 MB or less before 2012, 2.06 MB as 2012, 8 MB from\n"
    "                         2016 on\n"
    "  --login NAME:PASSWORD[:ROLE]\n"
    "                         a SQL login (repeatable; at least one login of some kind is needed).\n"
    "                         ROLE is sysadmin (default), dbcreator or public. The password may\n"
    "                         hold ':' when a ROLE follows. Every user of this machine can read it\n"
    "                         with ps: prefer --logins\n"
    "  --logins FILE          the SQL logins in FILE, one NAME:PASSWORD[:ROLE] a line as for --login\n"
    "                         (empty lines, lines starting with # and a UTF-8 byte order mark\n"
    "                         aside). A login with an empty password is warned about on standard\n"
    "                         error. FILE must belong to the user running the emulator and be\n"
    "                         nobody else's to read or write (chmod 600). Repeatable; without it,\n"
    "                         the file SQLEMU_LOGINS names\n"
    "  --windows-login DOMAIN\\NAME[:ROLE]\n"
    "                         a Windows login (repeatable), signing in with integrated security\n"
    "                         only: the Kerberos principal NAME@REALM whose realm's first label\n"
    "                         is DOMAIN (letter case ignored). ROLE as for --login\n"
    "  --keytab FILE          the service keys that integrated logins are accepted with (a Kerberos\n"
    "                         keytab holding MSSQLSvc/HOST:PORT); without it every integrated login\n"
    "                         is refused as untrusted (18452). A refused security token is logged\n"
    "                         on standard error as error 17806\n"
    "  --user-connections N   the sessions logged in at once, 1 to 32767 (default 256); a login\n"
    "                         beyond them is refused with error 17809. Connections still logging\n"
    "                         in do not count\n"
    "  --database NAME[:SIZE_MB]\n"
    "                         a database created at start when missing (repeatable; default 3 MB)\n"
    "  --fault SPEC           inject a fault (repeatable), see below\n"
    "  --log FILE             append every batch received to FILE, one line each:\n"
    "                         LOGIN<TAB>TEXT with line breaks written as \\n and \\r\n"
    "  --cert FILE            the server's certificate (PEM) for encrypted logins and sessions\n"
    "  --key FILE             its private key (PEM, no passphrase; may be the same file as --cert).\n"
    "                         Without them 2005 and later make a self-signed certificate at the first\n"
    "                         encrypted login, kept in memory only; 2000 then offers no encryption.\n"
    "  --force-encryption     encrypt every session; a client that will not is refused (error 17835)\n"
    "  --file-root DIR        the files that statements name (BACKUP and RESTORE devices, CREATE\n"
    "                         DATABASE and RESTORE ... MOVE files) must lie beneath DIR, with every\n"
    "                         link and .. on the way resolved; any other path gets operating system\n"
    "                         error 5 (Access is denied.). The state folder's data folder is allowed\n"
    "                         too. Without it, any path the emulator's user may write, as on a real\n"
    "                         server\n"
    "  --help                 show this text\n"
    "\n";

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

sqlemu::Role parseRole(const std::string& s) {
    if (s == "sysadmin") {
        return sqlemu::Role::Sysadmin;
    }
    if (s == "dbcreator") {
        return sqlemu::Role::Dbcreator;
    }
    if (s == "public") {
        return sqlemu::Role::Public;
    }
    throw UsageError("unknown role '" + s + "' (sysadmin, dbcreator or public)");
}

// NAME:PASSWORD[:ROLE]; nothing when there is no name.
std::optional<sqlemu::LoginSpec> loginFrom(const std::string& s) {
    size_t colon = s.find(':');
    if (colon == std::string::npos || colon == 0) {
        return std::nullopt;
    }
    sqlemu::LoginSpec login;
    login.name = s.substr(0, colon);
    login.password = s.substr(colon + 1);
    size_t last = login.password.rfind(':');
    if (last != std::string::npos) {
        std::string role = login.password.substr(last + 1);
        if (role == "sysadmin" || role == "dbcreator" || role == "public") {
            login.role = parseRole(role);
            login.password.resize(last);
        }
    }
    return login;
}

sqlemu::LoginSpec parseLogin(const std::string& s) {
    auto login = loginFrom(s);
    if (!login) {
        throw UsageError("--login expects NAME:PASSWORD[:ROLE]");
    }
    return *login;
}

bool sameLoginName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && sqlemu::containsIgnoringCase(a, b);
}

// The logins of a --logins file. It holds passwords, so it must be the running user's alone, as a
// server's own store of them would be; a line it cannot read stops the start, and no message quotes
// a line, which may hold a password.
std::vector<sqlemu::LoginSpec> readLoginsFile(const std::string& file) {
    constexpr off_t kMaxBytes = 1 << 20;
    const std::string what = "the logins file " + file;
    // Not blocking: a pipe in its place must not hold the start.
    sqlemu::FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        throw UsageError("cannot read " + what + ": " + std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        throw UsageError(what + " is not a regular file");
    }
    if (st.st_uid != ::geteuid()) {
        throw UsageError(what + " belongs to user id " + std::to_string(st.st_uid) +
                         ", not to the user running the emulator (" + std::to_string(::geteuid()) + ")");
    }
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        throw UsageError(what + " is open to other users (mode " + mode +
                         "); make it its owner's alone: chmod 600 " + file);
    }
    if (st.st_size > kMaxBytes) {
        throw UsageError(what + " is larger than 1 MB");
    }
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd.get(), buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 || static_cast<off_t>(text.size()) + n > kMaxBytes) {
            throw UsageError("cannot read " + what);
        }
        text.append(buffer, static_cast<size_t>(n));
    }

    std::vector<sqlemu::LoginSpec> logins;
    std::vector<int> lines; // where each login was given
    // Some editors begin a UTF-8 file with a byte order mark: it is no part of the first name.
    size_t start = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    for (int number = 1; start < text.size(); ++number) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.find_first_not_of(" \t") == std::string::npos || line[0] == '#') {
            continue;
        }
        const std::string where = what + ", line " + std::to_string(number) + ": ";
        auto login = loginFrom(line);
        if (!login) {
            throw UsageError(where + "expected NAME:PASSWORD[:ROLE]");
        }
        for (size_t i = 0; i < logins.size(); ++i) {
            if (sameLoginName(logins[i].name, login->name)) {
                throw UsageError(where + "the login '" + login->name + "' is given on line " +
                                 std::to_string(lines[i]) + " already");
            }
        }
        logins.push_back(*login);
        lines.push_back(number);
    }
    return logins;
}

sqlemu::WindowsLoginSpec parseWindowsLogin(const std::string& s) {
    sqlemu::WindowsLoginSpec login;
    login.name = s;
    size_t colon = s.rfind(':');
    if (colon != std::string::npos) {
        login.name = s.substr(0, colon);
        login.role = parseRole(s.substr(colon + 1));
    }
    size_t slash = login.name.find('\\');
    if (slash == std::string::npos || slash == 0 || slash + 1 == login.name.size()) {
        throw UsageError("--windows-login expects DOMAIN\\NAME[:ROLE]");
    }
    return login;
}

int parseNumber(const std::string& s, const char* what, int min, int max) {
    size_t used = 0;
    int v = 0;
    try {
        v = std::stoi(s, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != s.size() || s.empty() || v < min || v > max) {
        throw UsageError(std::string(what) + " must be a number from " + std::to_string(min) + " to " +
                         std::to_string(max) + ", not '" + s + "'");
    }
    return v;
}

} // namespace

int main(int argc, char** argv) {
    sqlemu::EmulatorConfig config;
    std::vector<std::string> faults;
    std::vector<std::string> loginFiles;
    bool haveState = false;
    try {
        for (int i = 1; i < argc; ++i) {
            std::string arg = argv[i];
            if (arg == "--help" || arg == "-h") {
                std::cout << kUsage << sqlemu::kFaultSpecHelp;
                return 0;
            }
            if (arg == "--force-encryption") {
                config.forceEncryption = true;
                continue;
            }
            if (i + 1 >= argc) {
                throw UsageError(arg.rfind("--", 0) == 0 ? arg + " needs a value"
                                                         : "unknown argument '" + arg + "'");
            }
            std::string value = argv[++i];
            if (arg == "--listen") {
                size_t colon = value.rfind(':');
                if (colon == std::string::npos || colon == 0) {
                    throw UsageError("--listen expects HOST:PORT");
                }
                config.host = value.substr(0, colon);
                if (config.host.size() > 2 && config.host.front() == '[' && config.host.back() == ']') {
                    config.host = config.host.substr(1, config.host.size() - 2);
                }
                config.port =
                    static_cast<uint16_t>(parseNumber(value.substr(colon + 1), "the port", 0, 65535));
            } else if (arg == "--state") {
                // The catalogue keeps the paths of the files it creates there: whole ones.
                config.stateDir = std::filesystem::absolute(value);
                haveState = true;
            } else if (arg == "--version") {
                const auto version = sqlemu::serverVersionNamed(value);
                if (!version) {
                    throw UsageError("--version must be 2000, 2005, 2012, 2016 or 2022");
                }
                config.version = *version;
            } else if (arg == "--model-size") {
                config.modelSizeMb = static_cast<uint32_t>(parseNumber(value, "the model size", 1, 10240));
            } else if (arg == "--user-connections") {
                config.userConnections =
                    static_cast<uint32_t>(parseNumber(value, "the user connections", 1, 32767));
            } else if (arg == "--login") {
                config.logins.push_back(parseLogin(value));
            } else if (arg == "--logins") {
                loginFiles.push_back(value);
            } else if (arg == "--file-root") {
                std::error_code error;
                if (!std::filesystem::is_directory(value, error)) {
                    throw UsageError("--file-root: there is no folder " + value);
                }
                config.fileRoot = value;
            } else if (arg == "--windows-login") {
                config.windowsLogins.push_back(parseWindowsLogin(value));
            } else if (arg == "--keytab") {
                config.keytab = value;
            } else if (arg == "--database") {
                sqlemu::DatabaseSpec db;
                size_t colon = value.rfind(':');
                db.name = value.substr(0, colon);
                if (colon != std::string::npos) {
                    db.sizeMb = parseNumber(value.substr(colon + 1), "the database size", 1, 10240);
                }
                if (db.name.empty()) {
                    throw UsageError("--database expects NAME[:SIZE_MB]");
                }
                config.databases.push_back(db);
            } else if (arg == "--fault") {
                faults.push_back(value);
            } else if (arg == "--log") {
                config.logFile = value;
            } else if (arg == "--cert") {
                config.certificateFile = value;
            } else if (arg == "--key") {
                config.keyFile = value;
            } else {
                throw UsageError("unknown option '" + arg + "'");
            }
        }
        if (!haveState) {
            throw UsageError("--state DIR is required");
        }
        if (const char* fromEnvironment = std::getenv("SQLEMU_LOGINS");
            loginFiles.empty() && fromEnvironment && *fromEnvironment) {
            loginFiles.push_back(fromEnvironment);
        }
        for (const auto& file : loginFiles) {
            for (auto& login : readLoginsFile(file)) {
                config.logins.push_back(std::move(login));
            }
        }
        if (config.logins.empty() && config.windowsLogins.empty()) {
            throw UsageError("at least one --login NAME:PASSWORD, --logins FILE or --windows-login "
                             "DOMAIN\\NAME is required");
        }
        for (const auto& login : config.logins) {
            if (login.password.empty()) {
                std::cerr << "sqlserver-emulator: warning: the login '" << login.name
                          << "' has an empty password: anyone who can connect may sign in as it\n";
            }
        }
        if (config.certificateFile.empty() != config.keyFile.empty()) {
            throw UsageError("--cert and --key go together");
        }
    } catch (const UsageError& e) {
        std::cerr << "sqlserver-emulator: " << e.what() << "\n(see --help)\n";
        return 2;
    }

    // Every thread inherits the blocked signals; only sigwait below takes them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    try {
        sqlemu::Emulator emulator(config);
        for (const auto& spec : faults) {
            sqlemu::applyFaultSpec(emulator, spec);
        }
        emulator.start();
        std::cout << "listening on " << config.host << ":" << emulator.port() << std::endl;
        int received = 0;
        sigwait(&signals, &received);
        emulator.stop();
    } catch (const std::invalid_argument& e) {
        std::cerr << "sqlserver-emulator: " << e.what() << "\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "sqlserver-emulator: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
