// The Drive stage of a check run and the single update of a repository kept
// nowhere on this computer, over the run hooks the Drive jobs connect.
#include <gtest/gtest.h>

#include "cloud/drive_backup.hpp"
#include "commands/page_events.hpp"
#include "engine/check_run.hpp"
#include "engine/repo_jobs.hpp"
#include "support/engine_fixture.hpp"

namespace kestrin {
namespace {

// Drives whole check runs, and the update of a single repository, against an engine whose Drive
// targets name an account that is not connected, so each real Drive job fails without a network.
// The fixture stubs the other stages and wraps the Drive job: the wrapper notes the job's id and
// the state file's write count, runs an optional hook, then calls the real job. The run tests must
// connect the Drive steps to the engine before they start a run. They then judge it by the
// recorded order, the write counts, the desktop notifications and the state left in memory or on
// disk.
class DriveRunTest : public test::EngineFixture {
 protected:
  // The language setting outlives the engine, so it goes back to German here even when a failed
  // ASSERT leaves a test early.
  ~DriveRunTest() override { set_ui_english(false); }

  static RepoEntry with_drive(std::string name, bool paused_target = false) {
    RepoEntry r = test::make_repo("d", std::move(name));
    DriveTarget t = drive_target_defaults();
    t.id = "drive-1";
    t.account = "google:gone@example.org";  // not connected: the pass fails at once
    t.paused = paused_target;
    r.drive = {t};
    return r;
  }

  // The repository jobs current, no mirror job needed, the order of the stages recorded, and the Drive
  // stage's jobs the real ones behind the run hooks.
  RunSteps steps() {
    RunSteps s = default_run_steps();
    s.repo_job = [](EngineState&, const std::string&, DownloadPermits&, UpdateMode, const CancelToken&) {
      return RepoOutcome::Current;
    };
    s.git_probe = [](EngineState&) { return true; };
    s.mirror_job = [](EngineState&, const std::string&, const CancelToken&) -> Status<JobFailure> {
      return ok_unit;
    };
    s.release_check = [this](EngineState&, const std::string& id, bool) -> Result<std::optional<RelInfo>> {
      order.push_back("release " + id);
      return std::optional<RelInfo>();
    };
    // The default job is copied out before its slot is overwritten. The wrapper calls this copy,
    // so outcomes are still recorded by the real code.
    const auto drive = s.drive_job;
    s.drive_job = [this, drive](EngineState& st, const std::string& id, const CancelToken& cancel) {
      order.push_back("drive " + id);
      // Read before the real job starts: the entry for job n shows what had been written by the
      // end of job n-1.
      writes_at_jobs.push_back(st.state_file().files_written());
      if (drive_hook) drive_hook(st);
      return drive(st, id, cancel);
    };
    return s;
  }

  AppConfig config_with(std::vector<RepoEntry> repos) {
    AppConfig c;
    c.settings.backup_dir = backup();
    c.repos = std::move(repos);
    return c;
  }

  // The detail of a notification is its title and body joined by a newline, as the expected
  // strings below show.
  std::vector<std::string> notifications() const {
    std::vector<std::string> out;
    for (const auto& c : desktop.calls_named("notify")) out.push_back(c.detail);
    return out;
  }

  std::vector<std::string> order;
  std::vector<std::uint64_t> writes_at_jobs;
  // Empty by default. It runs after the id is in `order` and before the real job, so a hook can
  // tell from order.back() which job it is in.
  std::function<void(EngineState&)> drive_hook;
};

TEST_F(DriveRunTest, TheDriveStageFollowsTheReleasesWithHeldSavesAndOneSnapshot) {
  RepoEntry releases = test::make_repo("d", "rel");
  // Only this entry asks for release notifications, and it is the only one for which a release
  // check is expected.
  releases.rel.notify = true;
  EngineState& s = start(
      config_with({with_drive("a"), releases, with_drive("paused", true), with_drive("b"), with_drive("c")}));
  connect_drive_steps(s);
  // Drops the events of the engine's start, so that the snapshot counted below can only come from
  // the run.
  sink.clear();
  const auto writes = s.state_file().files_written();
  auto summary = run_check(s, "auto", true, steps());
  ASSERT_TRUE(summary);
  EXPECT_EQ(order, (std::vector<std::string>{"release d/rel#main", "drive d/a#main", "drive d/b#main",
                                             "drive d/c#main"}));
  // Every job records and saves; the stage writes once after them.
  ASSERT_EQ(writes_at_jobs.size(), 3u);
  // Equal counts mean that neither the first nor the second job's outcome caused a write before
  // the third job began.
  EXPECT_EQ(writes_at_jobs.front(), writes_at_jobs.back());
  EXPECT_LE(s.state_file().files_written() - writes, 4u);
  EXPECT_EQ(sink.count("snapshot"), 1u) << "the run's end sends the one snapshot";
  EXPECT_EQ(s.find_repo("d/c#main")->drive[0].status, "error");
  // The count covers a, b and c. The paused target got no job and so is not among the failures.
  EXPECT_EQ(notifications(), std::vector<std::string>{
                                 "Kestrin: Google Drive\n3 Sicherung(en) auf Google Drive fehlgeschlagen."});
  EXPECT_TRUE(summary->failed.empty()) << "a Drive failure is the notification's, not the summary's";

  // English, a manual run: no notification.
  set_ui_english(true);
  ASSERT_TRUE(run_check(s, "manual", true, steps()));
  // Still the one from the first run: the manual run failed the same three backups without adding
  // to it.
  EXPECT_EQ(notifications().size(), 1u);
  ASSERT_TRUE(run_check(s, "auto", true, steps()));
  EXPECT_EQ(notifications().back(), "Kestrin: Google Drive\n3 backup(s) to Google Drive failed.");
}

TEST_F(DriveRunTest, TheStateFileHoldsTheFirstDriveJobsOutcomeWhileTheLastJobStillRuns) {
  EngineState& s = start(config_with({with_drive("a"), with_drive("b"), with_drive("c")}));
  connect_drive_steps(s);
  // Polled while the run may be writing. A file that is absent or does not parse counts as not
  // there yet, so the wait simply goes on.
  auto first_on_disk = [&] {
    if (!std::filesystem::exists(s.paths().config_file)) return false;
    auto config = read_app_config(test::read_file(s.paths().config_file));
    return config && config->repos.front().drive.front().status == "error";
  };
  bool seen = false;
  // The last job is slow: it waits for the first one's recorded failure to reach the disk.
  drive_hook = [&](EngineState&) {
    // Blocks the run inside its last job, so a write seen here cannot be the one at the end of the
    // stage. On a timeout `seen` stays false and the test fails after the run.
    if (order.back() == "drive d/c#main") seen = test::wait_for(first_on_disk, std::chrono::seconds(30));
  };
  RunSteps run = steps();
  // Short enough for a save to fall due while the last job is held up.
  run.save_interval = std::chrono::milliseconds(20);
  ASSERT_TRUE(run_check(s, "manual", true, run));
  EXPECT_TRUE(seen);
  const AppConfig at_end = read_app_config(test::read_file(s.paths().config_file)).value();
  EXPECT_EQ(at_end.repos.back().drive.front().status, "error") << "the last job's outcome is written too";
}

TEST_F(DriveRunTest, NoDriveStageWithoutDownloadsOrAfterACancel) {
  RepoEntry releases = test::make_repo("d", "rel");
  releases.rel.notify = true;
  EngineState& s = start(config_with({releases, with_drive("a"), with_drive("b")}));
  connect_drive_steps(s);
  ASSERT_TRUE(run_check(s, "auto", false, steps()));
  EXPECT_EQ(order, std::vector<std::string>{"release d/rel#main"}) << "check only";

  // A cancel during the stage: the job running then is no failure, the next is not started.
  order.clear();
  // Cancels from inside the first job, before its real part runs, so that part starts with the run
  // already cancelled. The expected true says there was an active run to cancel.
  drive_hook = [](EngineState& st) { EXPECT_TRUE(st.cancel_active_run()); };
  auto summary = run_check(s, "auto", true, steps());
  ASSERT_TRUE(summary);
  EXPECT_TRUE(summary->cancelled);
  EXPECT_EQ(order, (std::vector<std::string>{"release d/rel#main", "drive d/a#main"}));
  // An automatic run would report failed backups, so the silence shows that the interrupted job
  // was not counted as one.
  EXPECT_TRUE(notifications().empty());
  EXPECT_EQ(s.find_repo("d/a#main")->drive[0].status, "pending") << "a cancelled job records nothing";
}

TEST_F(DriveRunTest, UpdatingARepositoryKeptNowhereHereReportsItsBackups) {
  RepoEntry remote = test::make_repo("d", "remote");
  remote.no_local = true;
  EngineState& s = start(config_with({remote}));
  bool backups_ok = true;
  std::vector<std::string> refreshed;
  // The hook holds `backups_ok` by reference, so each case below switches the result without
  // connecting the hook again.
  s.update_run_hooks([&](RunHooks& hooks) {
    hooks.refresh_and_backup = [&](EngineState&, const std::string& id, const CancelToken& cancel) {
      EXPECT_FALSE(cancel.cancelled());
      refreshed.push_back(id);
      return backups_ok;
    };
  });
  // Its own job finds it busy; its backups are still brought up to date.
  ASSERT_TRUE(s.claim_repo("d/remote#main"));
  struct Case {
    bool english;
    bool ok;
    const char* toast;
  };
  for (
      const Case& c : std::vector<Case>{
          {false, true,
           R"({"kind":"success","text":"d/remote: Sicherungen sind aktuell – auf diesem PC bleibt nichts."})"},
          {true, true,
           R"({"kind":"success","text":"d/remote: backups are up to date – nothing stays on this PC."})"},
          {false, false,
           R"({"kind":"error","text":"d/remote: Eine Sicherung braucht dich – siehe Details."})"},
          {true, false, R"({"kind":"error","text":"d/remote: a backup needs you – see details."})"},
      }) {
    set_ui_english(c.english);
    backups_ok = c.ok;
    update_one_repo(s, "d/remote#main", UpdateMode::Update);
    // The sink is not cleared between cases, so the newest toast is the one to compare. All four
    // texts differ, so a toast left from an earlier case cannot pass for the current one.
    auto toasts = sink.named("toast");
    ASSERT_FALSE(toasts.empty());
    EXPECT_EQ(toasts.back().payload, c.toast);
  }
  // One refresh for each case, those with a failing backup included.
  EXPECT_EQ(refreshed.size(), 4u);
}

}  // namespace
}  // namespace kestrin
