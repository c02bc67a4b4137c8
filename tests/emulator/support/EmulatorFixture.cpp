#include "tests/emulator/support/EmulatorFixture.h"

#include "tests/support/SharedTestCertificate.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace sqlemu::testing {

TempDir::TempDir() {
    const char* artefacts = std::getenv("VELKORA_TEST_ARTEFACTS");
    std::filesystem::path base =
        artefacts && *artefacts ? std::filesystem::path(artefacts) : std::filesystem::temp_directory_path();
    std::filesystem::create_directories(base);
    std::string pattern = (base / "emulator-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        throw std::runtime_error("cannot create a temporary folder under " + base.string());
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

RunningEmulator::RunningEmulator(ServerVersion version, const std::function<void(EmulatorConfig&)>& adjust) {
    EmulatorConfig config;
    config.stateDir = state_.path();
    config.version = version;
    config.logins.push_back(LoginSpec{kTestLogin, kTestPassword, Role::Sysadmin});
    if (adjust) {
        adjust(config);
    }
    UseSharedTestCertificate(config);
    emulator_ = std::make_unique<Emulator>(config);
    emulator_->start();
}

RunningEmulator::~RunningEmulator() {
    emulator_->stop();
}

LoginOptions RunningEmulator::login() const {
    LoginOptions o;
    o.port = emulator_->port();
    o.user = kTestLogin;
    o.password = kTestPassword;
    return o;
}

} // namespace sqlemu::testing
