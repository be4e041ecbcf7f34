/*
 * Drives the jobs around a repository check: a single job, a batch with its limits, the list job
 * in the background, the single update and the retry of failed entries. A fake server answers the
 * lookups and, where a test needs them, the archive downloads; other tests pass in a download that
 * stores nothing. The tests then read the results from the entries, the log, the events and the
 * state file. Background jobs have to be waited for with wait_idle() before their results are
 * read, while the run_, update_ and retry_ calls are checked right after they return.
 */
#include "engine/repo_jobs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/list_job.hpp"
#include "support/engine_fixture.hpp"
#include "support/fake_server.hpp"
#include "support/forge_archive.hpp"
#include "support/printers.hpp"

namespace kestrin {
namespace {

using namespace std::chrono_literals;
using test::FakeReply;
using test::FakeRequest;

const std::string kHead(40, 'a');
const std::string kOffline = "Keine Verbindung zu GitHub – bitte Internetverbindung prüfen.";

// The most requests of one kind the fake saw at the same time. Until `limit` of them have been in flight
// together each request waits (for a while) for the others, so that a busy machine cannot keep the jobs
// from reaching their limits.
class InFlight {
 public:
  explicit InFlight(int limit) : limit_(limit) {}
  FakeReply hold(FakeReply reply) {
    const int now = ++current_;
    // Raises the maximum without a lock. When the exchange fails, `seen` is reloaded with the
    // current maximum: with now at 3 and seen at 2 it writes 3, but if another thread has stored 4
    // meanwhile, the loop ends and 4 stays.
    for (int seen = max_.load(); now > seen && !max_.compare_exchange_weak(seen, now);) {
    }
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    // Waits on the maximum and not on the current count, so once the limit has been reached later
    // requests pass straight through. The deadline keeps a job that stays below its limit from
    // hanging the test.
    while (max_.load() < limit_ && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(2ms);
    std::this_thread::sleep_for(20ms);  // room for one too many to show up
    --current_;
    return reply;
  }
  int max() const { return max_.load(); }

 private:
  std::atomic<int> current_{0};
  std::atomic<int> max_{0};
  const int limit_;
};

class RepoJobsTest : public test::EngineFixture {
 protected:
  RepoJobsTest() { server.on("GET", "/repos/*", FakeReply::json("{}")); }
  // Ends the state before the fake server and network, which are destroyed ahead of the base class
  // members.
  ~RepoJobsTest() override { state.reset(); }

  static std::string refs_target(const std::string& name) {
    return "/octo/" + name + ".git/info/refs?service=git-upload-pack";
  }
  void serve_head(const std::string& name, const std::string& sha = kHead) {
    server.on("GET", refs_target(name), FakeReply::text(test::ref_advertisement({{"main", sha}}, "main")),
              "github.com");
  }
  void start_with(std::vector<RepoEntry> repos, std::uint32_t downloads = 3) {
    AppConfig config;
    config.settings.backup_dir = backup();
    config.settings.parallel_downloads = downloads;
    config.repos = std::move(repos);
    start(std::move(config));
  }
  // One line per entry, as in "error octo/down ..."; an entry without a repository shows "-" in
  // place of the label.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    for (const LogEntry& e : state->log().entries())
      out.push_back(e.level + " " + e.repo.value_or("-") + " " + e.message);
    return out;
  }
  // A download that stores nothing: these tests are about the jobs around it.
  static Result<RepoOutcome, EngineError> stored(EngineState&, const SnapshotJob&) {
    return RepoOutcome::Updated;
  }

  test::FakeServer server;
  test::FakeNetwork net{server};
};

TEST_F(RepoJobsTest, OutcomesAndWhatTheyLeaveBehind) {
  // The reply breaks off after 10 bytes, so the lookup ends as a lost connection and the outcome
  // is Offline. The complete 404 answer for "gone" counts as Failed.
  FakeReply cut = FakeReply::text(test::ref_advertisement({{"main", kHead}}, "main"));
  cut.drop_after = 10;
  server.on("GET", refs_target("down"), cut, "github.com");
  server.on("GET", refs_target("gone"), FakeReply::text("no", 404), "github.com");
  serve_head("fine");
  start_with(
      {test::make_repo("octo", "down"), test::make_repo("octo", "gone"), test::make_repo("octo", "fine")});
  DownloadPermits permits(1);
  const CancelToken cancel = state->quit_token();

  EXPECT_EQ(run_repo_job(*state, "octo/down#main", permits, UpdateMode::Update, cancel, stored),
            RepoOutcome::Offline);
  // The entry keeps the plain sentence for display, while the log line adds the details in
  // brackets.
  EXPECT_EQ(state->find_repo("octo/down#main")->remote.error, kOffline);
  EXPECT_EQ(state->find_repo("octo/down#main")->remote.checked_at, clock.now());
  auto log = state->log().entries();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].level, "error");
  EXPECT_EQ(log[0].repo, "octo/down");
  EXPECT_TRUE(log[0].message.starts_with(kOffline + " (")) << log[0].message;
  EXPECT_TRUE(log[0].message.ends_with(")"));

  EXPECT_EQ(run_repo_job(*state, "octo/gone#main", permits, UpdateMode::Update, cancel, stored),
            RepoOutcome::Failed);
  EXPECT_EQ(state->find_repo("octo/gone#main")->remote.error, engine_error_text(EngineError::not_found()));

  // An id no repository has: an error line without a label, nothing stored.
  const AppConfig before = state->config.copy();
  EXPECT_EQ(run_repo_job(*state, "octo/none", permits, UpdateMode::Update, cancel, stored),
            RepoOutcome::Failed);
  EXPECT_EQ(state->config.copy(), before);
  // The log lists the newest entry first, so front() is the line of the job that just ran.
  EXPECT_EQ(log_lines().front(), "error - Unbekanntes Repository.");

  // Another job holds the repository: busy, and nothing at all happens.
  state->set_repo_activity("octo/fine#main", RepoMirroring{"Spiegeln"});
  sink.clear();
  EXPECT_EQ(run_repo_job(*state, "octo/fine#main", permits, UpdateMode::Update, cancel, stored),
            RepoOutcome::Busy);
  EXPECT_EQ(sink.events().size(), 0u);
  EXPECT_EQ(state->repo_activity("octo/fine#main"), RepoActivity(RepoMirroring{"Spiegeln"}));
  // The activity was set by hand, so no claim will release it. Left in place, it would make the
  // following jobs Busy.
  state->set_repo_activity("octo/fine#main", RepoIdle{});

  // A cancel leaves no trace; the job ends idle.
  const std::size_t lines = state->log().entries().size();
  const CancelToken cancelled = test::cancelled_run_token(*state);
  EXPECT_EQ(run_repo_job(*state, "octo/fine#main", permits, UpdateMode::Update, cancelled, stored),
            RepoOutcome::Cancelled);
  EXPECT_EQ(state->log().entries().size(), lines);
  EXPECT_EQ(state->find_repo("octo/fine#main")->remote.error, std::nullopt);
  EXPECT_EQ(state->repo_activity("octo/fine#main"), RepoActivity(RepoIdle{}));

  sink.clear();
  EXPECT_EQ(run_repo_job(*state, "octo/fine#main", permits, UpdateMode::Update, state->quit_token(), stored),
            RepoOutcome::Updated);
  EXPECT_EQ(state->repo_activity("octo/fine#main"), RepoActivity(RepoIdle{}));
  // Checking at the start, the check's own view, the idle end.
  EXPECT_EQ(sink.count("repo-updated"), 3u);
}

TEST_F(RepoJobsTest, TwentyRepositoriesWithThreeDownloads) {
  // The static locals build the archive once and keep it until the program ends, so the reference
  // stays valid after the lambda returns. The folder is declared first because the archive is made
  // in it.
  const test::GitArchive& zip = [] {
    static test::TempDir repo;
    static const test::GitArchive a = test::make_git_archive(repo.path());
    return std::cref(a);
  }();
  // Twenty repositories are more than either limit. Eight lookups at once is the job's own bound,
  // while the three downloads come from the setting passed to start_with.
  InFlight lookups(8), downloads(3);
  std::vector<RepoEntry> repos;
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    const std::string name = "r" + std::to_string(i);
    repos.push_back(test::make_repo("octo", name));
    ids.push_back(repos.back().id);
    // The advertised commit is the one the archive was made from, so lookup and download agree.
    // The handler keeps `refs` by value because the loop variable is gone when the request
    // arrives; the counters are shared by reference, so that requests are counted together.
    const FakeReply refs = FakeReply::text(test::ref_advertisement({{"main", zip.commit}}, "main"));
    server.on(
        "GET", refs_target(name), [&, refs](const FakeRequest&) { return lookups.hold(refs); }, "github.com");
  }
  FakeReply archive = FakeReply::text(zip.zip);
  archive.content_type = "application/zip";
  server.on(
      "GET", "/octo/*", [&, archive](const FakeRequest&) { return downloads.hold(archive); },
      "codeload.github.com");
  start_with(repos, 3);

  run_repo_jobs(*state, ids, UpdateMode::Update, state->quit_token());
  // Equality checks both sides: a lower maximum means the jobs did not use their slots, a higher
  // one that the limit was broken.
  EXPECT_EQ(lookups.max(), 8);
  EXPECT_EQ(downloads.max(), 3);
  for (const RepoEntry& r : repos) {
    SCOPED_TRACE(r.id);
    EXPECT_EQ(state->find_repo(r.id)->remote.last_download_at, clock.now());
    EXPECT_EQ(state->repo_activity(r.id), RepoActivity(RepoIdle{}));
  }
  // A batch of jobs is not a run: the run state keeps its defaults and no run-state event is sent,
  // yet the tray tooltip is not left empty.
  EXPECT_EQ(state->run.copy(), RunState{});
  EXPECT_EQ(sink.count("run-state"), 0u);
  EXPECT_NE(desktop.tooltip(), "");
}

TEST_F(RepoJobsTest, ListJobAfterACancelledRunChecksItsRepositories) {
  serve_head("one");
  serve_head("two");
  start_with({test::make_repo("octo", "one"), test::make_repo("octo", "two")});
  // Each repository already has a version with the head, so the job ends after the check and needs
  // no archive from the server.
  for (const std::string name : {"one", "two"})
    put_file("octo/" + name + "/" + name + "_main_2025-12-01_120000_" + kHead.substr(0, 7) + ".zip", 30);
  // The run that was cancelled has ended; the cancel stays behind with it.
  ASSERT_TRUE(test::cancelled_run_token(*state).cancelled());

  start_list_job(*state, {"octo/one#main", "octo/two#main"}, ListJobTrigger::add);
  ASSERT_TRUE(state->tasks().wait_idle(10s));
  for (const std::string id : {"octo/one#main", "octo/two#main"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(state->find_repo(id)->remote.sha, kHead);
    EXPECT_EQ(state->find_repo(id)->remote.error, std::nullopt);
  }
}

TEST_F(RepoJobsTest, ARunsCancelLeavesAListJobAloneAndQuittingStopsIt) {
  FakeReply slow = FakeReply::text(test::ref_advertisement({{"main", kHead}}, "main"));
  // The delay keeps a lookup open long enough for the test to cancel or quit in the middle of it.
  slow.delay = 300ms;
  server.on("GET", refs_target("one"), slow, "github.com");
  server.on("GET", refs_target("two"), slow, "github.com");
  const test::GitArchive& zip = [] {
    static test::TempDir repo;
    static const test::GitArchive a = test::make_git_archive(repo.path());
    return std::cref(a);
  }();
  FakeReply archive = FakeReply::text(zip.zip);
  archive.content_type = "application/zip";
  server.on("GET", "/octo/*", archive, "codeload.github.com");
  start_with({test::make_repo("octo", "one"), test::make_repo("octo", "two")});
  state->config.with([](AppConfig& c) { c.settings.parallel_downloads = 1; });

  // A run cancelled while the list job works: the list job is none of the run's.
  start_list_job(*state, {"octo/one#main"}, ListJobTrigger::import);
  // Without this wait the cancel could come before the job has started its work, and the test
  // would show nothing about a running job.
  ASSERT_TRUE(server.wait_for_in_flight(1, 5s));
  (void)test::cancelled_run_token(*state);
  ASSERT_TRUE(state->tasks().wait_idle(10s));
  EXPECT_EQ(state->find_repo("octo/one#main")->remote.last_download_at, clock.now());

  // Quitting stops it before the download: the head is recorded, nothing stored, no error.
  start_list_job(*state, {"octo/two#main"}, ListJobTrigger::import);
  // The quit has to fall into the lookup. Once the slow reply has ended, the job could already be
  // downloading and last_download_at might be set.
  ASSERT_TRUE(test::wait_for([&] { return server.in_flight() >= 1; }));
  state->request_quit();
  ASSERT_TRUE(state->tasks().wait_idle(10s));
  const RepoEntry r = state->find_repo("octo/two#main").value();
  EXPECT_EQ(r.remote.last_download_at, std::nullopt);
  EXPECT_EQ(r.remote.error, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(backup() / "octo" / "two"));
}

TEST_F(RepoJobsTest, UpdateOneRepoToasts) {
  serve_head("tool");
  start_with({test::make_repo("octo", "tool")});
  // The version on disk has the head, so Update finds nothing to download and says so in a toast,
  // while Force downloads anyway.
  put_file("octo/tool/tool_main_2025-12-01_120000_" + kHead.substr(0, 7) + ".zip", 30);
  std::size_t downloads = 0;
  // The return type is spelled out because the body returns a bare RepoOutcome, which has to
  // become a Result.
  const auto counting = [&](EngineState&, const SnapshotJob&) -> Result<RepoOutcome, EngineError> {
    ++downloads;
    return RepoOutcome::Updated;
  };
  // A cancelled run does not reach a new single update.
  (void)test::cancelled_run_token(*state);
  update_one_repo(*state, "octo/tool#main", UpdateMode::Update, counting);
  EXPECT_EQ(downloads, 0u);
  auto toasts = sink.named("toast");
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0].payload, R"({"kind":"success","text":"octo/tool ist bereits aktuell."})");

  sink.clear();
  update_one_repo(*state, "octo/tool#main", UpdateMode::Force, counting);
  EXPECT_EQ(downloads, 1u);
  EXPECT_EQ(sink.count("toast"), 0u);

  // A failure is on the record and in the log, not in a toast.
  update_one_repo(*state, "octo/none", UpdateMode::Update, counting);
  EXPECT_EQ(sink.count("toast"), 0u);
}

TEST_F(RepoJobsTest, RetryRunsOnlyRepositoriesWithAnError) {
  serve_head("bad");
  serve_head("good");
  RepoEntry bad = test::make_repo("octo", "bad");
  // Paused on purpose: the retry below still checks this entry, so a pause does not shield an
  // entry with an error.
  bad.paused = true;
  start_with({bad, test::make_repo("octo", "good")});
  // Cleared so that a tooltip set by the first retry would show. With no error on any entry, that
  // retry must neither send a request nor touch the tray.
  desktop.set_tray_tooltip("");
  retry_failed_repos(*state);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(desktop.tooltip(), "");

  state->config.with([](AppConfig& c) { c.repos[0].remote.error = kOffline; });
  put_file("octo/bad/bad_main_2025-12-01_120000_" + kHead.substr(0, 7) + ".zip", 30);
  retry_failed_repos(*state);
  std::vector<std::string> paths;
  // Requests for the repository facts go to another host and are left out, so one lookup per
  // checked repository remains. "good" has no error and must not appear.
  for (const FakeRequest& q : server.requests())
    if (q.host() == "github.com") paths.push_back(q.target);
  EXPECT_EQ(paths, std::vector<std::string>{refs_target("bad")});
  EXPECT_EQ(state->find_repo("octo/bad#main")->remote.error, std::nullopt);
}

// Every check saves; a list job must not write the whole state file once per repository, yet every result
// must reach the file.
TEST_F(RepoJobsTest, ListJobWritesTheStateFileABoundedNumberOfTimes) {
  std::vector<RepoEntry> repos;
  std::vector<std::string> ids;
  server.on("GET", "/octo/*", FakeReply::text(test::ref_advertisement({{"main", kHead}}, "main")),
            "github.com");
  for (int i = 0; i < 200; ++i) {
    const std::string name = "r" + std::to_string(i);
    repos.push_back(test::make_repo("octo", name));
    ids.push_back(repos.back().id);
    // Current already: the job checks and stores the head, and downloads nothing.
    put_file("octo/" + name + "/" + name + "_main_2025-12-01_120000_" + kHead.substr(0, 7) + ".zip", 30);
  }
  start_with(repos);
  // Measured with the steady clock, because the fixture's clock stands still unless a test
  // advances it and would give a duration of zero.
  const auto began = std::chrono::steady_clock::now();
  start_list_job(*state, ids, ListJobTrigger::import);
  ASSERT_TRUE(state->tasks().wait_idle(60s));
  const auto took = std::chrono::steady_clock::now() - began;
  // One write at the end, and one for each interval the job ran.
  EXPECT_LE(state->state_file().files_written(), static_cast<std::uint64_t>(2 + took / kHeldSaveInterval));
  EXPECT_GE(state->state_file().files_written(), 1u);

  // Read back from disk and not from the state, since a result that was held but not written would
  // still look right in memory.
  const ConfigLoad saved = load_config(state->paths().config_file, clock);
  ASSERT_EQ(saved.problem, "");
  ASSERT_EQ(saved.config.repos.size(), 200u);
  for (const RepoEntry& r : saved.config.repos) {
    SCOPED_TRACE(r.id);
    EXPECT_EQ(r.remote.sha, kHead);
    EXPECT_EQ(r.remote.checked_at, clock.now());
  }
}

TEST_F(RepoJobsTest, ListJobWritesWhatItHeldWhileItRuns) {
  serve_head("slow");
  start_with({test::make_repo("octo", "slow")});
  const std::filesystem::path file = state->paths().config_file;
  bool written_meanwhile = false;
  // The job's check has stored the head; its download waits for the file to show it.
  const auto download = [&](EngineState&, const SnapshotJob&) -> Result<RepoOutcome, EngineError> {
    // Polls for up to 2000 times 5 ms, about ten seconds. If the job held its saves until the end,
    // the file could not show the head while this download runs, and the flag would stay false.
    // The file may not exist before the first write, hence the test for it.
    for (int i = 0; i < 2000 && !written_meanwhile; ++i) {
      written_meanwhile =
          std::filesystem::exists(file) && test::read_file(file).find(kHead) != std::string::npos;
      std::this_thread::sleep_for(5ms);
    }
    return RepoOutcome::Updated;
  };
  // The short interval of 20 ms makes a held save fall due well within the time the download
  // waits. The flag is read after the call has returned, when the download is done with it.
  run_repo_jobs(*state, {"octo/slow#main"}, UpdateMode::Update, state->quit_token(), download, 20ms);
  EXPECT_TRUE(written_meanwhile);
}

}  // namespace
}  // namespace kestrin
