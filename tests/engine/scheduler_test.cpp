#include "engine/scheduler.hpp"

#include <gtest/gtest.h>

#include "support/engine_fixture.hpp"

namespace kestrin {
namespace {

using namespace std::chrono_literals;
using test::make_repo;

// Moves the fake clock by each sleep and asks the loop to stop after a given number of sleeps.
class CountingSleeper final : public Sleeper {
 public:
  CountingSleeper(test::FakeClock& clock, std::stop_source& stop, int sleeps)
      : clock_(clock), stop_(stop), left_(sleeps) {}
  void sleep_for(std::chrono::milliseconds d) override {
    clock_.advance(d);
    if (--left_ <= 0) stop_.request_stop();
  }

 private:
  test::FakeClock& clock_;
  std::stop_source& stop_;
  int left_;
};

class SchedulerTest : public test::EngineFixture {
 protected:
  // Runs the loop for `sleeps` sleeps; gives the seconds since start at which runs began.
  std::vector<long> run_loop(int sleeps) {
    const auto start_time = clock.now();
    std::vector<long> runs;
    SchedulerSteps steps;
    steps.adopt_backups = [&](EngineState&, bool start_jobs) { adopted.push_back(start_jobs); };
    steps.run_auto_check = [&](EngineState& s, bool download) {
      runs.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start_time).count());
      downloads.push_back(download);
      if (finish_runs) {
        // What the end of a normal run leaves behind.
        s.config.with([&](AppConfig& c) { c.settings.last_full_check = clock.now(); });
        s.next_check.set(std::nullopt);
      }
    };
    std::stop_source stop;
    CountingSleeper sleeper(clock, stop, sleeps);
    scheduler_loop(*state, sleeper, stop.get_token(), steps);
    return runs;
  }

  AppConfig config(bool on_startup, bool auto_check) {
    AppConfig c;
    c.settings.backup_dir = backup();
    c.settings.check_on_startup = on_startup;
    c.settings.auto_check = auto_check;
    c.repos = {make_repo("a", "x")};
    return c;
  }

  std::vector<bool> adopted, downloads;
  bool finish_runs = true;
};

TEST_F(SchedulerTest, StartUpRunAtFourSecondsWhateverAutoCheckSays) {
  AppConfig c = config(true, false);
  c.settings.auto_download = false;
  start(std::move(c));
  EXPECT_EQ(run_loop(5), std::vector<long>({4}));
  EXPECT_EQ(downloads, std::vector<bool>({false}));
  // The start-up run checks what the adoption found, so the adoption starts no jobs of its own.
  EXPECT_EQ(adopted, std::vector<bool>({false}));
}

TEST_F(SchedulerTest, FirstTickAtThirtyFourSecondsWhenNothingWasCheckedYet) {
  start(config(false, true));
  EXPECT_EQ(run_loop(4), std::vector<long>({34}));
  EXPECT_EQ(adopted, std::vector<bool>({true}));
}

TEST_F(SchedulerTest, IntervalAndFixedNextCheck) {
  // Due 50 s after start by the interval: the tick at 64 s starts it.
  AppConfig c = config(false, true);
  c.settings.interval_hours = 24;
  c.settings.last_full_check = clock.now() - 24h + 50s;
  start(std::move(c));
  EXPECT_EQ(run_loop(4), std::vector<long>({64}));

  // A next check fixed by an offline run comes first even though the interval is far off; after a normal
  // run the interval counts again.
  AppConfig d = config(false, true);
  d.settings.interval_hours = 24;
  d.settings.last_full_check = clock.now();
  start(std::move(d));
  state->next_check.set(clock.now() + 60s);
  EXPECT_EQ(run_loop(8), std::vector<long>({64}));
}

TEST_F(SchedulerTest, NothingStartsWithoutABackupFolderOrWithAutoCheckOff) {
  AppConfig c = config(true, true);
  c.settings.backup_dir.reset();
  start(std::move(c));
  EXPECT_TRUE(run_loop(6).empty());
  EXPECT_TRUE(adopted.empty());

  start(config(false, false));
  EXPECT_TRUE(run_loop(6).empty());
  EXPECT_EQ(state->next_check_due(), std::nullopt);

  // A run already active makes the tick wait.
  start(config(false, true));
  state->run.with([](RunState& r) { r.running = true; });
  EXPECT_TRUE(run_loop(4).empty());
}

TEST_F(SchedulerTest, AnythingToCheck) {
  struct Case {
    const char* name;
    bool repos;
    bool auto_import;
    Secret github;
    Secret gitlab;
    bool expected;
  };
  const Case cases[] = {
      {"a repository", true, false, {}, {}, true},
      {"import with a GitHub token", false, true, Secret::of("t"), {}, true},
      {"import with a GitLab token", false, true, {}, Secret::of("t"), true},
      {"import with blank tokens", false, true, Secret::of("  "), Secret::of("\t"), false},
      {"token without import", false, false, Secret::of("t"), {}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    AppConfig c;
    if (tc.repos) c.repos = {make_repo("a", "x")};
    c.settings.github_auto_import = tc.auto_import;
    c.settings.github_token = tc.github;
    c.settings.gitlab_token = tc.gitlab;
    EXPECT_EQ(has_anything_to_check(start(std::move(c))), tc.expected);
  }
}

}  // namespace
}  // namespace kestrin
