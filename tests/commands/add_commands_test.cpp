/*
 * Sends add_repos calls with JSON arguments through a dispatcher and compares the answers, with a
 * fake server giving the ref list of octo/tool for github.com. Each call gets its own task runner
 * and dispatcher but shares the engine state, so the second call meets the repository the first
 * one added. That makes the order of the calls in the test part of what it checks.
 */
#include "commands/add_commands.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>

#include "commands/command_table.hpp"
#include "engine/task_runner.hpp"
#include "support/engine_fixture.hpp"
#include "support/fake_server.hpp"
#include "support/patience.hpp"

namespace kestrin {
namespace {

using namespace std::chrono_literals;

std::string advertisement() {
  auto pkt = [](std::string_view payload) {
    char len[5];
    // The length counts its own four digits: the 26 characters of the service line give 30,
    // written as 001e.
    std::snprintf(len, sizeof len, "%04zx", payload.size() + 4);
    return std::string(len) + std::string(payload);
  };
  return pkt("# service=git-upload-pack\n") + "0000" + pkt(std::string(40, 'a') + " refs/heads/main\n") +
         "0000";
}

class AddCommandsTest : public test::EngineFixture {
 protected:
  // The engine has to go before server and network, which are destroyed only after this body has
  // run.
  ~AddCommandsTest() override { state.reset(); }

  CommandResult call(const std::string& args) {
    TaskRunner runner;
    const Dispatcher d(make_command_table({.get_snapshot = [](CommandContext&) { return null_answer(); }}),
                       CommandServices{state.get(), &desktop, &sink, &runner});
    std::mutex mu;
    std::vector<CommandResult> results;
    d.dispatch("add_repos", nlohmann::json::parse(args), Responder([&](CommandResult r) {
                 std::lock_guard lock(mu);
                 results.push_back(std::move(r));
               }));
    // The responder refers to mu and results on this stack frame, so no task may still be running
    // when the call returns.
    EXPECT_TRUE(runner.wait_idle(test::kPatience));
    std::lock_guard lock(mu);
    EXPECT_EQ(results.size(), 1u);
    return results.empty() ? CommandResult(fail(std::string("unanswered"))) : results[0];
  }

  test::FakeServer server;
  test::FakeNetwork network{server};
};

TEST_F(AddCommandsTest, AnswersTheResultAsATaskAndRefusesAMissingOrWrongInput) {
  server.on("GET", "/octo/tool.git/info/refs?service=git-upload-pack", test::FakeReply::text(advertisement()),
            "github.com");
  start({});
  ASSERT_NE(make_command_table().find("add_repos"), nullptr);
  EXPECT_EQ(make_command_table().find("add_repos")->kind, CommandKind::task);

  // A name repeated within one input is added once and not reported as a duplicate; only a
  // repository already in the list is.
  EXPECT_EQ(call(R"({"input": "octo/tool octo/tool"})").value(),
            R"({"added":["octo/tool"],"duplicates":[],"failed":[],"owners":[]})");
  EXPECT_EQ(call(R"({"input": "https://github.com/octo/tool"})").value(),
            R"({"added":[],"duplicates":["octo/tool"],"failed":[],"owners":[]})");
  EXPECT_FALSE(call("{}").ok());
  EXPECT_FALSE(call(R"({"input": 3})").ok());
  EXPECT_EQ(state->config.copy().repos.size(), 1u);
}

}  // namespace
}  // namespace kestrin
