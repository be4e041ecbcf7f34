/*
 * Runs add_repositories against a fake server that answers for GitHub, gitlab.com and another
 * GitLab host, and checks the result, the stored entries, events, saves and started list jobs. The
 * fixture registers the common replies; a test then starts an engine with its settings, calls
 * add() and reads the entries back from a copy of the configuration. Replies must be in place
 * before add() asks for them. Results are mostly compared as JSON text, so the order of names
 * counts too. The last test checks choose_branch alone, without server or engine.
 */
#include "engine/add_repos.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/add_test_support.hpp"
#include "forge/engine_error.hpp"
#include "support/printers.hpp"

namespace kestrin {
namespace {

using namespace std::chrono_literals;
using test::advertisement_reply;
using test::FakeNetwork;
using test::FakeReply;
using test::FakeServer;
using test::ListJobRecorder;
using test::refs_target;
using test::serve_repo;

// Forty characters is the length of a SHA-1 object id. The four differ so that a test can tell
// which branch's head was recorded.
const std::string kA(40, 'a'), kB(40, 'b'), kC(40, 'c'), kD(40, 'd');
// GitLab takes a group's path as one segment of the address, so the slash in group/sub is written
// as %2F.
const std::string kGroupListing = "/api/v4/groups/group%2Fsub/projects?include_subgroups=true*";
const std::string kEmptyGroupListing = "/api/v4/groups/group%2Fempty/projects?include_subgroups=true*";

class AddReposTest : public test::EngineFixture {
 protected:
  AddReposTest() {
    serve_repo(server, "github.com", "octo/solo", kA);
    // feature and feature/x are both listed so that a link to feature/x has two possible branches.
    // The link in the table below must lead to the longer one.
    server.on("GET", refs_target("octo/tool"),
              advertisement_reply({{"main", kA}, {"dev", kB}, {"feature", kC}, {"feature/x", kD}}, "main"),
              "github.com");
    serve_repo(server, "github.com", "owner/repo", kA);
    // The same repository in other letters answers 150 ms later, so in the first case of the table
    // the lookup of owner/repo normally finishes first and Owner/Repo becomes the duplicate.
    FakeReply slow = advertisement_reply({{"main", kA}}, "main");
    slow.delay = 150ms;
    server.on("GET", refs_target("Owner/Repo"), slow, "github.com");
    // A valid answer with no refs in it: the service line, then two flush packets ("0000"). The
    // repository exists but has no commit to record.
    server.on("GET", refs_target("octo/empty"),
              FakeReply::text(test::pkt("# service=git-upload-pack\n") + "0000" + "0000"), "github.com");
    server.on("GET", kGroupListing,
              FakeReply::json(R"([{"path":"app","path_with_namespace":"group/sub/app"}])"),
              "gitlab.example.org");
    server.on("GET", kEmptyGroupListing, FakeReply::json("[]"), "gitlab.example.org");
  }

  // The client's kept-alive connections would hold up the server's shutdown.
  ~AddReposTest() override { state.reset(); }

  ImportResult add(std::string_view text, bool start_jobs = false) {
    return add_repositories(*state, text, start_jobs);
  }
  std::vector<RepoEntry> repos() const { return state->config.copy().repos; }

  FakeServer server;
  FakeNetwork network{server};
};

std::string json_of(const ImportResult& r) { return write_json_compact(r).value(); }

// Builds the expected JSON through the same writer as the real result, so special characters in a
// message are escaped alike on both sides.
std::string failed_one(const std::string& input, const std::string& message) {
  ImportResult r;
  r.failed.push_back({input, message});
  return json_of(r);
}

std::string unrecognised(const std::string& input) {
  return failed_one(
      input,
      "Das sieht nicht nach einem Repository aus. Erwartet wird z. B. github.com/owner/repo oder "
      "gitlab.com/gruppe/projekt.");
}

TEST_F(AddReposTest, ResultsOfTypicalInputs) {
  // This is 11 + 100 = 111 characters long. The expected failure names only the first 80 after the
  // outer spaces are trimmed, and it is a single failure for the whole text, not one for each
  // word.
  const std::string long_words = "not-a-link " + std::string(100, 'w');
  struct Case {
    std::string input;
    std::string result;
    std::vector<std::pair<std::string, std::optional<std::string>>> stored;  // id, branch
    std::string or_result = {};  // where two lookups race, the other finishing first is as right
  };
  // A link to the default branch stores no branch and a plain id, while one to dev adds "#dev" to
  // the id. A GitLab address that is no project is tried as a group: one with projects is returned
  // under owners, an empty one fails as not found.
  const std::vector<Case> cases = {
      {"Owner/Repo owner/repo",
       R"({"added":["owner/repo"],"duplicates":["Owner/Repo"],"failed":[],"owners":[]})",
       {{"owner/repo", std::nullopt}},
       R"({"added":["Owner/Repo"],"duplicates":["owner/repo"],"failed":[],"owners":[]})"},
      {"https://github.com/someone",
       R"({"added":[],"duplicates":[],"failed":[],"owners":[{"host":"github.com","owner":"someone"}]})",
       {}},
      {"https://gitlab.example.org/group/sub",
       R"({"added":[],"duplicates":[],"failed":[],"owners":[{"host":"gitlab.example.org","owner":"group/sub"}]})",
       {}},
      {"https://gitlab.example.org/group/empty",
       failed_one("group/empty", engine_error_text(EngineError::not_found())),
       {}},
      {"https://github.com/octo/tool/tree/main",
       R"({"added":["octo/tool"],"duplicates":[],"failed":[],"owners":[]})",
       {{"octo/tool", std::nullopt}}},
      {"https://github.com/octo/tool/tree/dev",
       R"j({"added":["octo/tool (dev)"],"duplicates":[],"failed":[],"owners":[]})j",
       {{"octo/tool#dev", "dev"}}},
      {"https://github.com/octo/tool/blob/feature/x/src/main.c",
       R"j({"added":["octo/tool (feature/x)"],"duplicates":[],"failed":[],"owners":[]})j",
       {{"octo/tool#feature/x", "feature/x"}}},
      {"https://github.com/octo/tool/tree/nope/x",
       failed_one("octo/tool", engine_error_text(EngineError::branch_missing("nope/x"))),
       {}},
      {"octo/empty", failed_one("octo/empty", engine_error_text(EngineError::empty_repository())), {}},
      {"hello", unrecognised("hello"), {}},
      {"  " + long_words + "  ", unrecognised(long_words.substr(0, 80)), {}},
      {"", unrecognised(""), {}},
  };
  for (const Case& c : cases) {
    // A new engine with an empty list for each case; otherwise octo/tool, which several cases add,
    // could come back as a duplicate.
    start({});
    const ImportResult r = add(c.input);
    if (c.or_result.empty() || json_of(r) != c.or_result) EXPECT_EQ(json_of(r), c.result) << c.input;
    std::vector<std::pair<std::string, std::optional<std::string>>> stored;
    for (const RepoEntry& e : repos()) stored.emplace_back(e.id, e.branch);
    EXPECT_EQ(stored, c.stored) << c.input;
  }
}

// Whether a group holds projects is all the add step asks: one page tells, however large the group.
TEST_F(AddReposTest, GroupFallbackReadsOnlyTheFirstPage) {
  std::string page = "[";
  // A hundred entries make a full page, GitLab's largest, so code that reads on after full pages
  // would ask for a second one and be caught by the count.
  for (int i = 0; i < 100; ++i)
    page += std::string(i ? "," : "") + R"({"path":"p)" + std::to_string(i) +
            R"(","path_with_namespace":"group/big/p)" + std::to_string(i) + R"("})";
  server.on("GET", "/api/v4/groups/group%2Fbig/projects?include_subgroups=true*", FakeReply::json(page + "]"),
            "gitlab.example.org");
  start({});
  const ImportResult r = add("https://gitlab.example.org/group/big");
  EXPECT_EQ(
      json_of(r),
      R"({"added":[],"duplicates":[],"failed":[],"owners":[{"host":"gitlab.example.org","owner":"group/big"}]})");
  std::size_t listings = 0;
  // Each comparison adds 0 or 1. The query isn't part of the path, so a request for a further page
  // would be counted too.
  for (const auto& q : server.requests()) listings += q.path() == "/api/v4/groups/group%2Fbig/projects";
  EXPECT_EQ(listings, 1u);
}

TEST_F(AddReposTest, NewRecordCarriesTheLookedUpHeadAndTheLiveSettings) {
  AppConfig config;
  config.settings.watch_by_default = true;
  Account own;
  // Host and login are written in other letters than in the links, so the account only matches
  // octo if case is ignored.
  own.host = "GitHub.com";
  own.login = "OCTO";
  config.settings.accounts.push_back(own);
  start(std::move(config));
  // A fixed time makes both recorded times comparable exactly.
  clock.set(std::chrono::system_clock::time_point{std::chrono::seconds{1'800'000'000}});

  (void)add("https://github.com/octo/tool/tree/dev owner/repo");
  const auto list = repos();
  ASSERT_EQ(list.size(), 2u);
  // The two lookups run side by side and either may be stored first, so the entries are told apart
  // by id and not by position.
  const RepoEntry& dev = list[0].id == "octo/tool#dev" ? list[0] : list[1];
  const RepoEntry& other = list[0].id == "octo/tool#dev" ? list[1] : list[0];
  EXPECT_EQ(dev.branch, "dev");
  EXPECT_EQ(dev.remote.default_branch, "main");
  EXPECT_EQ(dev.remote.sha, kB);  // the followed branch's head, not the default's
  EXPECT_EQ(dev.seen_sha, kB);
  EXPECT_EQ(dev.seen_at, clock.now());
  EXPECT_EQ(dev.remote.checked_at, clock.now());
  EXPECT_TRUE(dev.watch_only);
  EXPECT_FALSE(dev.external);  // the account's login matches whatever the case
  EXPECT_TRUE(other.external);
  EXPECT_EQ(other.remote.sha, kA);
}

TEST_F(AddReposTest, OneSaveEventsAndTooltipPerStepAndNoneWhenNothingWasAdded) {
  start({});
  const auto config_file = state->paths().config_file;
  // A folder in the state file's place makes every save fail with one log line, which counts the saves.
  std::filesystem::remove(config_file);
  // The folder isn't empty, so it can't be replaced by a file moved onto its name either.
  std::filesystem::create_directories(config_file / "blocked");
  auto saves = [&] {
    std::size_t n = 0;
    for (const LogEntry& e : state->log().entries())
      if (e.message.starts_with("Einstellungen konnten nicht gespeichert werden")) ++n;
    return n;
  };

  // Three of the four are found and one fails. A save for each repository would give three log
  // lines, so the single one shows that all are stored in one step.
  const ImportResult r = add("octo/solo owner/repo octo/tool nobody/missing");
  EXPECT_EQ(r.added.size(), 3u);
  EXPECT_EQ(saves(), 1u);
  std::vector<std::string> updated;
  for (const auto& e : sink.named("repo-updated")) updated.push_back(e.json()["id"]);
  std::vector<std::string> expected;
  for (const RepoEntry& e : repos()) expected.push_back(e.id);
  EXPECT_EQ(updated, expected);  // in the order of adding, which is the list order
  EXPECT_TRUE(desktop.tooltip().starts_with("Kestrin – 3 Repositories")) << desktop.tooltip();

  // Forgets the events of the first step, so the zero below speaks only of the second one, which
  // brings a duplicate and a failure.
  sink.clear();
  (void)add("octo/solo nobody/missing");
  EXPECT_EQ(saves(), 1u);
  EXPECT_EQ(sink.count("repo-updated"), 0u);
  EXPECT_EQ(repos().size(), 3u);
}

TEST_F(AddReposTest, NoMoreThanEightLookupsAtOnce) {
  start({});
  std::string text;
  for (int i = 0; i < 20; ++i) {
    FakeReply reply = advertisement_reply({{"main", kA}}, "main");
    // Long enough that every started lookup is still waiting when the eighth begins, also on a busy machine.
    reply.delay = 400ms;
    server.on("GET", refs_target("many/r" + std::to_string(i)), reply, "github.com");
    text += "many/r" + std::to_string(i) + "\n";
  }
  const ImportResult r = add(text);
  EXPECT_EQ(r.added.size(), 20u);
  // Equality checks both directions: more than eight would break the limit, and fewer would mean
  // that lookups wait needlessly. Twenty inputs are enough to fill all eight places more than
  // once.
  EXPECT_EQ(server.max_in_flight(), 8);
  std::vector<std::string> listed;
  for (const RepoEntry& e : repos()) listed.push_back(e.owner + "/" + e.name);
  // The order of finishing isn't fixed, but the stored list and the result must agree on it.
  EXPECT_EQ(listed, r.added);
}

TEST_F(AddReposTest, ListJobStartsOnlyForTheCommandWithABackupFolder) {
  ListJobRecorder jobs;
  start({});
  (void)add("octo/solo", true);
  EXPECT_TRUE(jobs.calls().empty());

  AppConfig with_folder;
  with_folder.settings.backup_dir = backup();
  // Starts over with a backup folder and an empty list. The next call adds octo/solo and
  // owner/repo without a job, so that octo/solo is already known when jobs are allowed.
  start(std::move(with_folder));
  (void)add("octo/solo owner/repo", false);
  EXPECT_TRUE(jobs.calls().empty());
  (void)add("octo/solo octo/tool nobody/missing", true);
  ASSERT_EQ(jobs.calls().size(), 1u);
  // Of the three inputs one is a duplicate and one isn't found, so the job is given only the
  // repository that was really added.
  EXPECT_EQ(jobs.calls()[0].ids, std::vector<std::string>{"octo/tool"});
  EXPECT_EQ(jobs.calls()[0].trigger, ListJobTrigger::add);
  (void)add("octo/solo", true);  // nothing new: nothing to start
  EXPECT_EQ(jobs.calls().size(), 1u);
}

TEST_F(AddReposTest, OnlyThePublicHostsGetTheirTokens) {
  AppConfig config;
  // The token belongs to gitlab.com. Another GitLab host has the same repository path here, so
  // only the host can decide whether it is sent.
  config.settings.gitlab_token = Secret::of("glpat");
  start(std::move(config));
  serve_repo(server, "gitlab.com", "team/app");
  serve_repo(server, "gitlab.example.org", "team/app");
  (void)add("https://gitlab.com/team/app https://gitlab.example.org/team/app");
  for (const auto& req : server.requests()) {
    // Only the lookups of refs are compared; other requests, such as those to the API, are passed
    // over.
    if (req.path().find("info/refs") == std::string::npos) continue;
    EXPECT_EQ(req.has_header("Authorization"), req.host() == "gitlab.com") << req.host();
  }
}

TEST(ChooseBranch, LongestNameThatTheTextStartsWith) {
  const test::Heads heads = {{"feature", "1"}, {"feature/x", "2"}, {"feat", "3"}, {"main", "4"}};
  // feat, feature and feature/x all begin the text, but a branch only counts if the text ends
  // there or goes on with a slash. That leaves feature and feature/x, and the longer one wins.
  EXPECT_EQ(choose_branch(heads, "feature/x/src/a.c"), "feature/x");
  // No branch is called feature/y, so the shorter feature matches and y is taken as a path inside
  // it.
  EXPECT_EQ(choose_branch(heads, "feature/y"), "feature");
  EXPECT_EQ(choose_branch(heads, "feature"), "feature");
  EXPECT_EQ(choose_branch(heads, "features"), std::nullopt);  // "feat" is no whole segment of it
  EXPECT_EQ(choose_branch(heads, "mainline"), std::nullopt);
}

}  // namespace
}  // namespace kestrin
