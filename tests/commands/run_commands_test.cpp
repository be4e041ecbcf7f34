#include "commands/run_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "command_test_support.hpp"

namespace kestrin {
namespace {

using test::make_repo;

class RunCommandsTest : public test::CommandFixture {
 protected:
  RepoJobStep scripted() {
    return
        [this](EngineState& s, const std::string& id, DownloadPermits&, UpdateMode mode, const CancelToken&) {
          started.push_back(id);
          EXPECT_EQ(mode, UpdateMode::Update);
          if (id == cancel_at) cancel_run(s);
          if (id == quit_at) s.request_quit();
          auto it = outcomes.find(id);
          return it == outcomes.end() ? RepoOutcome::Updated : it->second;
        };
  }

  RunCommandSteps steps() {
    RunCommandSteps out;
    out.repo_job = scripted();
    out.mirror_job = [this](EngineState&, const std::string& id) -> Status<std::string> {
      mirrored.push_back(id);
      if (mirror_fails.contains(id)) return fail(std::string("kaputt"));
      return ok_unit;
    };
    out.drive_job = [this](EngineState&, const std::string& id,
                           const CancelToken& cancel) -> Status<std::string> {
      EXPECT_FALSE(cancel.cancelled()) << id;
      backed_up.push_back(id);
      if (drive_fails.contains(id)) return fail(std::string("voll"));
      return ok_unit;
    };
    out.refresh_and_backup = [this](EngineState&, const std::string& id, const CancelToken&) {
      refreshed.push_back(id);
      return !drive_fails.contains(id);
    };
    return out;
  }

  std::string last_toast() const {
    auto toasts = sink.named("toast");
    return toasts.empty() ? "" : toasts.back().payload;
  }

  std::map<std::string, RepoOutcome> outcomes;
  std::vector<std::string> started;
  std::vector<std::string> mirrored, backed_up, refreshed;
  std::set<std::string> mirror_fails, drive_fails;
  std::string cancel_at, quit_at;
};

TEST_F(RunCommandsTest, UpdateManyCountsAndToastsInBothLanguages) {
  start();
  update_many_task(*state, {}, steps());
  EXPECT_EQ(last_toast(), R"({"kind":"success","text":"0 Repositories aktualisiert."})");

  outcomes = {{"b", RepoOutcome::Failed}, {"c", RepoOutcome::Current}, {"d", RepoOutcome::Busy}};
  update_many_task(*state, {"a", "b", "c"}, steps());
  EXPECT_EQ(last_toast(), R"({"kind":"error","text":"2 aktualisiert, 1 brauchen dich – siehe Details."})");

  set_ui_english(true);
  update_many_task(*state, {"c", "d"}, steps());
  EXPECT_EQ(last_toast(), R"({"kind":"success","text":"2 repositories updated."})");
  update_many_task(*state, {"b"}, steps());
  EXPECT_EQ(last_toast(), R"({"kind":"error","text":"0 updated, 1 need you – see details."})");
  EXPECT_FALSE(desktop.tooltip().empty());
}

TEST_F(RunCommandsTest, UpdateManyRunsTheMirrorJobWhereThereIsMirrorWork) {
  auto repo = [](std::string name, auto change) {
    RepoEntry r = make_repo("o", std::move(name));
    change(r);
    return r;
  };
  MirrorTarget target;
  target.id = "t1";
  MirrorTarget paused_target = target;
  paused_target.paused = true;
  DriveTarget drive;
  drive.id = "d1";
  struct Case {
    RepoEntry repo;
    bool fails;  // the mirror job, or the Drive job where it is the last step
    bool mirrored;
    std::string drive;  // "", "job", "refresh": which Drive step ran
    bool done;
  };
  auto with_drive = [&](RepoEntry& r) { r.drive = {drive}; };
  const std::vector<Case> cases = {
      {repo("plain", [](RepoEntry&) {}), false, false, "", true},
      {repo("target", [&](RepoEntry& r) { r.targets = {target}; }), false, true, "", true},
      {repo("failing", [&](RepoEntry& r) { r.targets = {target}; }), true, true, "", false},
      {repo("paused-target", [&](RepoEntry& r) { r.targets = {paused_target}; }), false, false, "", true},
      {repo("copy", [](RepoEntry& r) { r.local_copy = true; }), false, true, "", true},
      {repo("drive", with_drive), false, true, "job", true},
      {repo("drive-full", with_drive), true, true, "job", false},
      {repo("nothing-here",
            [&](RepoEntry& r) {
              r.no_local = true;
              r.targets = {target};
            }),
       false, false, "refresh", true},
      {repo("nothing-here-failing", [&](RepoEntry& r) { r.no_local = true; }), true, false, "refresh", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repo.name);
    AppConfig config;
    config.repos = {c.repo};
    start(std::move(config));
    mirrored.clear();
    backed_up.clear();
    refreshed.clear();
    mirror_fails.clear();
    drive_fails.clear();
    if (c.fails) (c.drive.empty() ? mirror_fails : drive_fails).insert(c.repo.id);
    update_many_task(*state, {c.repo.id}, steps());
    const std::vector<std::string> just{c.repo.id}, none;
    EXPECT_EQ(mirrored, c.mirrored ? just : none);
    EXPECT_EQ(backed_up, c.drive == "job" ? just : none);
    EXPECT_EQ(refreshed, c.drive == "refresh" ? just : none);
    EXPECT_EQ(last_toast(),
              c.done ? R"({"kind":"success","text":"1 Repositories aktualisiert."})"
                     : R"({"kind":"error","text":"0 aktualisiert, 1 brauchen dich – siehe Details."})");
  }
  // A failed mirror job reaches no Drive job.
  backed_up.clear();
  mirror_fails = {cases[5].repo.id};
  start(AppConfig{.repos = {cases[5].repo}});
  update_many_task(*state, {cases[5].repo.id}, steps());
  EXPECT_TRUE(backed_up.empty());
  // A failed repository job reaches no mirror job.
  mirrored.clear();
  outcomes = {{cases[1].repo.id, RepoOutcome::Failed}};
  AppConfig config;
  config.repos = {cases[1].repo};
  start(std::move(config));
  update_many_task(*state, {cases[1].repo.id}, steps());
  EXPECT_TRUE(mirrored.empty());
}

TEST_F(RunCommandsTest, OnlyQuittingStopsUpdateManyBeforeTheNextRepository) {
  start();
  // The user cancels a check run while the set is worked on: the set is none of the run's.
  const std::optional<CancelToken> run = state->claim_run(RunState{});
  ASSERT_TRUE(run);
  cancel_at = "r3";
  update_many_task(*state, {"r1", "r2", "r3", "r4", "r5"}, steps());
  EXPECT_TRUE(run->cancelled());
  EXPECT_THAT(started, ::testing::ElementsAre("r1", "r2", "r3", "r4", "r5"));
  EXPECT_EQ(last_toast(), R"({"kind":"success","text":"5 Repositories aktualisiert."})");
  state->run.set(RunState{});

  started.clear();
  cancel_at.clear();
  quit_at = "r3";
  outcomes = {{"r3", RepoOutcome::Cancelled}};
  update_many_task(*state, {"r1", "r2", "r3", "r4", "r5"}, steps());
  EXPECT_THAT(started, ::testing::ElementsAre("r1", "r2", "r3"));
  EXPECT_EQ(last_toast(), R"({"kind":"error","text":"2 aktualisiert, 1 brauchen dich – siehe Details."})");
}

TEST_F(RunCommandsTest, CancelRunMarksTheRunAndLogs) {
  AppConfig c;
  c.repos = {make_repo("a", "x")};
  start(std::move(c));
  // With nothing running nothing changes: no run state, no event, no log line, nothing stopped.
  const CancelToken own = state->quit_token();
  EXPECT_EQ(answer("cancel_run"), nullptr);
  EXPECT_EQ(state->run.copy(), RunState{});
  EXPECT_EQ(sink.count("run-state"), 0u);
  EXPECT_TRUE(state->log().entries().empty());
  const std::optional<CancelToken> later = state->claim_run(RunState{});
  ASSERT_TRUE(later);
  EXPECT_FALSE(later->cancelled()) << "nothing is left behind for the next run";

  EXPECT_EQ(answer("cancel_run"), nullptr);
  EXPECT_TRUE(later->cancelled());
  EXPECT_FALSE(own.cancelled());
  EXPECT_TRUE(state->run.copy().cancelling);
  auto states = sink.named("run-state");
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back().json()["cancelling"], true);
  EXPECT_EQ(sink.events().back().name, "log");
  EXPECT_EQ(state->log().entries().front().message, "Abbruch angefordert");
  EXPECT_EQ(state->log().entries().front().level, "warn");
}

TEST_F(RunCommandsTest, UpdateAllStartsOneRunAtATime) {
  AppConfig c;
  c.settings.backup_dir = backup();
  start(std::move(c));
  state->run.with([](RunState& r) { r.running = true; });
  EXPECT_EQ(answer("update_all", {{"checkOnly", false}}), false);
  EXPECT_EQ(sink.count("run-finished"), 0u);
  state->run.set(RunState{});
  EXPECT_EQ(answer("update_all", {{"checkOnly", true}}), true);
  ASSERT_TRUE(sink.wait_until([](const auto& events) {
    return std::any_of(events.begin(), events.end(), [](const auto& e) { return e.name == "run-finished"; });
  }));
  EXPECT_EQ(sink.named("run-finished").back().json()["trigger"], "manual");
  EXPECT_FALSE(call("update_all").ok());  // checkOnly is required
}

TEST_F(RunCommandsTest, UpdateRepoAndUpdateManyAnswerAtOnce) {
  start();
  EXPECT_EQ(answer("update_repo", {{"id", "nobody/one"}, {"force", true}}), nullptr);
  EXPECT_EQ(answer("update_many", {{"ids", {"nobody/many"}}}), nullptr);
  ASSERT_TRUE(sink.wait_until([](const auto& events) {
    return std::any_of(events.begin(), events.end(), [](const auto& e) { return e.name == "toast"; });
  }));
  // An id that is not in the list ends failed and needs the user.
  EXPECT_EQ(sink.named("toast").back().json()["kind"], "error");
  EXPECT_FALSE(call("update_repo", {{"id", "x"}}).ok());
  EXPECT_FALSE(call("update_many", {{"ids", "x"}}).ok());
}

}  // namespace
}  // namespace kestrin
