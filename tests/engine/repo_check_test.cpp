/*
 * Runs check_repository against a fake forge and checks what it decides, what it records and which
 * requests it sends. The fixture serves the branch list and the repository facts, and check()
 * claims the repository as a job would. The download passed in just keeps its SnapshotJob in
 * `downloads`, so a decision to download shows up as one recorded job and the outcome Updated.
 * start_with() has to run before check(), because it creates the state and takes the cancel token
 * from it.
 */
#include "engine/repo_check.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "support/engine_fixture.hpp"
#include "support/fake_server.hpp"
#include "support/forge_archive.hpp"
#include "support/printers.hpp"

namespace kestrin {
namespace {

using namespace std::chrono_literals;
using test::FakeReply;
using test::FakeRequest;

// The three commits differ from the first character on, so they stay distinct when put_version
// cuts them to seven, as in "aaaaaaa" against "ccccccc".
const std::string kHead(40, 'a');
const std::string kOther(40, 'c');
const std::string kOld(40, 'b');
const std::string kRefs = "/octo/tool.git/info/refs?service=git-upload-pack";
const std::string kId = "octo/tool#main";
const EngineError kNoBackupFolder = EngineError::message("Bitte zuerst einen Backup-Ordner festlegen.");

class RepoCheckTest : public test::EngineFixture {
 protected:
  RepoCheckTest() {
    serve_heads({{"main", kHead}, {"dev", kOther}}, "main");
    server.on("GET", "/repos/octo/tool", FakeReply::json(R"({"stargazers_count": 7})"));
    server.on("GET", "/repos/octo/tool/commits/*", FakeReply::json(R"({"commit": {"message": "Subject"}})"));
  }
  // The state lives in the base class and would outlive the fake server and network, since derived
  // members are destroyed first. Resetting it here ends it while both still exist.
  ~RepoCheckTest() override { state.reset(); }

  void serve_heads(const std::vector<std::pair<std::string, std::string>>& heads, const std::string& def) {
    server.on("GET", kRefs, FakeReply::text(test::ref_advertisement(heads, def)), "github.com");
  }

  // The entry starts with an old connection error, so that a successful check must clear it and a
  // failed one can be seen to leave it alone.
  static RepoEntry repo(std::optional<std::string> branch = "main") {
    RepoEntry r = test::make_repo("octo", "tool", std::move(branch));
    r.remote.error = "Keine Verbindung zu GitHub – bitte Internetverbindung prüfen.";
    return r;
  }
  // The token is fetched after start() because it belongs to the new state; one kept from an
  // earlier state would miss this state's quit request.
  void start_with(RepoEntry r, bool backup_folder = true) {
    AppConfig config;
    if (backup_folder) config.settings.backup_dir = backup();
    config.repos.push_back(std::move(r));
    start(std::move(config));
    cancel = state->quit_token();
  }
  // Branch main, date 2025-12-20 and kHead give tool_main_2025-12-20_120000_aaaaaaa.zip. The time
  // of day is fixed, so the date alone ranks the versions of a branch.
  void put_version(const std::string& branch, const std::string& date, const std::string& sha) {
    put_file("octo/tool/tool_" + branch + "_" + date + "_120000_" + sha.substr(0, 7) + ".zip", 30);
  }

  struct Check {
    Result<RepoOutcome, EngineError> result;
    std::size_t saves = 0;
    std::size_t repo_updated = 0;  // sent while the check held the claim
  };
  // Claims the repository like a job does and checks it with the recording download.
  Check check(UpdateMode mode, const std::string& id = kId) {
    auto claim = RepoClaim::take(*state, id);
    EXPECT_TRUE(claim);
    // ASSERT_TRUE cannot be used in a function that returns a value, so a refused claim ends here
    // with a failed result instead of a dereference of the empty claim.
    if (!claim) return {fail(EngineError::message("busy")), 0, 0};
    sink.clear();
    const std::uint64_t saved = state->state_file().files_written();
    auto result =
        check_repository(*state, *claim, permits, mode, cancel, [this](EngineState&, const SnapshotJob& job) {
          downloads.push_back(job);
          return Result<RepoOutcome, EngineError>(RepoOutcome::Updated);
        });
    // The counts are read while `claim` is still alive, so the event its release sends is not
    // among them.
    return {std::move(result), state->state_file().files_written() - saved, sink.count("repo-updated")};
  }
  RepoEntry stored() const { return state->find_repo(kId).value(); }

  test::FakeServer server;
  test::FakeNetwork net{server};
  DownloadPermits permits{1};
  CancelToken cancel;
  std::vector<SnapshotJob> downloads;
};

// The rows follow the order of the decision: watch-only unless forced, then no-local, then the
// stored versions, and last the backup folder, which matters once a download is due.
TEST_F(RepoCheckTest, DecisionTable) {
  enum class Versions { None, NewestHasHead, OlderHasHead, OtherOnly };
  struct Case {
    std::string name;
    UpdateMode mode;
    bool watch_only = false, no_local = false, targets_hold = false, backup_folder = true;
    std::optional<std::string> seen;
    Versions versions = Versions::None;
    std::variant<std::monostate, RepoOutcome, EngineError> want;  // monostate: the download ran
  };
  const std::monostate kDownload;
  using M = UpdateMode;
  using O = RepoOutcome;
  // With the targets at kOld and the head at kHead, a no-local repository is Outdated under
  // CheckOnly but Current under Update and Force. A newest version with the head stops Update but
  // not Force, and a head found just in an older version does not stop Update.
  const std::vector<Case> cases = {
      {"watch-only, first check", M::Update, true, false, false, true, std::nullopt, Versions::None,
       O::Current},
      {"watch-only, seen older, check only", M::CheckOnly, true, false, false, true, kOld, Versions::None,
       O::Outdated},
      {"watch-only, seen older, update", M::Update, true, false, false, true, kOld, Versions::None,
       O::Outdated},
      {"watch-only, force downloads", M::Force, true, false, false, true, kOld, Versions::None, kDownload},
      {"watch-only, force goes on to no-local", M::Force, true, true, false, false, kOld, Versions::None,
       O::Current},
      {"no-local, targets hold, check only", M::CheckOnly, false, true, true, true, kOld, Versions::None,
       O::Current},
      {"no-local, targets behind, check only", M::CheckOnly, false, true, false, true, kOld, Versions::None,
       O::Outdated},
      {"no-local, targets behind, update", M::Update, false, true, false, false, kOld, Versions::OtherOnly,
       O::Current},
      {"no-local, targets behind, force", M::Force, false, true, false, true, kOld, Versions::None,
       O::Current},
      {"newest has head, update", M::Update, false, false, false, true, kOld, Versions::NewestHasHead,
       O::Current},
      {"newest has head, check only", M::CheckOnly, false, false, false, true, kOld, Versions::NewestHasHead,
       O::Current},
      {"newest has head, force", M::Force, false, false, false, true, kOld, Versions::NewestHasHead,
       kDownload},
      {"went back to an older version", M::Update, false, false, false, true, kOld, Versions::OlderHasHead,
       kDownload},
      {"new head, check only", M::CheckOnly, false, false, false, true, kOld, Versions::OtherOnly,
       O::Outdated},
      {"new head, update", M::Update, false, false, false, true, kOld, Versions::OtherOnly, kDownload},
      {"no backup folder, check only", M::CheckOnly, false, false, false, false, kOld, Versions::None,
       O::Outdated},
      {"no backup folder, update", M::Update, false, false, false, false, kOld, Versions::None,
       kNoBackupFolder},
      {"no backup folder, force", M::Force, false, false, false, false, kOld, Versions::None,
       kNoBackupFolder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder and the recorded jobs last across rows. Without emptying them, a version or job
    // of one row would count in the next.
    std::filesystem::remove_all(backup());
    downloads.clear();
    clock.advance(1h);
    RepoEntry r = repo();
    r.watch_only = c.watch_only;
    r.no_local = c.no_local;
    r.seen_sha = c.seen;
    if (c.seen) r.seen_at = clock.now() - 24h;
    MirrorTarget target;
    target.status = "ok";
    target.last_refs["refs/heads/main"] = c.targets_hold ? kHead : kOld;
    r.targets.push_back(target);
    start_with(r, c.backup_folder);
    // A version of another branch with the head never counts.
    put_version("dev", "2025-12-31", kHead);
    // NewestHasHead puts kHead on 12-20 above kOther on 12-10, and OlderHasHead puts it on 12-01
    // below. The dev file of 12-31 is later than both and would win if branches were mixed.
    if (c.versions == Versions::NewestHasHead) put_version("main", "2025-12-20", kHead);
    if (c.versions == Versions::OlderHasHead) put_version("main", "2025-12-01", kHead);
    if (c.versions != Versions::None) put_version("main", "2025-12-10", kOther);

    const Check got = check(c.mode);
    const bool download = std::holds_alternative<std::monostate>(c.want);
    if (const auto* error = std::get_if<EngineError>(&c.want)) {
      ASSERT_FALSE(got.result.ok());
      EXPECT_EQ(got.result.error(), *error);
    } else {
      ASSERT_TRUE(got.result.ok()) << ::testing::PrintToString(got.result.error());
      EXPECT_EQ(*got.result, download ? RepoOutcome::Updated : std::get<RepoOutcome>(c.want));
    }
    EXPECT_EQ(downloads.size(), download ? 1u : 0u);

    // Whatever the decision, the check that reached the forge is recorded, saved and shown once.
    const RepoEntry s = stored();
    EXPECT_EQ(s.remote.sha, kHead);
    EXPECT_EQ(s.remote.default_branch, "main");
    EXPECT_EQ(s.remote.checked_at, clock.now());
    EXPECT_EQ(s.remote.error, std::nullopt);
    EXPECT_EQ(s.remote.commit, (CommitInfo{kHead, "Subject", {}, {}}));
    EXPECT_EQ(s.meta.stars, 7u);
    // A first check adopts the head as seen and stamps the time. Later checks keep both, or a
    // watched repository would stop being Outdated after one look.
    EXPECT_EQ(s.seen_sha, c.seen.value_or(kHead));
    EXPECT_EQ(s.seen_at, c.seen ? r.seen_at : clock.now());
    // The rows that end in the backup folder error are held to this as well: the failed result
    // does not undo what the check learned.
    EXPECT_EQ(got.saves, 1u);
    EXPECT_EQ(got.repo_updated, 1u);
  }
}

TEST_F(RepoCheckTest, DownloadGetsWhatTheCheckFound) {
  start_with(repo());
  state->config.with([](AppConfig& c) { c.settings.github_token = Secret::of("  tok  "); });
  // The head sits in the older version, so Update still downloads. Versions are listed newest
  // first, which makes the file that same_commit names versions[1].
  put_version("main", "2025-12-20", kOther);
  put_version("main", "2025-12-01", kHead);
  ASSERT_TRUE(check(UpdateMode::Update).result.ok());
  ASSERT_EQ(downloads.size(), 1u);
  const SnapshotJob& job = downloads[0];
  EXPECT_EQ(job.id, kId);
  EXPECT_EQ(job.label, "octo/tool");
  EXPECT_EQ(job.branch, "main");
  EXPECT_EQ(job.commit, kHead);
  EXPECT_EQ(job.mode, UpdateMode::Update);
  EXPECT_EQ(job.permits, &permits);
  EXPECT_EQ(job.token, "tok");
  // Requests to github.com carry the token as Basic credentials, those to other hosts as a Bearer
  // token.
  for (const FakeRequest& q : server.requests())
    EXPECT_TRUE(q.host() == "github.com" ? q.header("Authorization").starts_with("Basic ")
                                         : q.header("Authorization") == "Bearer tok")
        << q.host() << q.target;
  EXPECT_EQ(job.settings.backup_dir, backup());
  ASSERT_EQ(job.versions.size(), 2u);
  EXPECT_EQ(job.versions[0].sha, "ccccccc");
  ASSERT_TRUE(job.same_commit);
  EXPECT_EQ(job.same_commit->file_name, job.versions[1].file_name);
  EXPECT_FALSE(job.newest_is_current);

  // Force over a newest version that has the head hands on that version as current.
  downloads.clear();
  // Now the files of 12-31 and 12-01 both have the head, and same_commit has to name the newer
  // one.
  put_version("main", "2025-12-31", kHead);
  ASSERT_TRUE(check(UpdateMode::Force).result.ok());
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_TRUE(downloads[0].newest_is_current);
  EXPECT_EQ(downloads[0].same_commit->file_name, downloads[0].versions[0].file_name);
}

TEST_F(RepoCheckTest, FollowsTheRemoteDefaultBranchAndReportsMovesOfAWatchedOne) {
  // Without a branch the check takes the default from the advertisement. main stays at kOther in
  // this test, so following it by mistake would show in seen_sha.
  RepoEntry r = repo(std::nullopt);
  r.id = "octo/tool";
  r.watch_only = true;
  start_with(r);
  serve_heads({{"main", kOther}, {"dev", kHead}}, "dev");
  auto first = check(UpdateMode::Update, "octo/tool");
  ASSERT_TRUE(first.result.ok());
  EXPECT_EQ(*first.result, RepoOutcome::Current);
  RepoEntry s = state->find_repo("octo/tool").value();
  EXPECT_EQ(s.remote.default_branch, "dev");
  EXPECT_EQ(s.seen_sha, kHead);

  // dev moves from the seen kHead to kOld, which makes the entry Outdated. The hour in between
  // tells the first check's seen_at from the second's.
  serve_heads({{"main", kOther}, {"dev", kOld}}, "dev");
  clock.advance(1h);
  auto second = check(UpdateMode::Update, "octo/tool");
  ASSERT_TRUE(second.result.ok());
  EXPECT_EQ(*second.result, RepoOutcome::Outdated);
  s = state->find_repo("octo/tool").value();
  EXPECT_EQ(s.remote.sha, kOld);
  EXPECT_EQ(s.seen_sha, kHead);  // moved only by the user
  EXPECT_EQ(s.seen_at, clock.now() - 1h);
}

TEST_F(RepoCheckTest, FailuresBeforeTheForgeAnswerChangeNothing) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    EngineError error;
    bool asks_forge;
  };
  // The order matters: the refused advertisement stays registered for later rows, so the branch
  // row, which needs the served list to miss "feature", comes first. The cancel row sends no
  // request.
  const std::vector<Case> cases = {
      {"configured branch deleted",
       [&] { state->config.with([](AppConfig& c) { c.repos[0].branch = "feature"; }); },
       EngineError::branch_missing("feature"), true},
      {"advertisement refused", [&] { server.on("GET", kRefs, FakeReply::text("no", 404), "github.com"); },
       EngineError::not_found(), true},
      {"cancel requested", [&] { state->request_quit(); }, EngineError::cancelled(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_with(repo());
    // The lambdas change the state that start_with created. `before` is copied afterwards, so that
    // the changed branch does not count as an effect of the check.
    c.prepare();
    const RepoEntry before = stored();
    server.clear_requests();
    const Check got = check(UpdateMode::Update);
    ASSERT_FALSE(got.result.ok());
    EXPECT_EQ(got.result.error(), c.error);
    // Even the old remote.error stays. Recording a failure is left to the caller, as the tests of
    // run_repo_job show.
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(got.saves, 0u);
    EXPECT_EQ(got.repo_updated, 0u);
    EXPECT_TRUE(downloads.empty());
    const auto requests = server.requests();
    EXPECT_EQ(requests.size(), c.asks_forge ? 1u : 0u);
    for (const FakeRequest& q : requests) EXPECT_EQ(q.host(), "github.com");  // no facts request
  }
}

TEST_F(RepoCheckTest, UnknownRepositoryFails) {
  start_with(repo());
  // A claim can be taken for an id without an entry, so the check itself has to notice, before its
  // first request.
  auto claim = RepoClaim::take(*state, "octo/other");
  ASSERT_TRUE(claim);
  auto result = check_repository(*state, *claim, permits, UpdateMode::Update, cancel);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), EngineError::message("Unbekanntes Repository."));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(RepoCheckTest, BusyRepositoryIsRefusedWithoutSideEffects) {
  start_with(repo());
  state->set_repo_activity(kId, RepoMirroring{"Spiegeln"});
  sink.clear();
  EXPECT_FALSE(RepoClaim::take(*state, kId));
  EXPECT_EQ(state->repo_activity(kId), RepoActivity(RepoMirroring{"Spiegeln"}));
  EXPECT_TRUE(sink.events().empty());
  EXPECT_EQ(state->state_file().files_written(), 0u);
  EXPECT_TRUE(server.requests().empty());

  // A claim shows the repository as checking until it is released, once.
  state->set_repo_activity(kId, RepoIdle{});
  sink.clear();
  {
    auto claim = RepoClaim::take(*state, kId);
    ASSERT_TRUE(claim);
    EXPECT_EQ(state->repo_activity(kId), RepoActivity(RepoChecking{}));
    EXPECT_FALSE(RepoClaim::take(*state, kId));
    // `moved` is destroyed first and releases the hold. The emptied `claim` must then do nothing,
    // or the count of repo-updated below would be two.
    RepoClaim moved = std::move(*claim);
    EXPECT_TRUE(sink.events().empty());
  }
  EXPECT_EQ(state->repo_activity(kId), RepoActivity(RepoIdle{}));
  EXPECT_EQ(sink.count("repo-updated"), 1u);
}

TEST_F(RepoCheckTest, DecisionSeesChangesMadeWhileTheForgeWasAsked) {
  start_with(repo());
  // The user switches on watch-only while the facts are fetched.
  server.on("GET", "/repos/octo/tool", [this](const FakeRequest&) {
    // The entry changes in the middle of the check. A decision from the entry as first read would
    // find no version and download; read again, it is a watch-only entry whose head has just
    // become the seen one.
    state->config.with([](AppConfig& c) { c.repos[0].watch_only = true; });
    return FakeReply::json("{}");
  });
  auto got = check(UpdateMode::Update);
  ASSERT_TRUE(got.result.ok());
  EXPECT_EQ(*got.result, RepoOutcome::Current);
  EXPECT_TRUE(downloads.empty());

  // A repository removed meanwhile is decided by its versions alone.
  start_with(repo());
  // With the entry gone no flags are left to consult, but the newest version has the head, which
  // gives Current.
  put_version("main", "2025-12-20", kHead);
  server.on("GET", "/repos/octo/tool", [this](const FakeRequest&) {
    state->config.with([](AppConfig& c) { c.repos.clear(); });
    return FakeReply::json("{}");
  });
  got = check(UpdateMode::Update);
  ASSERT_TRUE(got.result.ok());
  EXPECT_EQ(*got.result, RepoOutcome::Current);
  EXPECT_EQ(got.saves, 1u);
}

}  // namespace
}  // namespace kestrin
