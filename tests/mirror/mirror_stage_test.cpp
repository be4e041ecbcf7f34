// The check run's mirror stage with the real mirror jobs: working locations are bare repositories behind
// the smart-HTTP fake on github.com, each repository keeps a local copy and has no target.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "commands/run_commands.hpp"
#include "engine/check_run.hpp"
#include "mirror/mirror_job.hpp"
#include "support/engine_fixture.hpp"
#include "support/fake_server.hpp"
#include "support/git_backend.hpp"

namespace kestrin {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeReply;

class MirrorStageTest : public test::EngineFixture {
 protected:
  // The repositories octo/{name} with a local copy each, their working locations with one commit.
  EngineState& begin(const std::vector<std::string>& names) {
    AppConfig config;
    config.settings.backup_dir = backup();
    config.settings.mirror_dir = dir / "copies";
    config.settings.parallel_mirrors = 1;
    for (const std::string& name : names) {
      RepoEntry repo = test::make_repo("octo", name, std::nullopt);
      repo.host = "github.com";
      repo.local_copy = true;
      config.repos.push_back(std::move(repo));
      const fs::path bare = backend.create("github.com", "octo/" + name);
      const fs::path work = test::make_work_tree(dir / ("work-" + name));
      test::commit_file(work, "README", name);
      test::push_to(work, bare, test::kForcedMirrorRefspecs);
    }
    EngineState& s = start(std::move(config));
    connect_mirror_steps(s);
    return s;
  }

  // The real stages, but repository jobs that find every repository current: the mirror stage is what
  // is looked at.
  static RunSteps steps() {
    RunSteps s = default_run_steps();
    s.repo_job = [](EngineState&, const std::string&, DownloadPermits&, UpdateMode, const CancelToken&) {
      return RepoOutcome::Current;
    };
    return s;
  }

  // The record as the state file on disk holds it.
  std::optional<RepoEntry> stored(const std::string& id) const {
    std::error_code ec;
    if (!fs::exists(state->paths().config_file, ec)) return std::nullopt;
    auto config = read_app_config(test::read_file(state->paths().config_file));
    if (!config) return std::nullopt;
    for (const RepoEntry& r : config->repos)
      if (r.id == id) return r;
    return std::nullopt;
  }

  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    auto entries = state->log().entries();
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) out.push_back(it->level + " " + it->message);
    return out;
  }

  test::FakeServer server;
  test::FakeNetwork net{server};
  test::GitBackend backend{server};
};

TEST_F(MirrorStageTest, TheStateFileHoldsTheFirstJobsOutcomeWhileTheLastJobStillRuns) {
  EngineState& s = begin({"a", "b", "c"});
  std::atomic<bool> seen{false};
  backend.set_hook([&](const test::GitRequest& r) -> std::optional<FakeReply> {
    // The last job waits for the first one's outcome to reach the disk.
    if (r.repo == "octo/c" && !seen.load())
      seen = test::wait_for(
          [&] {
            const std::optional<RepoEntry> first = stored("octo/a");
            return first && first->mirror.last_run && first->mirror.source_status == "ok";
          },
          30s);
    return std::nullopt;
  });
  RunSteps run = steps();
  run.save_interval = 20ms;
  const auto summary = run_check(s, "manual", true, run);
  ASSERT_TRUE(summary);
  EXPECT_TRUE(seen.load()) << "the first job's outcome was on disk while the last job ran";
  EXPECT_TRUE(summary->failed.empty());
  EXPECT_EQ(stored("octo/c")->mirror.source_status, "ok") << "and the end is written too";
}

TEST_F(MirrorStageTest, ARepositoryBusyWithItsOwnJobIsSkippedAndNoError) {
  EngineState& s = begin({"a", "busy"});
  std::mutex mu;
  std::condition_variable changed;
  bool own_job_waiting = false, run_done = false;
  // The user's own "mirror now" job on octo/busy waits at the working location until the run is over.
  backend.set_hook([&](const test::GitRequest& r) -> std::optional<FakeReply> {
    if (r.repo != "octo/busy") return std::nullopt;
    std::unique_lock lock(mu);
    own_job_waiting = true;
    changed.notify_all();
    changed.wait_for(lock, 60s, [&] { return run_done; });
    return std::nullopt;
  });
  Status<std::string> own = fail(std::string("not run"));
  std::thread mirror_now([&] { own = mirror_repository(s, "octo/busy"); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return own_job_waiting; }));
  }

  RunSteps run = steps();
  run.repo_job = [](EngineState& st, const std::string& id, DownloadPermits& permits, UpdateMode mode,
                    const CancelToken& cancel) {
    // The busy repository meets the real repository job, which finds it held.
    return id == "octo/busy" ? default_repo_job(st, id, permits, mode, cancel) : RepoOutcome::Current;
  };
  const auto summary = run_check(s, "manual", true, run);
  {
    std::lock_guard lock(mu);
    run_done = true;
  }
  changed.notify_all();
  mirror_now.join();

  ASSERT_TRUE(summary);
  EXPECT_TRUE(summary->failed.empty()) << "the page counts no error";
  EXPECT_TRUE(own.ok()) << own.error();
  const auto lines = log_lines();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(),
                "success Spiegeln abgeschlossen: 1 in Ordnung, 0 mit Hinweis oder Fehler, 1 übersprungen "
                "(lief gerade)"),
      lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "success Prüfung abgeschlossen: 0 aktualisiert, 0 Fehler"),
            lines.end());
  EXPECT_EQ(s.find_repo("octo/busy")->mirror.source_status, "ok") << "the own job's outcome, not the skip";
  EXPECT_EQ(s.find_repo("octo/a")->mirror.source_status, "ok");
}

TEST_F(MirrorStageTest, AMirrorJobTheRunsCancelStoppedIsCountedAsCancelled) {
  EngineState& s = begin({"a", "b", "c"});
  // The cancel comes while the second job reads its working location.
  backend.set_hook([&](const test::GitRequest& r) -> std::optional<FakeReply> {
    if (r.repo == "octo/b") cancel_run(s);
    return std::nullopt;
  });
  const auto summary = run_check(s, "manual", true, steps());
  ASSERT_TRUE(summary);
  EXPECT_TRUE(summary->cancelled);
  EXPECT_TRUE(summary->failed.empty()) << "a cancelled job is no problem";
  const auto lines = log_lines();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(),
                "success Spiegeln abgeschlossen: 1 in Ordnung, 0 mit Hinweis oder Fehler, 2 abgebrochen"),
      lines.end());
  EXPECT_EQ(s.find_repo("octo/a")->mirror.source_status, "ok");
  EXPECT_EQ(s.find_repo("octo/b")->mirror.source_status, std::nullopt) << "the cancel records nothing";
  EXPECT_EQ(s.find_repo("octo/c")->mirror.last_run, std::nullopt) << "not started";
}

}  // namespace
}  // namespace kestrin
