// The SQL Server emulator as tests and the program start it: a TDS server on a
// loopback port in front of the statement engine, with faults to inject and a
// log of every batch received.
#pragma once

#include "emulator/Faults.h"
#include "emulator/engine/Engine.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace sqlemu {

struct LoginSpec {
    std::string name;
    std::string password;
    Role role = Role::Sysadmin;
};

// A Windows login DOMAIN\name: signs in with integrated security, never with a password.
struct WindowsLoginSpec {
    std::string name;
    Role role = Role::Sysadmin;
};

struct DatabaseSpec {
    std::string name;
    int sizeMb = 3;
};

struct EmulatorConfig {
    std::string host = "127.0.0.1";
    uint16_t port = 0; // 0: an ephemeral port, see Emulator::port()
    std::filesystem::path stateDir;
    ServerVersion version = ServerVersion::V2005;
    std::vector<LoginSpec> logins;
    std::vector<DatabaseSpec> databases; // created at start when missing
    std::filesystem::path logFile;       // when set, every batch is appended there too
    // The certificate and private key (PEM; both may be one file) that encrypt logins and sessions.
    // None given: 2005 and later make a self-signed one once per process, when first needed; 2000 then
    // does not encrypt at all.
    std::filesystem::path certificateFile;
    std::filesystem::path keyFile;
    // Every session encrypted; a client that will not encrypt is refused (error 17835).
    bool forceEncryption = false;
    // The service keys integrated logins are accepted with; without one, every integrated login
    // is refused as untrusted.
    std::filesystem::path keytab;
    std::vector<WindowsLoginSpec> windowsLogins;
    // When set, every path a statement names (BACKUP, RESTORE, CREATE DATABASE) must lie beneath this
    // folder or the state folder's data folder; else error 5, access denied. Empty: anywhere the
    // emulator's account may write, as on a real server.
    std::filesystem::path fileRoot{};
    // The time a client has from connecting to the end of its login, pre-login, TLS handshake and
    // integrated sign-in included; then the connection is closed.
    std::chrono::milliseconds loginTimeout{std::chrono::seconds(60)};
    // The user connections: the sessions logged in at once (SQL Server takes at most 32,767); a login
    // beyond them is refused with error 17809. Connections still logging in do not count.
    uint32_t userConnections = 256;
    // The model database's data file in megabytes, which every new database's primary file must at
    // least have (1803 otherwise); 0: as the version installs it (2,162,688 bytes for 2012, 8 MB
    // from 2016 on).
    uint32_t modelSizeMb = 0;
};

struct LoggedBatch {
    std::string login;
    std::string text; // UTF-8
};

class Emulator {
public:
    explicit Emulator(EmulatorConfig config);
    ~Emulator(); // stops
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    void start(); // binds and listens; throws std::runtime_error when it cannot
    void stop();  // closes the listener and every connection, joins the threads
    uint16_t port() const;

    // The certificate that clients are shown, in PEM (what a client must trust to verify this
    // server); empty when the server does not encrypt.
    std::string certificatePem();

    std::vector<LoggedBatch> statementLog() const;
    void clearStatementLog();

    void addLogin(LoginSpec login);
    void addWindowsLogin(WindowsLoginSpec login);
    void refuseLogins(bool refuse);
    // Refused logins (by refuseLogins or a wrong password) keep their socket open.
    void keepRefusedLoginsOpen(bool keep);
    // The DONE tokens of every batch containing pattern carry no row count.
    void countNothingOn(std::string pattern);
    void failStatement(StatementFault fault);
    void delayStatement(std::string pattern, std::chrono::milliseconds delay);
    void dropConnectionOn(std::string pattern); // closes the socket mid-statement
    void setProgressDelay(std::chrono::milliseconds perStep);
    void setDatabaseInUse(const std::string& name, bool inUse);
    void setBackupDiskFull(bool full);
    void damagePage(const std::string& database, uint64_t pageNo);
    void clearFaults();

    Engine& engine();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Applies one --fault SPEC of the program (documented by --help); throws
// std::invalid_argument for a spec it cannot read.
void applyFaultSpec(Emulator& emulator, const std::string& spec);

// The --fault syntax, for --help.
extern const char* const kFaultSpecHelp;

} // namespace sqlemu
