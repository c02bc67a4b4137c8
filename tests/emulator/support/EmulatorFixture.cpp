#include "tests/emulator/support/EmulatorFixture.h"

#include "tests/support/SharedTestCertificate.h"

namespace sqlemu::testing {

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
