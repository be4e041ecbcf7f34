/*
 * Puts one EngineState through its public calls and checks the answers about repository activity,
 * due checks, API pauses and runs. The fixture builds the state in a temporary folder with a fake
 * clock, a recording sink and desktop and an in-memory secret store, so a test can read back what
 * was sent, stored or written. Expected times are computed from the clock that the state was
 * given. Steps within a test build on what the earlier ones left behind, so their order matters.
 */
#include "engine/engine_state.hpp"

#include <gtest/gtest.h>

#include "support/fake_clock.hpp"
#include "support/recording_desktop.hpp"
#include "support/recording_sink.hpp"
#include "support/temp_dir.hpp"

namespace kestrin {
namespace {
using namespace std::chrono_literals;

// The name repeats the whole id, so the entry for "octo/demo" is also named "octo/demo"; the copy
// check in RepositoryAccessorsMatchIdsExactly compares against that.
RepoEntry repo(const std::string& id) {
  RepoEntry r;
  r.id = id;
  r.owner = "owner";
  r.name = id;
  return r;
}

class EngineStateTest : public test::SandboxTest {
 protected:
  AppPaths paths() const {
    AppPaths p;
    p.data_folder = dir.path();
    p.config_file = dir / "config.json";
    p.log_file = dir / "activity.log";
    return p;
  }
  AppConfig initial() const {
    AppConfig c;
    c.repos = {repo("octo/demo"), repo("gitlab.com:group/sub/tool")};
    return c;
  }

  test::FakeClock clock;
  test::RecordingSink sink;
  test::RecordingDesktop desktop;
  MemorySecretStore store;
  // Declared last on purpose: members are built in order and destroyed in reverse, so the services
  // exist before the state takes them and outlive it.
  EngineState state{paths(), initial(), {sink, desktop, store, clock}, HttpClient::create().value()};
};

// The steps share one state and run in sequence. A step that expects a refusal returns the negated
// claim, so a true answer from act means success throughout the table.
TEST_F(EngineStateTest, ClaimAndActivityOfOneRepository) {
  struct Step {
    const char* what;
    std::function<bool()> act;  // answers what the step should answer
    RepoActivity after;
  } steps[] = {
      {"claim an idle repository", [&] { return state.claim_repo("octo/demo"); }, RepoChecking{}},
      {"second claim is busy", [&] { return !state.claim_repo("octo/demo"); }, RepoChecking{}},
      {"queued",
       [&] {
         state.set_repo_activity("octo/demo", RepoQueued{});
         return true;
       },
       RepoQueued{}},
      {"downloading",
       [&] {
         state.set_repo_activity("octo/demo", RepoDownloading{10, std::nullopt, 2.5});
         return !state.claim_repo("octo/demo");
       },
       RepoDownloading{10, std::nullopt, 2.5}},
      {"mirroring is busy too",
       [&] {
         state.set_repo_activity("octo/demo", RepoMirroring{"Prüfe Releases"});
         return !state.claim_repo("octo/demo");
       },
       RepoMirroring{"Prüfe Releases"}},
      {"idle removes the entry",
       [&] {
         // Setting idle is also how a claim is given back: the next step can claim the repository
         // again.
         state.set_repo_activity("octo/demo", RepoIdle{});
         return true;
       },
       RepoIdle{}},
      {"claimable again", [&] { return state.claim_repo("octo/demo"); }, RepoChecking{}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_TRUE(s.act());
    EXPECT_EQ(state.repo_activity("octo/demo"), s.after);
  }
  // An id that is not listed answers idle instead of failing, and the claim on one repository
  // leaves the other one idle.
  EXPECT_EQ(state.repo_activity("not/listed"), RepoActivity{RepoIdle{}});
  EXPECT_EQ(state.repo_activity("gitlab.com:group/sub/tool"), RepoActivity{RepoIdle{}});
  EXPECT_TRUE(sink.events().empty());  // the state itself sends nothing
}

TEST_F(EngineStateTest, ActivityHookRunsWithTheLockReleased) {
  state.set_repo_activity("octo/demo", RepoQueued{});  // no hook yet: nothing happens
  std::vector<std::pair<std::string, RepoActivity>> seen;
  state.set_repo_updated_hook([&](EngineState& s, const std::string& id) {
    // Taking the activity lock again would hang if it were still held.
    seen.emplace_back(id, s.repo_activity(id));
  });
  state.set_repo_activity("octo/demo", RepoMirroring{"Release v1 · a.zip"});
  state.set_repo_activity("octo/demo", RepoIdle{});
  // Two entries for two changes: the queued activity set before the hook existed is not replayed.
  // Each entry holds the new value, so the hook runs after the activity was stored.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].second, RepoActivity{RepoMirroring{"Release v1 · a.zip"}});
  EXPECT_EQ(seen[1].second, RepoActivity{RepoIdle{}});
}

TEST_F(EngineStateTest, RepositoryAccessorsMatchIdsExactly) {
  EXPECT_TRUE(state.find_repo("octo/demo"));
  EXPECT_FALSE(state.find_repo("Octo/Demo"));
  EXPECT_FALSE(state.find_repo("octo/dem"));

  const AppConfig before = state.config.copy();
  // Ids that match no entry, whether by case or altogether, are ignored without an error;
  // comparing the whole configuration shows that nothing else was touched either.
  state.mark_downloaded("Octo/Demo");
  state.store_repo_refs("missing", {{"refs/heads/main", "abc"}});
  EXPECT_EQ(state.config.copy(), before);

  // The clock moves first, so the download time has to be read at the moment of the call and
  // cannot be one taken at construction.
  clock.advance(5s);
  state.mark_downloaded("octo/demo");
  state.store_repo_refs("octo/demo", {{"refs/heads/main", "abc"}});
  auto r = state.find_repo("octo/demo");
  EXPECT_EQ(r->remote.last_download_at, clock.now());
  EXPECT_EQ(r->mirror.source_refs, (TextMap{{"refs/heads/main", "abc"}}));

  // A copy: changing it leaves the state alone.
  r->name = "changed";
  EXPECT_EQ(state.find_repo("octo/demo")->name, "octo/demo");
}

// Switched-off checks win over everything, then a fixed time, then the last full check plus the
// interval, and without any of these the check is due now. The last check lies 100 h back, so
// adding 24 h gives a time 76 h in the past, which is returned as it is and not raised to now.
TEST_F(EngineStateTest, NextCheckDue) {
  const Timestamp last = clock.now() - 100h;
  struct Case {
    const char* what;
    bool auto_check;
    std::optional<Timestamp> last_full_check;
    std::optional<Timestamp> fixed;
    std::optional<Timestamp> due;
  } cases[] = {
      {"automatic checks off", false, last, clock.now() + 1h, std::nullopt},
      {"no check so far", true, std::nullopt, std::nullopt, clock.now()},
      {"interval after the last full check", true, last, std::nullopt, last + 24h},
      {"a time fixed by a run wins", true, last, clock.now() + 1h, clock.now() + 1h},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All three settings and the fixed time are overwritten for each case, so nothing carries over
    // from the case before.
    state.config.with([&](AppConfig& cfg) {
      cfg.settings.auto_check = c.auto_check;
      cfg.settings.last_full_check = c.last_full_check;
    });
    state.next_check.set(c.fixed);
    EXPECT_EQ(state.next_check_due(), c.due);
  }
}

TEST_F(EngineStateTest, ApiPause) {
  EXPECT_FALSE(state.api_pause());
  // Without a known end the pause lasts 15 minutes from now. A given time is kept unchanged even
  // when it has passed, so a caller has to compare it with the clock.
  state.set_api_pause(std::nullopt);
  EXPECT_EQ(state.api_pause(), clock.now() + 15min);
  const Timestamp past = clock.now() - 1h;
  state.set_api_pause(past);
  EXPECT_EQ(state.api_pause(), past);
}

TEST_F(EngineStateTest, StartsIdle) {
  EXPECT_FALSE(state.is_run_active());
  EXPECT_EQ(state.run.copy(), RunState{});
  state.run.with([](RunState& r) { r.running = true; });
  EXPECT_TRUE(state.is_run_active());
  EXPECT_FALSE(state.quit_token().cancelled());
  EXPECT_FALSE(state.ui_ready.load());
  EXPECT_FALSE(state.started_hidden());
}

TEST_F(EngineStateTest, ARunsCancelReachesThatRunAloneAndQuittingReachesEverything) {
  const CancelToken own = state.quit_token();
  // No run: nothing to cancel, nothing changes.
  EXPECT_FALSE(state.cancel_active_run());
  EXPECT_EQ(state.run.copy(), RunState{});

  // A default RunState is not running, as StartsIdle shows, yet the run counts as active
  // afterwards: claim_run marks it as running itself.
  const std::optional<CancelToken> run = state.claim_run(RunState{});
  ASSERT_TRUE(run);
  EXPECT_TRUE(state.is_run_active());
  EXPECT_FALSE(state.claim_run(RunState{})) << "one run at a time";
  EXPECT_FALSE(run->cancelled());
  EXPECT_TRUE(state.cancel_active_run());
  EXPECT_TRUE(run->cancelled());
  EXPECT_TRUE(state.run.copy().cancelling);
  EXPECT_FALSE(own.cancelled()) << "work started on its own goes on";
  EXPECT_FALSE(state.quit_token().cancelled());

  // The next run starts afresh; the earlier cancel stays with the run it stopped.
  state.run.set(RunState{});
  // This claim succeeds because the run was reset to a default RunState; while it was still
  // active, the second claim above was refused.
  const std::optional<CancelToken> next = state.claim_run(RunState{});
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->cancelled());
  EXPECT_FALSE(state.run.copy().cancelling);

  // Quitting reaches the token of the current run as well as quit tokens handed out long before.
  state.request_quit();
  EXPECT_TRUE(own.cancelled());
  EXPECT_TRUE(next->cancelled());
  EXPECT_TRUE(state.quit_token().cancelled());
  // A default token belongs to no state, so the quit above does not reach it.
  EXPECT_FALSE(CancelToken().cancelled());
}

TEST_F(EngineStateTest, SettingsSnapshotKeepsSecretsAndLogReachesThePage) {
  state.config.with([](AppConfig& c) { c.settings.ai_api_key = Secret::of("sk"); });
  EXPECT_EQ(state.settings_snapshot().ai_api_key, Secret::of("sk"));

  // One call has three effects: an entry in the log kept in memory, one "log" event for the page
  // and a line in the log file.
  write_log(state, "success", "Version gespeichert", "octo/demo");
  ASSERT_EQ(state.log().entries().size(), 1u);
  EXPECT_EQ(sink.count("log"), 1u);
  EXPECT_NE(dir.read("activity.log").find("[success] octo/demo: Version gespeichert"), std::string::npos);

  // The key goes to the secret store under its own entry. The count of one also shows that neither
  // changing the configuration nor logging wrote the state file before.
  ASSERT_TRUE(save_config(state).ok());
  EXPECT_EQ(store.get(*secret_entry("ai_api_key")), "sk");
  EXPECT_EQ(state.state_file().files_written(), 1u);
}

}  // namespace
}  // namespace kestrin
