// An in-process emulator for tests: a fresh state folder, a known sysadmin
// login, an ephemeral loopback port; stopped and removed at the end.
#pragma once

#include "emulator/Emulator.h"
#include "tests/emulator/support/TdsClient.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

namespace sqlemu::testing {

inline constexpr const char* kTestLogin = "velkora";
inline constexpr const char* kTestPassword = "Emul@tor-Test-1";

// A started emulator on its own state folder; adjust changes the configuration first.
class RunningEmulator {
public:
    explicit RunningEmulator(ServerVersion version = ServerVersion::V2005,
                             const std::function<void(EmulatorConfig&)>& adjust = {});
    ~RunningEmulator();

    Emulator& emulator() { return *emulator_; }
    uint16_t port() const { return emulator_->port(); }
    const std::filesystem::path& stateDir() const { return state_.path(); }
    // A folder for the test's own files (backups, data files), removed at the end.
    const std::filesystem::path& workDir() const { return work_.path(); }

    // Options for the known login on this emulator.
    LoginOptions login() const;
    std::unique_ptr<TdsClient> connect() const { return std::make_unique<TdsClient>(login()); }

private:
    TempDir state_;
    TempDir work_;
    std::unique_ptr<Emulator> emulator_;
};

// GoogleTest fixture around RunningEmulator (SQL Server 2005 by default).
class EmulatorTest : public ::testing::Test {
protected:
    virtual ServerVersion version() const { return ServerVersion::V2005; }
    virtual void adjust(EmulatorConfig&) {}
    void SetUp() override {
        server = std::make_unique<RunningEmulator>(version(), [this](EmulatorConfig& c) { adjust(c); });
    }
    void TearDown() override { server.reset(); }

    std::unique_ptr<RunningEmulator> server;
};

} // namespace sqlemu::testing
