#include "emulator/Emulator.h"

#include "emulator/Faults.h"
#include "emulator/wire/Listener.h"

#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace sqlemu {

namespace {

bool sameLoginName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && containsIgnoringCase(a, b);
}

// One line per batch: line breaks and backslashes escaped, so a line is a batch.
std::string escapedForLog(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace

struct Emulator::Impl : ServerBackend {
    explicit Impl(EmulatorConfig c)
        : config(std::move(c)), engine_(EngineConfig{config.stateDir, config.version, config.fileRoot,
                                                     uint64_t{config.modelSizeMb} << 20}),
          encryption_(config.version, config.certificateFile, config.keyFile, config.forceEncryption),
          server(*this, config.version, config.loginTimeout, config.userConnections) {}

    Engine& engine() override { return engine_; }
    FaultPlan& faults() override { return faults_; }
    tls::ServerEncryption& encryption() override { return encryption_; }

    std::optional<Role> authenticate(const std::string& login, const std::string& password) override {
        std::lock_guard lock(mutex);
        for (const auto& l : config.logins) {
            if (sameLoginName(l.name, login) && l.password == password) {
                return l.role;
            }
        }
        return std::nullopt;
    }

    const GssAcceptor* gssAcceptor() override { return acceptor ? &*acceptor : nullptr; }

    std::optional<std::pair<std::string, Role>> windowsLogin(const std::string& account) override {
        std::lock_guard lock(mutex);
        for (const auto& l : config.windowsLogins) {
            if (sameLoginName(l.name, account)) {
                return std::pair(l.name, l.role);
            }
        }
        return std::nullopt;
    }

    void logBatch(const std::string& login, const std::string& text) override {
        std::lock_guard lock(mutex);
        log.push_back(LoggedBatch{login, text});
        if (logFile.is_open()) {
            logFile << login << '\t' << escapedForLog(text) << '\n';
            logFile.flush();
        }
    }

    EmulatorConfig config;
    Engine engine_;
    FaultPlan faults_;
    tls::ServerEncryption encryption_;
    Listener server;
    std::optional<GssAcceptor> acceptor;
    mutable std::mutex mutex;
    std::vector<LoggedBatch> log;
    std::ofstream logFile;
    bool started = false;
};

Emulator::Emulator(EmulatorConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

Emulator::~Emulator() {
    stop();
}

void Emulator::start() {
    if (impl_->started) {
        throw std::runtime_error("the emulator is already running");
    }
    impl_->encryption_.prepare();
    for (const auto& db : impl_->config.databases) {
        impl_->engine_.ensureDatabase(db.name, db.sizeMb);
    }
    if (!impl_->config.logFile.empty() && !impl_->logFile.is_open()) {
        impl_->logFile.open(impl_->config.logFile, std::ios::app);
        if (!impl_->logFile) {
            throw std::runtime_error("cannot open the statement log " + impl_->config.logFile.string());
        }
    }
    if (!impl_->config.keytab.empty()) {
        std::error_code error;
        if (!std::filesystem::is_regular_file(impl_->config.keytab, error)) {
            throw std::runtime_error("cannot read the keytab " + impl_->config.keytab.string());
        }
        // The server's replay cache lives with the rest of its state.
        impl_->acceptor.emplace(impl_->config.keytab, impl_->config.stateDir.empty()
                                                          ? std::filesystem::path()
                                                          : impl_->config.stateDir / "replay.rcache2");
    }
    impl_->server.start(impl_->config.host, impl_->config.port);
    impl_->started = true;
}

void Emulator::stop() {
    impl_->server.stop();
    impl_->started = false;
}

uint16_t Emulator::port() const {
    return impl_->server.port();
}

std::string Emulator::certificatePem() {
    return impl_->encryption_.certificatePem();
}

std::vector<LoggedBatch> Emulator::statementLog() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

void Emulator::clearStatementLog() {
    std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
}

void Emulator::addLogin(LoginSpec login) {
    std::lock_guard lock(impl_->mutex);
    for (auto& l : impl_->config.logins) {
        if (sameLoginName(l.name, login.name)) {
            l = std::move(login);
            return;
        }
    }
    impl_->config.logins.push_back(std::move(login));
}

void Emulator::addWindowsLogin(WindowsLoginSpec login) {
    std::lock_guard lock(impl_->mutex);
    for (auto& l : impl_->config.windowsLogins) {
        if (sameLoginName(l.name, login.name)) {
            l = std::move(login);
            return;
        }
    }
    impl_->config.windowsLogins.push_back(std::move(login));
}

void Emulator::refuseLogins(bool refuse) {
    impl_->faults_.refuseLogins(refuse);
}
void Emulator::failStatement(StatementFault fault) {
    impl_->faults_.failStatement(std::move(fault));
}
void Emulator::delayStatement(std::string pattern, std::chrono::milliseconds delay) {
    impl_->faults_.delayStatement(std::move(pattern), delay);
}
void Emulator::dropConnectionOn(std::string pattern) {
    impl_->faults_.dropConnectionOn(std::move(pattern));
}
void Emulator::setProgressDelay(std::chrono::milliseconds perStep) {
    impl_->engine_.setProgressDelay(perStep);
}
void Emulator::setDatabaseInUse(const std::string& name, bool inUse) {
    impl_->engine_.setDatabaseInUse(name, inUse);
}
void Emulator::keepRefusedLoginsOpen(bool keep) {
    impl_->faults_.keepRefusedLoginsOpen(keep);
}

void Emulator::countNothingOn(std::string pattern) {
    impl_->faults_.countNothingOn(std::move(pattern));
}

void Emulator::setBackupDiskFull(bool full) {
    impl_->engine_.setBackupDiskFull(full);
}

void Emulator::damagePage(const std::string& database, uint64_t pageNo) {
    impl_->engine_.damagePage(database, pageNo);
}

void Emulator::clearFaults() {
    impl_->faults_.clear();
    impl_->engine_.setProgressDelay(std::chrono::milliseconds(0));
    impl_->engine_.setBackupDiskFull(false);
    impl_->engine_.clearDamagedPages();
    for (const auto& name : impl_->engine_.databaseNames()) {
        impl_->engine_.setDatabaseInUse(name, false);
    }
}

Engine& Emulator::engine() {
    return impl_->engine_;
}

} // namespace sqlemu
