#pragma once

// A throw-away Kerberos realm for the tests and for trying integrated sign-ins by
// hand: Debian's MIT krb5kdc on a free loopback port, with its database,
// krb5.conf and kdc.conf in a temporary folder, and the variables that point
// Kerberos there (KRB5_CONFIG, KRB5_KDC_PROFILE, KRB5CCNAME, KRB5RCACHEDIR) set
// in this process, and so in every program it starts, for as long as it runs.
// Nothing is written outside the folder.
//
//   TestKdc& kdc = TestKdc::shared();       // one per test program, started on first use
//   kdc.addService("127.0.0.1", port);      // MSSQLSvc/127.0.0.1:<port> into kdc.keytab()
//   kdc.addUser("ana");                     // ana@VELKORA.TEST
//   kdc.kinit("ana");                       // her ticket in the private credential cache
//   kdc.kdestroy();                         // and none any more
//
// Every step throws std::runtime_error with what the program concerned printed.

#include "tests/support/TempDir.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

class TestKdc {
public:
    static constexpr const char* kRealm = "VELKORA.TEST";
    // The realm's first label: the Windows domain of its principals.
    static constexpr const char* kDomain = "VELKORA";

    TestKdc();
    ~TestKdc(); // stops the KDC, removes the folder, puts the variables back
    TestKdc(const TestKdc&) = delete;
    TestKdc& operator=(const TestKdc&) = delete;

    // Started on first use, stopped when the program ends.
    static TestKdc& shared();

    const std::filesystem::path& folder() const { return folder_.path(); }
    uint16_t port() const { return port_; }
    // The service keys, for the server's --keytab. It exists from the start, holding
    // MSSQLSvc/localhost:1433 (the default instance as Data Source localhost names it).
    std::filesystem::path keytab() const { return folder() / "service.keytab"; }
    // The users' keys, for kinit -k -t.
    std::filesystem::path userKeytab() const { return folder() / "users.keytab"; }
    std::filesystem::path credentialCache() const { return folder() / "ccache"; }

    // The service principal FreeTDS asks for when it signs in to host:port. Each
    // principal is created once; adding it again changes nothing.
    void addService(const std::string& host, uint16_t port);
    void addUser(const std::string& name);
    // A ticket for the user in the private cache, in place of what it held; a
    // lifetime as kinit's -l takes it ("2s", "1h").
    void kinit(const std::string& user, const std::string& lifetime = {});
    void kdestroy();

    // The Kerberos variables as shell lines, "export NAME='value'" each.
    std::string shellExports() const;

private:
    void writeConfiguration() const;
    bool startKdc(); // false when the port turned out taken
    void stopKdc();
    void restoreVariables();
    // Runs a program to its end with stdin from input; throws unless it exits with 0.
    std::string run(const std::vector<std::string>& argv, const std::string& input = {}) const;
    void admin(const std::string& command) const;
    // Creates the principal once, its keys in keytab.
    void addPrincipal(const std::string& principal, const std::filesystem::path& keytab);

    TempDir folder_; // removed once the KDC has stopped
    uint16_t port_ = 0;
    pid_t kdc_ = -1;
    std::map<std::string, std::optional<std::string>> previous_;
    std::set<std::string> principals_;
};
