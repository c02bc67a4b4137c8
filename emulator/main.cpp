// sqlserver-emulator: the SQL Server emulator as a program, for the demo and
// for trying things by hand.
#include "emulator/Emulator.h"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const char* const kUsage =
    "Usage: sqlserver-emulator --state DIR --login NAME:PASSWORD[:ROLE] [options]\n"
    "       sqlserver-emulator --state DIR --keytab FILE --windows-login DOMAIN\\NAME[:ROLE] [options]\n"
    "\n"
    "A SQL Server 2000/2005 emulator for clients of TDS 7.0 to 7.4: it answers in the client's\n"
    "version, at most 7.1 as 2000 and 7.2 as 2005 or 2012. Once it listens it prints\n"
    "'listening on HOST:PORT' and runs until SIGINT or SIGTERM.\n"
    "\n"
    "Encryption follows the client's PRELOGIN offer, as SQL Server's does: the login packet alone\n"
    "inside TLS, or the whole session when the client asks for it or the server forces it. 2000 and\n"
    "2005 speak TLS 1.0 only, as on the Windows of their day; 2012 speaks TLS 1.2.\n"
    "\n"
    "  --listen HOST:PORT     address to bind (default 127.0.0.1:0; port 0 picks a free one)\n"
    "  --state DIR            folder of the server's catalogue and database files (required)\n"
    "  --version V            2000, 2005 (default) or 2012\n"
    "  --login NAME:PASSWORD[:ROLE]\n"
    "                         a SQL login (repeatable; at least one of it or --windows-login).\n"
    "                         ROLE is sysadmin (default), dbcreator or public. The password may\n"
    "                         hold ':' when a ROLE follows.\n"
    "  --windows-login DOMAIN\\NAME[:ROLE]\n"
    "                         a Windows login (repeatable), signing in with integrated security\n"
    "                         only: the Kerberos principal NAME@REALM whose realm's first label\n"
    "                         is DOMAIN (letter case ignored). ROLE as for --login\n"
    "  --keytab FILE          the service keys that integrated logins are accepted with (a Kerberos\n"
    "                         keytab holding MSSQLSvc/HOST:PORT); without it every integrated login\n"
    "                         is refused as untrusted (18452). A refused security token is logged\n"
    "                         on standard error as error 17806\n"
    "  --database NAME[:SIZE_MB]\n"
    "                         a database created at start when missing (repeatable; default 3 MB)\n"
    "  --fault SPEC           inject a fault (repeatable), see below\n"
    "  --log FILE             append every batch received to FILE, one line each:\n"
    "                         LOGIN<TAB>TEXT with line breaks written as \\n and \\r\n"
    "  --cert FILE            the server's certificate (PEM) for encrypted logins and sessions\n"
    "  --key FILE             its private key (PEM, no passphrase; may be the same file as --cert).\n"
    "                         Without them 2005 and 2012 make a self-signed certificate at the first\n"
    "                         encrypted login, kept in memory only; 2000 then offers no encryption.\n"
    "  --force-encryption     encrypt every session; a client that will not is refused (error 17835)\n"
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

sqlemu::LoginSpec parseLogin(const std::string& s) {
    size_t colon = s.find(':');
    if (colon == std::string::npos || colon == 0) {
        throw UsageError("--login expects NAME:PASSWORD[:ROLE]");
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
                config.stateDir = value;
                haveState = true;
            } else if (arg == "--version") {
                if (value == "2000") {
                    config.version = sqlemu::ServerVersion::V2000;
                } else if (value == "2005") {
                    config.version = sqlemu::ServerVersion::V2005;
                } else if (value == "2012") {
                    config.version = sqlemu::ServerVersion::V2012;
                } else {
                    throw UsageError("--version must be 2000, 2005 or 2012");
                }
            } else if (arg == "--login") {
                config.logins.push_back(parseLogin(value));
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
        if (config.logins.empty() && config.windowsLogins.empty()) {
            throw UsageError(
                "at least one --login NAME:PASSWORD or --windows-login DOMAIN\\NAME is required");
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
