#include "emulator/Engine.h"

#include <mutex>

namespace sqlemu {

struct Engine::State {
    EngineConfig config;
    mutable std::mutex mutex;
};

Engine::Engine(EngineConfig config) : state_(std::make_unique<State>()) {
    state_->config = std::move(config);
}

Engine::~Engine() = default;

void Engine::executeBatch(Session&, std::string_view, ReplySink& sink) {
    sink.message(Message{102, 1, 15, "Incorrect syntax near ''.", "", 1});
    sink.done(DoneKind::Done, kDoneError, 0, 0);
}

void Engine::ensureDatabase(const std::string&, int) {}
bool Engine::hasDatabase(const std::string&) const { return false; }
std::vector<std::string> Engine::databaseNames() const { return {"master", "tempdb", "model", "msdb"}; }
ServerVersion Engine::version() const { return state_->config.version; }
void Engine::setDatabaseInUse(const std::string&, bool) {}
void Engine::setBackupDiskFull(bool) {}
void Engine::setProgressDelay(std::chrono::milliseconds) {}
void Engine::endSession(const Session&) {}

bool parseBatchOnly(std::string_view) noexcept { return false; }

}  // namespace sqlemu
