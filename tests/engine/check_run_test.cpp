/*
 * Drives whole check runs through run_check, mostly with scripted steps in place of forge and git,
 * and checks what a run leaves behind. scripted() ties the steps to the fixture's maps and
 * counters: a test fills outcomes or hooks, runs, then reads the recordings. Jobs run on several
 * threads, so they record under mu, while the hooks run without it and may block or cancel. Judged
 * are the summary, the saved times, the events, the log and the notifications. One test uses the
 * real repository jobs, and the last calls the interim clean-up directly.
 */
#include "engine/check_run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "commands/run_commands.hpp"
#include "engine/local_copies.hpp"
#include "mirror/mirror_job.hpp"
#include "support/engine_fixture.hpp"
#include "support/fake_program.hpp"
#include "support/fake_server.hpp"
#include "support/forge_archive.hpp"

namespace kestrin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::make_repo;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

class CheckRunTest : public test::EngineFixture {
 protected:
  // The interface language is not part of the engine state, so it is put back for the tests that
  // follow.
  ~CheckRunTest() override { set_ui_english(false); }

  // A run whose repository jobs give the outcome scripted for their id (current when none) and whose
  // release checks find what is scripted for their id.
  RunSteps scripted() {
    // Starts from the real steps and replaces them one by one. The replacements capture this, so
    // the result must not be used after the fixture is gone.
    RunSteps steps = default_run_steps();
    steps.add_repositories = [this](EngineState&, const std::string& links) {
      std::lock_guard lock(mu);
      added_links.push_back(links);
      return links_added;
    };
    steps.adopt_backups = [this](EngineState&) { ++adoptions; };
    steps.list_own = [this](EngineState&, const std::string& host, const std::string& token,
                            bool) -> Result<std::vector<OwnerRepo>, EngineError> {
      std::lock_guard lock(mu);
      listed_with.push_back(host + " " + token);
      // A host without a scripted list counts as unreachable, which is how a test gets a failed
      // listing.
      if (auto it = own.find(host); it != own.end()) return it->second;
      return fail(EngineError::message("nicht erreichbar"));
    };
    steps.repo_job = [this](EngineState& s, const std::string& id, DownloadPermits&, UpdateMode mode,
                            const CancelToken&) {
      {
        // The lock ends before the hook runs: a hook may take mu itself or wait for other jobs,
        // and either would deadlock if it were still held.
        std::lock_guard lock(mu);
        modes.push_back(mode);
      }
      if (job_hook) job_hook(s, id);
      // Read without the lock, so outcomes may be changed between runs but not while one is going
      // on.
      auto it = outcomes.find(id);
      return it == outcomes.end() ? RepoOutcome::Current : it->second;
    };
    steps.release_check = [this](EngineState&, const std::string& id,
                                 bool) -> Result<std::optional<RelInfo>> {
      std::lock_guard lock(mu);
      release_checked.push_back(id);
      if (auto it = releases.find(id); it != releases.end()) return std::optional<RelInfo>(it->second);
      // Nothing scripted means a check that succeeded and found no release, not a failed check.
      return std::optional<RelInfo>();
    };
    steps.scan_rules = [this](EngineState&) { ++rule_scans; };
    steps.git_probe = [this](EngineState&) { return git_found; };
    steps.mirror_job = [this](EngineState& s, const std::string& id,
                              const CancelToken&) -> Status<JobFailure> {
      {
        std::unique_lock lock(mu);
        // Keeps the run state as it was when the job began, so a test can check the stage's
        // trigger and total afterwards.
        mirror_runs.push_back({id, s.run.copy()});
        max_mirrors = std::max(max_mirrors, ++mirrors_in_flight);
        // Two at once when the stage allows them, so a third would show.
        mirror_wake.notify_all();
        // With pair_up at 1 a job counts itself and goes straight on. With 2 it waits for a second
        // one, and mirror_total frees the odd job at the end: of five, the fifth finds no partner
        // but passes because five runs are recorded.
        mirror_wake.wait(lock,
                         [&] { return mirrors_in_flight >= pair_up || mirror_runs.size() >= mirror_total; });
      }
      if (mirror_hook) mirror_hook(s, id);
      std::lock_guard lock(mu);
      --mirrors_in_flight;
      mirror_wake.notify_all();
      if (mirror_fails.contains(id)) return fail(std::string("kaputt"));
      return ok_unit;
    };
    steps.interim_cleanup = [this](EngineState&) { ++cleanups; };
    return steps;
  }

  // A repository with one unpaused mirror target.
  static RepoEntry mirrored(std::string name) {
    RepoEntry r = make_repo("m", std::move(name));
    MirrorTarget t;
    t.id = "t1";
    r.targets = {t};
    return r;
  }

  // One recorded mirror job, in the order in which the jobs began.
  struct MirrorRun {
    std::string id;
    RunState run;
  };

  AppConfig config_with(std::vector<RepoEntry> repos) {
    AppConfig c;
    c.settings.backup_dir = backup();
    c.repos = std::move(repos);
    return c;
  }

  // The log lists its newest entry first; this turns it round, so the expected lines read in the
  // order they were written.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    auto entries = state->log().entries();
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) out.push_back(it->level + " " + it->message);
    return out;
  }

  // Covers everything the desktop has shown since the test began, across engine restarts, so a
  // test with several runs has to remember the count before each.
  std::vector<std::string> notifications() const {
    std::vector<std::string> out;
    for (const auto& c : desktop.calls_named("notify")) out.push_back(c.detail);
    return out;
  }

  // Guards what the jobs write below. It is not recursive, so nothing holding it may call a hook.
  std::mutex mu;
  std::map<std::string, RepoOutcome> outcomes;
  std::map<std::string, RelInfo> releases;
  std::map<std::string, std::vector<OwnerRepo>> own;
  std::function<void(EngineState&, const std::string&)> job_hook;
  std::vector<UpdateMode> modes;
  std::vector<std::string> release_checked, added_links, listed_with;
  // What the scripted add step reports as the number of repositories added, whatever links it was
  // given.
  std::size_t links_added = 0;
  int adoptions = 0;
  int rule_scans = 0, cleanups = 0;
  bool git_found = true;
  std::condition_variable mirror_wake;
  std::vector<MirrorRun> mirror_runs;
  // pair_up and mirror_total steer the waiting in the scripted mirror job. A test that sets
  // pair_up must set mirror_total to the number of jobs it expects, or the waiting has no proper
  // end.
  std::size_t mirrors_in_flight = 0, max_mirrors = 0, pair_up = 1, mirror_total = 0;
  std::set<std::string> mirror_fails;
  std::function<void(EngineState&, const std::string&)> mirror_hook;
};

// Eight repositories cover each outcome once, and the eighth is paused, so seven are checked.
TEST_F(CheckRunTest, SummaryCountsEveryOutcomeAndTheEndTellsThePageInOrder) {
  AppConfig c = config_with({make_repo("a", "cur"), make_repo("a", "old"), make_repo("a", "new"),
                             make_repo("a", "busy"), make_repo("a", "stop"), make_repo("a", "bad"),
                             make_repo("a", "off"), make_repo("a", "rest")});
  c.repos.back().paused = true;
  EngineState& s = start(std::move(c));
  // Ids carry the branch, as in a/old#main, while the summary names just a/old. a/cur has no entry
  // and therefore counts as current.
  outcomes = {{"a/old#main", RepoOutcome::Outdated}, {"a/new#main", RepoOutcome::Updated},
              {"a/busy#main", RepoOutcome::Busy},    {"a/stop#main", RepoOutcome::Cancelled},
              {"a/bad#main", RepoOutcome::Failed},   {"a/off#main", RepoOutcome::Offline}};
  // A time is set beforehand, so that its removal by the run can be seen.
  s.next_check.set(clock.now() + 5min);

  auto summary = run_check(s, "manual", true, scripted());

  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->trigger, "manual");
  EXPECT_EQ(summary->checked, 7u);
  EXPECT_THAT(summary->updated, ElementsAre("a/new"));
  EXPECT_THAT(summary->outdated, ElementsAre("a/old"));
  // One offline repository among reachable ones is an ordinary failure. The two may finish in
  // either order.
  EXPECT_THAT(summary->failed, UnorderedElementsAre("a/bad", "a/off"));
  // A single job that ends as cancelled does not make the run a cancelled one; that takes a cancel
  // of the run itself.
  EXPECT_FALSE(summary->cancelled);
  EXPECT_FALSE(summary->offline);
  EXPECT_EQ(modes.size(), 7u);
  EXPECT_TRUE(std::all_of(modes.begin(), modes.end(), [](UpdateMode m) { return m == UpdateMode::Update; }));

  EXPECT_EQ(s.settings_snapshot().last_full_check, clock.now());
  EXPECT_EQ(s.next_check.copy(), std::nullopt);
  EXPECT_EQ(s.run.copy(), RunState{});
  EXPECT_EQ(adoptions, 1);
  EXPECT_THAT(log_lines(), ElementsAre("info Prüfung von 7 Repositories gestartet",
                                       "warn Prüfung abgeschlossen: 1 aktualisiert, 2 Fehler"));

  // The claim first, one progress report per job, then the reset, the next check, the snapshot and the
  // summary.
  std::vector<std::string> names;
  for (const auto& e : sink.events())
    if (e.name != "log" && e.name != "repo-updated") names.push_back(e.name);
  // Adds up to 20 events with two for each of the seven jobs. It is an ASSERT because the check of
  // the last four steps back from the end.
  ASSERT_EQ(names.size(), 2u + 7 * 2 + 4);
  EXPECT_EQ(names.front(), "run-state");
  EXPECT_THAT(std::vector<std::string>(names.end() - 4, names.end()),
              ElementsAre("run-state", "next-check", "snapshot", "run-finished"));
  auto states = sink.named("run-state");
  EXPECT_EQ(states.front().json()["running"], true);
  EXPECT_EQ(states.front().json()["total"], 7);
  EXPECT_EQ(states.front().json()["trigger"], "manual");
  // The last state before the reset must show all seven jobs as done.
  EXPECT_EQ(states[states.size() - 2].json()["done"], 7);
  EXPECT_EQ(states.back().json()["running"], false);
  auto finished = sink.named("run-finished").back().json();
  EXPECT_EQ(finished["updated"], nlohmann::json::array({"a/new"}));
  // Compared as raw text because parsing would lose the order of the fields. The failed names are
  // left out between head and tail, since their order varies.
  const std::string head =
      R"({"trigger":"manual","checked":7,"updated":["a/new"],"outdated":["a/old"],"failed")";
  EXPECT_TRUE(sink.named("run-finished").back().payload.starts_with(head));
  EXPECT_TRUE(sink.named("run-finished").back().payload.ends_with(R"(],"cancelled":false,"offline":false})"));
  EXPECT_TRUE(notifications().empty());  // a manual run never notifies
}

// A run that was cut short is followed by another after 30 minutes. It counts as a full check as
// soon as one repository was really reached, so a cancel after a current one stores the time, and
// a run with everything offline or cancelled does not.
TEST_F(CheckRunTest, OfflineAndCancelledRunsRetryInHalfAnHour) {
  struct Case {
    const char* name;
    std::vector<RepoOutcome> outcomes;
    bool cancel_in_job;
    const char* line;
    bool full_check;
  };
  const Case cases[] = {
      {"all offline",
       {RepoOutcome::Offline, RepoOutcome::Offline},
       false,
       "warn Keine Verbindung zu GitHub – neuer Versuch in 30 Minuten",
       false},
      {"cancelled after a current one",
       {RepoOutcome::Current, RepoOutcome::Cancelled},
       true,
       "success Prüfung abgebrochen",
       true},
      {"cancelled with nothing reached",
       {RepoOutcome::Cancelled, RepoOutcome::Cancelled},
       true,
       "success Prüfung abgebrochen",
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case gets a fresh engine, so neither the stored check time nor the log carries over
    // from the case before.
    EngineState& s = start(config_with({make_repo("a", "x"), make_repo("b", "x")}));
    sink.clear();
    outcomes = {{"a/x#main", tc.outcomes[0]}, {"b/x#main", tc.outcomes[1]}};
    job_hook = [&](EngineState& st, const std::string&) {
      if (tc.cancel_in_job) cancel_run(st);
    };
    auto summary = run_check(s, "auto", true, scripted());
    ASSERT_TRUE(summary);
    EXPECT_EQ(s.next_check.copy(), clock.now() + 30min);
    EXPECT_EQ(s.settings_snapshot().last_full_check.has_value(), tc.full_check);
    EXPECT_EQ(log_lines().back(), tc.line);
    EXPECT_TRUE(notifications().empty());
    // The cancel belonged to the run that ended: the next run is not cancelled by it.
    job_hook = nullptr;
    outcomes.clear();
    auto next = run_check(s, "manual", true, scripted());
    ASSERT_TRUE(next);
    EXPECT_FALSE(next->cancelled);
    // The following complete run takes the early retry back.
    EXPECT_EQ(s.next_check.copy(), std::nullopt);
  }
}

TEST_F(CheckRunTest, ACancelBetweenStagesSkipsTheReleaseChecksWhileStartedJobsFinish) {
  std::vector<RepoEntry> repos;
  for (const char* owner : {"a", "b", "c"}) {
    repos.push_back(make_repo(owner, "x"));
    repos.back().rel.notify = true;
  }
  EngineState& s = start(config_with(repos));
  outcomes = {{"a/x#main", RepoOutcome::Updated}};
  std::atomic<int> finished{0};
  std::mutex gate_mu;
  std::condition_variable gate;
  int entered = 0;
  // Works as a barrier: each job waits until all three are inside, and then one of them cancels.
  // This needs three jobs at the same time; with fewer the wait would not end.
  job_hook = [&](EngineState& st, const std::string& id) {
    std::unique_lock lock(gate_mu);
    ++entered;
    gate.notify_all();
    // Every job is under way when the cancel comes, and each still ends normally.
    gate.wait(lock, [&] { return entered == 3; });
    if (id == "b/x#main") cancel_run(st);
    ++finished;
  };

  auto summary = run_check(s, "auto", true, scripted());

  ASSERT_TRUE(summary);
  EXPECT_EQ(finished.load(), 3);
  EXPECT_EQ(summary->checked, 3u);
  EXPECT_TRUE(summary->cancelled);
  // All three ask for release notifications, so the empty list comes from the cancel alone.
  EXPECT_TRUE(release_checked.empty());
  EXPECT_EQ(s.next_check.copy(), clock.now() + 30min);
  // A cancelled automatic run still tells of what it stored.
  EXPECT_THAT(notifications(), ElementsAre("1 Repository gesichert\nNeue Stände: a/x"));
}

TEST_F(CheckRunTest, ACancelAskedBeforeTheRunDoesNotReachIt) {
  EngineState& s = start(config_with({make_repo("a", "x")}));
  cancel_run(s);
  // Starts as true, so the test also fails if the job is not run at all.
  bool job_saw_cancel = true;
  RunSteps steps = scripted();
  steps.repo_job = [&](EngineState&, const std::string&, DownloadPermits&, UpdateMode, const CancelToken& c) {
    job_saw_cancel = c.cancelled();
    return RepoOutcome::Current;
  };
  auto summary = run_check(s, "manual", true, steps);
  ASSERT_TRUE(summary);
  EXPECT_FALSE(job_saw_cancel);
  EXPECT_FALSE(summary->cancelled);
}

TEST_F(CheckRunTest, AJobThatThrowsCountsAsFailedAndTheRunGoesOn) {
  EngineState& s = start(config_with({make_repo("a", "x"), make_repo("b", "x")}));
  job_hook = [](EngineState&, const std::string& id) {
    if (id == "a/x#main") throw std::runtime_error("broken");
  };
  auto summary = run_check(s, "manual", true, scripted());
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->checked, 2u);
  // The exception stays within its own job: b/x is still checked, and the run state is given back
  // at the end.
  EXPECT_THAT(summary->failed, ElementsAre("a/x"));
  EXPECT_EQ(s.run.copy(), RunState{});
}

TEST_F(CheckRunTest, ASecondRunIsRefusedWithoutATrace) {
  EngineState& s = start(config_with({make_repo("a", "x")}));
  std::mutex m;
  std::condition_variable cv;
  bool inside = false, go = false;
  // Holds the first run inside its job, so the second one meets a run state that is certainly
  // claimed.
  job_hook = [&](EngineState&, const std::string&) {
    std::unique_lock lock(m);
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
  };
  const RunSteps steps = scripted();
  std::optional<RunSummary> first;
  std::thread runner([&] { first = run_check(s, "manual", true, steps); });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return inside; });
  }
  const auto lines_before = log_lines();
  const auto events_before = sink.events().size();
  // No ASSERT may stand between here and the join: leaving the test with the thread still joinable
  // would end the whole program.
  EXPECT_EQ(run_check(s, "auto", true, steps), std::nullopt);
  EXPECT_EQ(log_lines(), lines_before);
  EXPECT_EQ(sink.events().size(), events_before);
  {
    // Changed under the lock, so the waiting job cannot miss the signal between its test of go and
    // its sleep.
    std::lock_guard lock(m);
    go = true;
  }
  cv.notify_all();
  runner.join();
  EXPECT_TRUE(first);
  // Still one, so the refused run did not adopt backups either.
  EXPECT_EQ(adoptions, 1);
}

TEST_F(CheckRunTest, NoMoreThanEightJobsAtOnceAndAnEmptyListStillRunsTheStages) {
  std::vector<RepoEntry> repos;
  for (int i = 0; i < 20; ++i) repos.push_back(make_repo("o", "r" + std::to_string(i)));
  EngineState& s = start(config_with(repos));
  std::atomic<int> now{0}, most{0};
  job_hook = [&](EngineState& st, const std::string& id) {
    // Every check saves; the run makes them one write.
    st.config.with([&](AppConfig& c) { c.settings.adopt_ignored.push_back(id); });
    (void)save_config(st);
    int n = ++now;
    // Raises the maximum without a lock. A failed exchange reloads m, and the loop ends once this
    // count is stored or another job has stored one at least as high.
    for (int m = most.load(); n > m && !most.compare_exchange_weak(m, n);) {
    }
    // Gives the jobs time to overlap; without it the highest count could stay at 1.
    std::this_thread::sleep_for(2ms);
    --now;
  };
  const auto writes = s.state_file().files_written();
  ASSERT_TRUE(run_check(s, "manual", false, scripted()));
  // Twenty saves end in at most three writes.
  EXPECT_LE(s.state_file().files_written() - writes, 3u);
  // Reads the file back from disk to show that joining the writes lost none of the twenty entries.
  EXPECT_EQ(read_app_config(test::read_file(s.paths().config_file)).value().settings.adopt_ignored.size(),
            20u);
  EXPECT_LE(most.load(), 8);
  // The lower bound shows that jobs do run side by side, so the limit of eight is really tested.
  EXPECT_GE(most.load(), 2);
  // The false passed to run_check selects this mode; the runs called with true update.
  EXPECT_EQ(modes.front(), UpdateMode::CheckOnly);

  // No repository at all: the run state is still claimed with 0, the release stage still runs.
  EngineState& empty = start(config_with({}));
  auto summary = run_check(empty, "auto", true, scripted());
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->checked, 0u);
  // With no repository nothing can be unreachable, so an empty run must not be taken for an
  // offline one.
  EXPECT_FALSE(summary->offline);
  EXPECT_THAT(log_lines(), ElementsAre("info Automatische Prüfung von 0 Repositories gestartet",
                                       "success Prüfung abgeschlossen: 0 aktualisiert, 0 Fehler"));
  EXPECT_TRUE(empty.settings_snapshot().last_full_check);
}

TEST_F(CheckRunTest, PausedRepositoriesGetNoJobButTheirLinkFile) {
  AppConfig c = config_with({make_repo("a", "x"), make_repo("b", "x")});
  c.repos[1].paused = true;
  c.repos[1].rel.notify = true;
  EngineState& s = start(std::move(c));
  // The folder is laid by the test, as no job runs for the paused repository.
  std::filesystem::create_directories(backup() / "b" / "x");
  std::vector<std::string> jobs;
  job_hook = [&](EngineState&, const std::string& id) {
    std::lock_guard lock(mu);
    jobs.push_back(id);
  };
  ASSERT_TRUE(run_check(s, "manual", true, scripted()));
  EXPECT_THAT(jobs, ElementsAre("a/x#main"));
  EXPECT_TRUE(release_checked.empty());
  // The repository is fixed to main, so its link leads to that branch and not to the bare
  // repository page.
  EXPECT_EQ(test::read_file(backup() / "b" / "x" / "Repository.url"),
            "[InternetShortcut]\r\nURL=https://github.com/b/x/tree/main\r\n");
}

// Six own repositories are offered and two are imported. me/Tracked and me/Ignored match their
// entries despite the capital letter, the fork is left out, and so is the one without a full name.
// me/fixed is listed at branch dev only, which does not cover the default branch, so it is
// imported as well.
TEST_F(CheckRunTest, OwnRepositoriesAreImportedUnlessTrackedIgnoredForksOrNameless) {
  AppConfig c = config_with({make_repo("me", "tracked", std::nullopt), make_repo("me", "fixed", "dev")});
  c.settings.github_auto_import = true;
  // The blanks around the token must be gone before it is used, as the check of listed_with shows.
  c.settings.github_token = Secret::of("  gh-token ");
  c.settings.gitlab_token = Secret::of("gl-token");
  c.settings.github_import_ignored = {"github.com:me/ignored"};
  EngineState& s = start(std::move(c));
  auto repo = [](std::string full, bool fork = false) {
    OwnerRepo r;
    r.name = full.substr(full.find('/') + 1);
    r.full_name = std::move(full);
    r.fork = fork;
    return r;
  };
  OwnerRepo nameless;
  nameless.name = "nameless";
  // Only github.com is scripted, so the listing of gitlab.com fails. That costs a warning but does
  // not hold up the import from the other host.
  own["github.com"] = {repo("me/Tracked"),    repo("me/fixed"), repo("me/Ignored"),
                       repo("me/fork", true), nameless,         repo("me/New")};
  links_added = 2;

  ASSERT_TRUE(run_check(s, "manual", true, scripted()));

  EXPECT_THAT(listed_with, ElementsAre("github.com gh-token", "gitlab.com gl-token"));
  // All links go to the add step in one call, one to a line.
  EXPECT_THAT(added_links, ElementsAre("https://github.com/me/fixed\nhttps://github.com/me/New"));
  auto lines = log_lines();
  EXPECT_EQ(lines[0], "warn Eigene Repositories auf gitlab.com nicht abrufbar: nicht erreichbar");
  EXPECT_EQ(lines[1], "success 2 neue eigene Repositories automatisch hinzugefügt");
}

// An update hides the hint about outdated repositories, while failures get a notification of their
// own after it. With notifications switched off neither is shown.
TEST_F(CheckRunTest, EndNotificationsOfAutomaticRuns) {
  struct Case {
    const char* name;
    bool english;
    bool notifications;
    std::vector<RepoOutcome> outcomes;  // for a/x, b/x, c/x, d/x, e/x
    std::vector<std::string> shown;
  };
  using O = RepoOutcome;
  const Case cases[] = {
      {"updated and outdated",
       false,
       true,
       {O::Updated, O::Outdated, O::Current, O::Current, O::Current},
       {"1 Repository gesichert\nNeue Stände: a/x"}},
      {"one outdated",
       true,
       true,
       {O::Current, O::Outdated, O::Current, O::Current, O::Current},
       {"Updates available\nb/x has a new version."}},
      {"two outdated",
       false,
       true,
       {O::Outdated, O::Outdated, O::Current, O::Current, O::Current},
       {"Updates verfügbar\n2 Repositories haben neue Stände."}},
      {"failure beside an update",
       true,
       true,
       {O::Updated, O::Failed, O::Current, O::Current, O::Current},
       {"1 repository backed up\nNew versions: a/x", "Some backups failed\nAffected: b/x"}},
      {"notifications off", false, false, {O::Updated, O::Failed, O::Current, O::Current, O::Current}, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    set_ui_english(tc.english);
    AppConfig c = config_with({make_repo("a", "x"), make_repo("b", "x"), make_repo("c", "x"),
                               make_repo("d", "x"), make_repo("e", "x")});
    c.settings.notifications = tc.notifications;
    EngineState& s = start(std::move(c));
    // Earlier cases have left their notifications on the desktop, so the comparison starts behind
    // them.
    const std::size_t before = notifications().size();
    outcomes.clear();
    const auto ids = s.config.copy().repos;
    for (std::size_t i = 0; i < 5; ++i) outcomes[ids[i].id] = tc.outcomes[i];
    ASSERT_TRUE(run_check(s, "auto", true, scripted()));
    auto all = notifications();
    EXPECT_EQ(std::vector<std::string>(all.begin() + before, all.end()), tc.shown);
  }
}

TEST_F(CheckRunTest, FiveUpdatedNameTwoAndCountTheRest) {
  std::vector<RepoEntry> repos;
  for (const char* owner : {"a", "b", "c", "d", "e"}) repos.push_back(make_repo(owner, "x"));
  EngineState& s = start(config_with(repos));
  for (const auto& r : repos) outcomes[r.id] = RepoOutcome::Updated;
  ASSERT_TRUE(run_check(s, "auto", true, scripted()));
  auto shown = notifications();
  ASSERT_EQ(shown.size(), 1u);
  // Which two are named depends on the jobs that finish first, so just the beginning and the end
  // are fixed.
  EXPECT_TRUE(shown[0].starts_with("5 Repositories gesichert\nNeue Stände: ")) << shown[0];
  EXPECT_TRUE(shown[0].ends_with(" und 3 weitere")) << shown[0];

  // Up to three names are written out. From four on two are named and the rest counted: five give
  // two names and 3 more, four give two and 2 more.
  EXPECT_EQ(updated_names_text({"a/x", "b/x", "c/x", "d/x", "e/x"}), "a/x, b/x und 3 weitere");
  EXPECT_EQ(updated_names_text({"a/x", "b/x", "c/x"}), "a/x, b/x, c/x");
  set_ui_english(true);
  EXPECT_EQ(updated_names_text({"a/x", "b/x", "c/x", "d/x"}), "a/x, b/x and 2 more");
}

TEST_F(CheckRunTest, ReleaseNotificationsOfAutomaticRuns) {
  std::vector<RepoEntry> repos;
  for (const char* owner : {"a", "b", "c", "d", "e"}) {
    repos.push_back(make_repo(owner, std::string(owner) + "tool"));
    repos.back().rel.notify = true;
  }
  set_ui_english(true);
  EngineState& s = start(config_with(repos));
  // The fifth repository gets no release: five are checked and four reported. The names are empty,
  // so the tags are shown, three in full and the last as a count.
  for (int i = 0; i < 4; ++i)
    releases[repos[i].id] = RelInfo{.tag = "v" + std::to_string(i + 1), .name = "", .kind = "stable"};
  ASSERT_TRUE(run_check(s, "auto", true, scripted()));
  EXPECT_EQ(release_checked.size(), 5u);
  EXPECT_THAT(notifications(), ElementsAre("4 new releases\natool v1, btool v2, ctool v3 and 1 more"));

  // One release: its name, else its tag; shown even with notifications off, and only for automatic runs.
  set_ui_english(false);
  AppConfig c = config_with({repos[0]});
  c.settings.notifications = false;
  EngineState& one = start(std::move(c));
  releases = {{repos[0].id, RelInfo{.tag = "v9", .name = "Großes Update", .kind = "stable"}}};
  const std::size_t before = notifications().size();
  // A manual run finds the same release and stays silent; the automatic run after it still reports
  // it.
  ASSERT_TRUE(run_check(one, "manual", true, scripted()));
  EXPECT_EQ(notifications().size(), before);
  ASSERT_TRUE(run_check(one, "auto", true, scripted()));
  EXPECT_EQ(notifications().back(), "Neues Release: atool\nGroßes Update");
}

// The run with its real repository jobs over the fake forge: one repository whose newest version has the
// head, one the forge does not know.
TEST_F(CheckRunTest, RealJobsOverTheFakeForge) {
  test::FakeServer server;
  test::FakeNetwork net(server);
  const std::string head(40, 'a');
  server.on("GET", "/octo/tool.git/info/refs?service=git-upload-pack",
            test::FakeReply::text(test::ref_advertisement({{"main", head}}, "main")), "github.com");
  server.on("GET", "/repos/octo/tool", test::FakeReply::json(R"({"stargazers_count": 7})"));
  server.on("GET", "/repos/octo/tool/commits/*", test::FakeReply::json(R"({"commit": {"message": "S"}})"));
  EngineState& s = start(config_with({make_repo("octo", "tool"), make_repo("octo", "gone")}));
  // The file name carries the first seven digits of the head, so the stored version is the current
  // one and nothing has to be fetched.
  put_file("octo/tool/tool_main_2026-01-01_120000_" + head.substr(0, 7) + ".zip", 30);

  auto summary = run_check(s, "manual", true);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->checked, 2u);
  EXPECT_TRUE(summary->updated.empty());
  EXPECT_THAT(summary->failed, ElementsAre("octo/gone"));
  // The forge has no reply for octo/gone, and the failure is kept with the repository as well as
  // in the summary.
  EXPECT_TRUE(s.find_repo("octo/gone#main")->remote.error);
  EXPECT_EQ(s.find_repo("octo/tool#main")->remote.sha, head);
  EXPECT_EQ(log_lines().back(), "warn Prüfung abgeschlossen: 0 aktualisiert, 1 Fehler");
  // No archive may be requested, neither for the current repository nor for the unknown one.
  for (const auto& r : server.requests()) EXPECT_EQ(r.path().find("zipball"), std::string::npos) << r.target;
}

// Of seven repositories three qualify: one with an active mirror target, one with a local copy and
// one with an active drive target. A paused repository, one with nothing but paused targets and
// one without targets are passed over.
TEST_F(CheckRunTest, TheMirrorStageTakesItsCandidatesInListOrderUnderItsOwnTrigger) {
  RepoEntry paused = mirrored("paused");
  paused.paused = true;
  RepoEntry only_paused = mirrored("only-paused-targets");
  only_paused.targets[0].paused = true;
  RepoEntry copy = make_repo("m", "copy");
  copy.local_copy = true;
  RepoEntry drive = make_repo("m", "drive");
  drive.drive = {DriveTarget{}};
  RepoEntry drive_paused = make_repo("m", "drive-paused");
  drive_paused.drive = {DriveTarget{}};
  drive_paused.drive[0].paused = true;
  AppConfig c =
      config_with({paused, only_paused, mirrored("one"), copy, make_repo("m", "plain"), drive, drive_paused});
  // One job at a time: with two, the second can record itself before the first.
  c.settings.parallel_mirrors = 1;
  EngineState& s = start(std::move(c));
  mirror_total = 3;

  auto summary = run_check(s, "auto", true, scripted());
  ASSERT_TRUE(summary);
  ASSERT_EQ(mirror_runs.size(), 3u);
  EXPECT_EQ(mirror_runs[0].id, "m/one#main");
  EXPECT_EQ(mirror_runs[1].id, "m/copy#main");
  EXPECT_EQ(mirror_runs[2].id, "m/drive#main");
  EXPECT_EQ(mirror_runs[0].run.trigger, "auto:mirror");
  // The stage counts its own three candidates, not the repositories checked before it.
  EXPECT_EQ(mirror_runs[0].run.total, 3u);
  // The trigger with the added :mirror belongs to the stage; the summary keeps that of the run.
  EXPECT_EQ(summary->trigger, "auto");
  EXPECT_EQ(rule_scans, 0) << "no rules, no scan";
  EXPECT_EQ(cleanups, 1);
  EXPECT_THAT(log_lines(),
              ::testing::Contains("success Spiegeln abgeschlossen: 3 in Ordnung, 0 mit Hinweis oder Fehler"));
  auto states = sink.named("run-state");
  // The last progress report of the stage must reach 3 of 3; looking at all states avoids relying
  // on its position.
  bool saw_mirror_done = false;
  for (const auto& e : states)
    if (e.json()["trigger"] == "auto:mirror" && e.json()["done"] == 3) saw_mirror_done = true;
  EXPECT_TRUE(saw_mirror_done);
}

TEST_F(CheckRunTest, NoMoreMirrorJobsAtOnceThanParallelMirrors) {
  AppConfig c = config_with({mirrored("a"), mirrored("b"), mirrored("c"), mirrored("d"), mirrored("e")});
  c.settings.parallel_mirrors = 2;
  // A single rule is enough for the scan, which then runs once for the whole run and not once for
  // each repository.
  c.settings.rules = {Rule{}};
  EngineState& s = start(std::move(c));
  // Each job waits for a partner, so two are surely in flight together and a third let in by
  // mistake would raise max_mirrors to 3.
  pair_up = 2;
  mirror_total = 5;
  ASSERT_TRUE(run_check(s, "manual", true, scripted()));
  EXPECT_EQ(mirror_runs.size(), 5u);
  EXPECT_EQ(max_mirrors, 2u);
  EXPECT_EQ(rule_scans, 1);
}

TEST_F(CheckRunTest, ACheckOnlyRunHasNoMirrorStageButItsCleanUp) {
  EngineState& s = start(config_with({mirrored("a")}));
  mirror_total = 1;
  ASSERT_TRUE(run_check(s, "manual", false, scripted()));
  EXPECT_TRUE(mirror_runs.empty());
  EXPECT_EQ(cleanups, 1);
}

TEST_F(CheckRunTest, ACancelInTheMirrorStageStartsNoFurtherJobAndSkipsTheReleases) {
  AppConfig c = config_with({mirrored("a"), mirrored("b"), mirrored("c")});
  // One job at a time, so the cancel from the first comes before the second could start.
  c.settings.parallel_mirrors = 1;
  for (auto& r : c.repos) r.rel.notify = true;
  EngineState& s = start(std::move(c));
  mirror_total = 1;
  mirror_hook = [](EngineState& st, const std::string&) { cancel_run(st); };
  auto summary = run_check(s, "manual", true, scripted());
  ASSERT_TRUE(summary);
  EXPECT_EQ(mirror_runs.size(), 1u);
  EXPECT_TRUE(release_checked.empty());
  EXPECT_TRUE(summary->cancelled);
  EXPECT_TRUE(summary->failed.empty()) << "jobs not started are no problems";
  EXPECT_EQ(cleanups, 1) << "the clean-up also runs after a cancel";
  // The job that cancelled still ends well and counts as in order; the two that did not start are
  // listed as cancelled.
  EXPECT_THAT(log_lines(), ::testing::Contains("success Spiegeln abgeschlossen: 1 in Ordnung, 0 mit Hinweis "
                                               "oder Fehler, 2 abgebrochen"));
}

TEST_F(CheckRunTest, MirrorProblemsReachTheSummaryOnce) {
  EngineState& s = start(config_with({mirrored("a"), mirrored("b"), mirrored("c")}));
  // m/a fails in both its check and its mirror job but is named once. A failed check does not keep
  // it out of the mirror stage, so one of three is in order and two are problems.
  outcomes = {{"m/a#main", RepoOutcome::Failed}};
  mirror_fails = {"m/a#main", "m/c#main"};
  mirror_total = 3;
  auto summary = run_check(s, "manual", true, scripted());
  ASSERT_TRUE(summary);
  EXPECT_THAT(summary->failed, ElementsAre("m/a", "m/c"));
  EXPECT_THAT(log_lines(),
              ::testing::Contains("warn Spiegeln abgeschlossen: 1 in Ordnung, 2 mit Hinweis oder Fehler"));
}

TEST_F(CheckRunTest, WithoutGitEveryCandidateIsAProblem) {
  EngineState& s = start(config_with({mirrored("a"), mirrored("b"), mirrored("c")}));
  connect_mirror_steps(s);
  RunSteps steps = scripted();
  steps.git_probe = default_run_steps().git_probe;  // the real probe, with no git to find
  // Stays in force until the test ends and so covers the run below.
  test::NoProgramsOnPath no_git;
  auto summary = run_check(s, "manual", true, steps);
  ASSERT_TRUE(summary);
  EXPECT_TRUE(mirror_runs.empty());
  // No job ran, yet all three are reported, in list order.
  EXPECT_THAT(summary->failed, ElementsAre("m/a", "m/b", "m/c"));
  const auto lines = log_lines();
  const auto missing = std::find(lines.begin(), lines.end(),
                                 "error Spiegeln nicht möglich: Git ist nicht installiert (git-scm.com).");
  ASSERT_NE(missing, lines.end());
  // The summary line has to follow the error directly; this makes sure there is a line to look at.
  ASSERT_NE(missing + 1, lines.end());
  EXPECT_EQ(*(missing + 1), "warn Spiegeln abgeschlossen: 0 in Ordnung, 3 mit Hinweis oder Fehler");
}

// Two kinds of leftovers are covered: the interim copy of a repository without a local backup,
// which stays while that repository is in use, and the shared staging folder, which stays while
// any job runs.
TEST_F(CheckRunTest, TheCleanUpLeavesWhatAJobMayStillUse) {
  RepoEntry idle = make_repo("n", "idle");
  idle.no_local = true;
  RepoEntry claimed = make_repo("n", "claimed");
  claimed.no_local = true;
  EngineState& s = start(config_with({idle, claimed, make_repo("n", "kept")}));
  const fs::path idle_copy = *local_copy_path(s, idle), claimed_copy = *local_copy_path(s, claimed);
  const fs::path staged = mirror_temp_folder(s, true) / "1-file";
  for (const fs::path& p : {idle_copy, claimed_copy}) fs::create_directories(p);
  fs::create_directories(staged);
  // From here n/claimed counts as being worked on, while n/idle does not.
  ASSERT_TRUE(s.claim_repo(claimed.id));

  clean_up_interim_copies(s);
  EXPECT_FALSE(fs::exists(idle_copy));
  EXPECT_TRUE(fs::exists(claimed_copy));
  EXPECT_TRUE(fs::exists(staged)) << "a job is running";

  // Ends the claim, so what protects the copy in the next block is the busy mark alone.
  s.store_repo_activity(claimed.id, RepoIdle{});
  {
    const BusyMark mark(s, claimed.id);
    clean_up_interim_copies(s);
    EXPECT_TRUE(fs::exists(claimed_copy)) << "a command's job holds it";
    EXPECT_TRUE(fs::exists(staged));
  }
  // The mark ended with its block. Nothing is in use now, so the copy and the whole staging folder
  // go.
  clean_up_interim_copies(s);
  EXPECT_FALSE(fs::exists(claimed_copy));
  EXPECT_FALSE(fs::exists(mirror_temp_folder(s, true)));
}

}  // namespace
}  // namespace kestrin
