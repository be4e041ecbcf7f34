#pragma once
// Drives the program's command table over an engine fixture the way the shell does: a name, a JSON
// argument object, and the one answer the call gets, waited for when the command runs as a task.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "commands/command_table.hpp"
#include "commands/dispatcher.hpp"
#include "engine/task_runner.hpp"
#include "model/text.hpp"
#include "support/engine_fixture.hpp"
#include "support/patience.hpp"

namespace kestrin::test {

class CommandFixture : public EngineFixture {
 protected:
  ~CommandFixture() override {
    tasks.wait_idle(kPatience);
    set_ui_english(false);
  }

  EngineState& start(AppConfig config = {}, std::optional<AppPaths> paths = std::nullopt) {
    EngineState& s = EngineFixture::start(std::move(config), std::move(paths));
    dispatcher =
        std::make_unique<Dispatcher>(make_command_table(), CommandServices{&s, &desktop, &sink, &tasks});
    return s;
  }

  // Ends the engine once its tasks are done. A fixture with a fake server calls it from its destructor: the
  // engine's client keeps connections to the server open, and a server that goes first waits for them to
  // time out.
  void stop_engine() {
    tasks.wait_idle(kPatience);
    state.reset();
  }

  // Sends the call and gives its answer's future; a task command answers on its own thread.
  std::future<CommandResult> send(const std::string& command,
                                  nlohmann::json args = nlohmann::json::object()) {
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto future = promise->get_future();
    dispatcher->dispatch(command, std::move(args),
                         Responder([promise](CommandResult r) { promise->set_value(std::move(r)); }));
    return future;
  }

  CommandResult call(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
    auto future = send(command, std::move(args));
    if (future.wait_for(kPatience) != std::future_status::ready)
      return fail(std::string("no answer"));
    return future.get();
  }

  // The answer as JSON; a failure fails the test.
  nlohmann::json answer(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
    CommandResult r = call(command, std::move(args));
    EXPECT_TRUE(r.ok()) << command << ": " << (r.ok() ? "" : r.error());
    return r.ok() ? nlohmann::json::parse(r.value()) : nlohmann::json();
  }

  Settings settings() const { return state->settings_snapshot(); }

  TaskRunner tasks;
  std::unique_ptr<Dispatcher> dispatcher;
};

}  // namespace kestrin::test
