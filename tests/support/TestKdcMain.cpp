// velkora-test-kdc: the tests' throw-away Kerberos realm, started by hand
// (scripts/test-kdc.sh) for trying integrated sign-ins with the emulator and tsql.
#include "tests/support/TestKdc.h"

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

namespace {

const char* const kUsage =
    "Usage: velkora-test-kdc [--service HOST:PORT]... [--user NAME]...\n"
    "\n"
    "Starts MIT krb5kdc for the realm VELKORA.TEST on a free loopback port, with its database and\n"
    "configuration in a temporary folder; creates the service principal MSSQLSvc/HOST:PORT of each\n"
    "--service in one keytab and each --user (default: ana and oaspete) in another; gets the first\n"
    "user a ticket in a private credential cache; prints the variables to export, as shell lines;\n"
    "then runs until SIGINT or SIGTERM, and stops the KDC and removes its folder.\n";

} // namespace

int main(int argc, char** argv) {
    std::vector<std::pair<std::string, uint16_t>> services;
    std::vector<std::string> users;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (i + 1 >= argc || (arg != "--service" && arg != "--user")) {
            std::cerr << kUsage;
            return 2;
        }
        const std::string value = argv[++i];
        if (arg == "--user") {
            users.push_back(value);
            continue;
        }
        const size_t colon = value.rfind(':');
        int port = 0;
        try {
            port = colon == std::string::npos ? 0 : std::stoi(value.substr(colon + 1));
        } catch (const std::exception&) {
        }
        if (colon == 0 || port <= 0 || port > 65535) {
            std::cerr << "velkora-test-kdc: --service expects HOST:PORT, not '" << value << "'\n";
            return 2;
        }
        services.emplace_back(value.substr(0, colon), static_cast<uint16_t>(port));
    }
    if (users.empty())
        users = {"ana", "oaspete"};

    // Only sigwait below takes them, so the KDC is always stopped and its folder removed.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    try {
        TestKdc kdc;
        for (const auto& [host, port] : services)
            kdc.addService(host, port);
        for (const auto& user : users)
            kdc.addUser(user);
        kdc.kinit(users.front());
        std::cout << kdc.shellExports() << "# realm " << TestKdc::kRealm
                  << ", its KDC on 127.0.0.1:" << kdc.port()
                  << "\n# the server's keytab (sqlserver-emulator --keytab): " << kdc.keytab().string()
                  << "\n# " << users.front() << "@" << TestKdc::kRealm
                  << " has a ticket; another user's: kinit -k -t " << kdc.userKeytab().string() << " NAME"
                  << "\n# Ctrl-C (SIGINT) or SIGTERM stops the KDC and removes " << kdc.folder().string()
                  << std::endl;
        int received = 0;
        sigwait(&signals, &received);
    } catch (const std::exception& e) {
        std::cerr << "velkora-test-kdc: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
