// Backup targets and account rules: targets added by hand and by rules over
// fake GitHub and GitLab listings, and the comparison of a working location
// with its backup through real git behind the smart-HTTP fake.
#include "mirror/target_rules.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model/text.hpp"
#include "support/engine_fixture.hpp"
#include "support/fake_server.hpp"
#include "support/git_backend.hpp"

namespace kestrin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FakeReply;
using test::make_account;

// Exercises three things: adding backup targets by hand, letting account rules add repositories
// and targets from canned forge listings, and comparing the refs of two remotes. A test first
// calls begin(), which builds a configuration with two accounts and starts the engine; state may
// only be used after that. HTTP then goes through the fake network to the fake server, and the
// outcome is read back from the engine's state, its log, the event sink, the write counter or the
// saved configuration file. The comparison tests extend the fixture with two bare repositories and
// a hook that records and can refuse git requests.
constexpr std::string_view kGithubListing =
    "/user/repos?affiliation=owner,collaborator,organization_member&sort=full_name";
// Both listing prefixes are registered with a trailing "*", so the paging parameters the client
// appends still match.
constexpr std::string_view kGitlabListing = "/api/v4/projects?membership=true&order_by=path&sort=asc";

// The fake clock's time in milliseconds since the epoch. A target added by hand gets the id "t"
// plus this number, so tests can compute the id they expect.
std::string now_ms(const test::FakeClock& clock) {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count());
}

class TargetRulesTest : public test::EngineFixture {
 protected:
  // The engine has to go before this class's server and net are destroyed. state lives in the base
  // class and would otherwise outlive the fakes it talks to.
  ~TargetRulesTest() override { state.reset(); }

  // octo/tool on GitHub, the accounts github.com:me and gitlab.com:me (tokens "gh-tok", "gl-tok").
  EngineState& begin(std::vector<RepoEntry> repos = {test::make_repo("octo", "tool", std::nullopt)},
                     std::vector<Rule> rules = {}) {
    AppConfig config;
    config.settings.accounts = {
        make_account("github.com:me", ForgeKind::github, "github.com", Secret::of("gh-tok")),
        make_account("gitlab.com:me", ForgeKind::gitlab, "gitlab.com", Secret::of("gl-tok"))};
    config.settings.rules = std::move(rules);
    config.settings.mirror_dir = dir / "copies";
    config.repos = std::move(repos);
    return start(std::move(config));
  }

  // Returns the list as it is at the moment of the call, so it is called again after each change.
  // The id must exist, because the lookup result is dereferenced unchecked.
  std::vector<MirrorTarget> targets(const std::string& id = "octo/tool") const {
    return state->find_repo(id)->targets;
  }
  // Puts level and message into one string, so a single search checks both.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    for (const LogEntry& e : state->log().entries()) out.push_back(e.level + " " + e.message);
    return out;
  }
  // Only differences of this counter matter: no change proves that nothing was saved, a difference
  // of one proves a single write.
  std::uint64_t writes() const { return state->state_file().files_written(); }

  // net keeps a reference to server, so server must be declared first: it is then built before net
  // and destroyed after it.
  test::FakeServer server;
  test::FakeNetwork net{server};
};

TEST_F(TargetRulesTest, AddsATargetOnceAndNeverTheWorkingLocation) {
  begin();
  // Blanks and slashes around the namespace are cut, so " /Team/ " is stored as "Team" with its
  // case kept. A missing name falls back to the name of the repository.
  auto added = add_mirror_target(*state, "octo/tool", "gitlab.com:me", " /Team/ ", std::nullopt);
  ASSERT_TRUE(added.ok()) << added.error();
  EXPECT_EQ(*added, "t" + now_ms(clock));
  ASSERT_EQ(targets().size(), 1u);
  EXPECT_EQ(targets()[0].namespace_, "Team");
  EXPECT_EQ(targets()[0].name, "tool") << "the repository's name";
  EXPECT_EQ(targets()[0].status, "pending");
  EXPECT_EQ(sink.named("repo-updated").back().json()["id"], "octo/tool");
  // Reading the file back shows that the target was saved and not only held in memory.
  EXPECT_EQ(json::parse(test::read_file(state->paths().config_file))["repos"][0]["targets"][0]["namespace"],
            "Team");

  // Namespace and name are compared without regard to case: "team" and "TOOL" are the stored
  // Team/tool.
  EXPECT_EQ(add_mirror_target(*state, "octo/tool", "gitlab.com:me", "team", "TOOL").error(),
            "Diese Sicherung gibt es schon.");
  // In the same millisecond: the next one is free.
  auto second = add_mirror_target(*state, "octo/tool", "gitlab.com:me", std::nullopt, "  ");
  ASSERT_TRUE(second.ok());
  // The clock has not moved, so the plain id is taken and the number goes up by one: at 1000 ms
  // the two ids would be t1000 and t1001.
  EXPECT_EQ(*second, "t" + std::to_string(std::stoll(now_ms(clock)) + 1));
  // The blank name counts as missing just like the absent namespace, so this backup is me/tool and
  // no duplicate of Team/tool.
  EXPECT_EQ(targets()[1].namespace_, "me") << "the account's login";

  // The working location is recognised by host, owner and name, again regardless of case:
  // OCTO/Tool on github.com is octo/tool.
  EXPECT_EQ(add_mirror_target(*state, "octo/tool", "github.com:me", "OCTO", "Tool").error(),
            "Das ist der Arbeitsort selbst.");
  set_ui_english(true);
  EXPECT_EQ(add_mirror_target(*state, "octo/tool", "github.com:me", "octo", std::nullopt).error(),
            "That is the working location itself.");
  // The interface is English here, yet the two texts for unknown ids are the same in both
  // languages.
  EXPECT_EQ(add_mirror_target(*state, "octo/tool", "nobody", "x", std::nullopt).error(), "Konto unbekannt");
  EXPECT_EQ(add_mirror_target(*state, "octo/gone", "gitlab.com:me", "x", std::nullopt).error(),
            "Repository unbekannt");
  set_ui_english(false);
  // Of all the calls above only the two accepted ones left a target.
  EXPECT_EQ(targets().size(), 2u);
}

TEST_F(TargetRulesTest, RefusesNamespacesAndNamesThatAreNoRepositoryPathOnTheHost) {
  begin();
  // Taken after the start, so that writes made by starting the engine do not count.
  const std::uint64_t before = writes();
  struct Case {
    const char* account;
    std::optional<std::string> ns, name;
    const char* host;
  };
  // The rows cover dot segments alone and inside a path, a blank, a character with a meaning in
  // URLs, a namespace that is empty once its slashes are cut, a name with a slash or of dots only,
  // and a nested namespace on GitHub, which has just one level.
  for (const Case& c : std::vector<Case>{{"gitlab.com:me", ".", std::nullopt, "gitlab.com"},
                                         {"gitlab.com:me", "..", std::nullopt, "gitlab.com"},
                                         {"gitlab.com:me", "a/../b", std::nullopt, "gitlab.com"},
                                         {"gitlab.com:me", "a b", std::nullopt, "gitlab.com"},
                                         {"gitlab.com:me", "x?y", std::nullopt, "gitlab.com"},
                                         {"gitlab.com:me", "/", std::nullopt, "gitlab.com"},
                                         {"gitlab.com:me", "team", "a/b", "gitlab.com"},
                                         {"gitlab.com:me", "team", "..", "gitlab.com"},
                                         {"github.com:me", "team/sub", std::nullopt, "github.com"}}) {
    EXPECT_EQ(add_mirror_target(*state, "octo/tool", c.account, c.ns, c.name).error(),
              fmt::format("Namensraum oder Name ist auf {} nicht gültig.", c.host))
        << c.ns.value_or("") << " " << c.name.value_or("");
  }
  set_ui_english(true);
  EXPECT_EQ(add_mirror_target(*state, "octo/tool", "gitlab.com:me", "..", std::nullopt).error(),
            "That namespace or name isn\u2019t valid on gitlab.com.");
  set_ui_english(false);
  EXPECT_TRUE(targets().empty());
  EXPECT_EQ(writes(), before) << "nothing saved";
  // Groups are fine on GitLab.
  EXPECT_TRUE(add_mirror_target(*state, "octo/tool", "gitlab.com:me", "team/sub", std::nullopt).ok());
}

// A listed repository of GitHub's /user/repos.
json gh(const std::string& full_name, json extra = json::object()) {
  // The owner is the text before the first slash. For a name without one, such as "solo", find()
  // gives npos and substr() takes the whole string.
  json r = {{"full_name", full_name},
            {"owner", {{"login", full_name.substr(0, full_name.find('/'))}}},
            {"fork", false},
            {"archived", false},
            {"private", true},
            {"description", "about " + full_name},
            {"pushed_at", "2026-01-01T00:00:00Z"},
            {"size", 12}};
  // Keys in extra replace the defaults above, so a test names only what differs, such as {"fork",
  // true}.
  r.update(extra);
  return r;
}

// Fields that are not passed keep the defaults of Rule; the tests set filters and ZIP on the
// result.
Rule rule(std::string id, std::string source, std::string target,
          std::optional<std::string> ns = std::nullopt) {
  Rule r;
  r.id = std::move(id);
  r.source_account = std::move(source);
  r.target_account = std::move(target);
  r.target_namespace = std::move(ns);
  return r;
}

TEST_F(TargetRulesTest, ListsTheAccountsRepositoriesWithTheWatchedOnes) {
  // The entry is spelled Me/Plain and has a branch in its id, while the listing says me/plain. The
  // match must ignore case and report the id of the entry, "me/plain#dev".
  RepoEntry watched = test::make_repo("Me", "Plain", "dev");
  watched.id = "me/plain#dev";
  begin({watched});
  server.on("GET", std::string(kGithubListing) + "*",
            FakeReply::json(json::array({gh("me/plain"), gh("org/lib"), gh("solo")}).dump()),
            "api.github.com");
  auto listing = list_account_repositories(*state, "github.com:me");
  ASSERT_TRUE(listing.ok()) << listing.error();
  EXPECT_FALSE(listing->cut);
  ASSERT_EQ(listing->repos.size(), 3u);
  // Comparing the serialised text fixes the names and the order of the fields as well as their
  // values.
  EXPECT_EQ(
      write_json_compact(listing->repos[0]).value(),
      R"({"path":"me/plain","description":"about me/plain","isPrivate":true,"isFork":false,)"
      R"("archived":false,"own":true,"updatedAt":"2026-01-01T00:00:00Z","sizeKb":12,"listed":"me/plain#dev"})");
  // The account's login is me, so a repository of org is listed but is not its own.
  EXPECT_FALSE(listing->repos[1].own);
  EXPECT_EQ(listing->repos[1].listed, std::nullopt);
  EXPECT_EQ(listing->repos[2].listed, std::nullopt);
  const auto requests = server.requests();
  // The reply has no Link header naming a next page, so the first page is also the last.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, std::string(kGithubListing) + "&per_page=100&page=1");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer gh-tok");

  // Account ids are compared exactly, unlike repository paths: a capital letter makes the account
  // unknown.
  EXPECT_EQ(list_account_repositories(*state, "GitHub.com:me").error(), "Konto unbekannt");
}

TEST_F(TargetRulesTest, RuleFiltersDecideWhichRepositoriesAreTaken) {
  // The last three entries must never be taken, whatever the filters say: one is on the ignore
  // list in another spelling, "noslash" has no owner part, and "me/.." is no valid path.
  const json listing =
      json::array({gh("me/plain"), gh("me/fork", {{"fork", true}}), gh("org/lib"),
                   gh("me/old", {{"archived", true}}), gh("me/Ignored"), gh("noslash"), gh("me/..")});
  struct Case {
    const char* what;
    bool forks, orgs, archived;
    std::vector<std::string> added;
  };
  // The first row takes only the account's own plain repositories, the next three switch on one
  // filter each, and the last combines them. The expected order is that of the listing.
  for (const Case& c : std::vector<Case>{
           {"none", false, false, false, {"me/plain"}},
           {"forks", true, false, false, {"me/plain", "me/fork"}},
           {"organisations", false, true, false, {"me/plain", "org/lib"}},
           {"archived", false, false, true, {"me/plain", "me/old"}},
           {"all", true, true, true, {"me/plain", "me/fork", "org/lib", "me/old"}},
       }) {
    Rule r = rule("r1", "github.com:me", "gitlab.com:me", "backup");
    r.include_forks = c.forks;
    r.include_orgs = c.orgs;
    r.include_archived = c.archived;
    r.ignored = {"ME/ignored"};
    // Each row starts with an empty repository list, so the ids read afterwards are those this
    // scan added.
    begin({}, {r});
    server.on("GET", std::string(kGithubListing) + "*", FakeReply::json(listing.dump()), "api.github.com");
    scan_account_rules(*state);
    std::vector<std::string> ids;
    for (const RepoEntry& repo : state->config.copy().repos) ids.push_back(repo.id);
    EXPECT_EQ(ids, c.added) << c.what;
  }
}

TEST_F(TargetRulesTest, RuleAddsRepositoriesAndTargetsAndWritesTheStateOnce) {
  RepoEntry watched = test::make_repo("me", "watched", std::nullopt);
  RepoEntry backed = test::make_repo("me", "backed", std::nullopt);
  // A backup on the rule's target account, but in another namespace. The rule goes by the account,
  // so it must not add a second one.
  MirrorTarget elsewhere;
  elsewhere.id = "t1";
  elsewhere.account = "gitlab.com:me";
  elsewhere.namespace_ = "other";
  elsewhere.name = "backed";
  backed.targets = {elsewhere};
  Rule watch_only = rule("r1", "github.com:me", "gitlab.com:me");
  begin({watched, backed}, {watch_only});
  server.on("GET", std::string(kGithubListing) + "*",
            FakeReply::json(json::array({gh("me/new"), gh("me/watched"), gh("me/backed")}).dump()),
            "api.github.com");
  // Writes and events are counted from here, which leaves out those of the start.
  const std::uint64_t before = writes();
  sink.clear();
  scan_account_rules(*state);
  EXPECT_EQ(writes() - before, 1u) << "one write for everything the scan changed";
  EXPECT_EQ(sink.count("snapshot"), 1u);

  const RepoEntry added = *state->find_repo("me/new");
  EXPECT_EQ(added.host, "github.com");
  EXPECT_EQ(added.owner, "me");
  EXPECT_EQ(added.name, "new");
  EXPECT_EQ(added.branch, std::nullopt);
  EXPECT_TRUE(added.watch_only) << "the rule keeps no ZIP versions";
  EXPECT_EQ(added.source_account, "github.com:me");
  EXPECT_EQ(added.rule, "r1");
  EXPECT_EQ(added.added_at, clock.now());
  EXPECT_EQ(added.seen_at, clock.now());
  ASSERT_EQ(added.targets.size(), 1u);
  EXPECT_EQ(added.targets[0].account, "gitlab.com:me");
  EXPECT_EQ(added.targets[0].namespace_, "me");

  // The repository was on the list already without a backup: the rule adds the target and puts its
  // own id on the entry.
  const RepoEntry now_backed = *state->find_repo("me/watched");
  ASSERT_EQ(now_backed.targets.size(), 1u);
  EXPECT_EQ(now_backed.rule, "r1");
  EXPECT_EQ(state->find_repo("me/backed")->targets.size(), 1u) << "it has a backup on that account already";
  // The rule changed nothing on this entry, so it does not claim it.
  EXPECT_EQ(state->find_repo("me/backed")->rule, std::nullopt);
  EXPECT_EQ(state->settings_snapshot().rules[0].last_scan, clock.now());
  const json file = json::parse(test::read_file(state->paths().config_file));
  EXPECT_EQ(file["repos"].size(), 3u);
  EXPECT_EQ(file["settings"]["rules"][0]["lastScan"], format_timestamp(clock.now()));
  // New repositories are appended, so index 2 is me/new, after the two that were configured.
  EXPECT_EQ(file["repos"][2]["targets"].size(), 1u);
  const auto lines = log_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "info Kontoregel: me/new aufgenommen"), lines.end());

  // Again: everything is there, so nothing is written.
  const std::uint64_t second = writes();
  sink.clear();
  scan_account_rules(*state);
  // The clock still stands at the time of the first scan, so the time of the last scan does not
  // differ either.
  EXPECT_EQ(writes(), second);
  EXPECT_EQ(sink.count("snapshot"), 0u);
}

TEST_F(TargetRulesTest, AFailingListingIsLoggedAndTheNextRuleStillApplies) {
  // This rule runs the other way, from GitLab to GitHub, so its listing does not depend on the one
  // that fails.
  Rule zip = rule("r2", "gitlab.com:me", "github.com:me", "keep");
  zip.zip = true;
  begin({}, {rule("r1", "github.com:me", "gitlab.com:me"), zip});
  server.on("GET", std::string(kGithubListing) + "*",
            FakeReply::json(R"({"message":"Bad credentials"})", 401), "api.github.com");
  server.on(
      "GET", std::string(kGitlabListing) + "*",
      FakeReply::json(
          R"([{"path_with_namespace":"me/app","namespace":{"kind":"user","path":"me"},"visibility":"private"}])"),
      "gitlab.com");
  scan_account_rules(*state);

  const auto lines = log_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "warn Kontoregel: Liste nicht abrufbar (Zugang abgelehnt: Der Schlüssel ist ungültig "
                      "oder abgelaufen.)"),
            lines.end());
  const std::vector<Rule> rules = state->settings_snapshot().rules;
  // A failed listing leaves the time of the last scan unset; only the rule that was applied gets
  // one.
  EXPECT_EQ(rules[0].last_scan, std::nullopt);
  EXPECT_EQ(rules[1].last_scan, clock.now());
  // Ids on GitLab carry the host in front, whereas a github.com repository is plain "me/new".
  const RepoEntry app = *state->find_repo("gitlab.com:me/app");
  // The rule has ZIP versions switched on, so the entry is not watch-only.
  EXPECT_FALSE(app.watch_only);
  ASSERT_EQ(app.targets.size(), 1u);
  EXPECT_EQ(app.targets[0].account, "github.com:me");
  EXPECT_EQ(app.targets[0].namespace_, "keep");
}

TEST_F(TargetRulesTest, AListingWithoutEndIsCutAtFiftyPagesAndApplied) {
  begin({}, {rule("r1", "github.com:me", "gitlab.com:me")});
  server.on(
      "GET", std::string(kGithubListing) + "*",
      [](const test::FakeRequest&) {
        // Every reply names a next page, so only the limit of the client ends the loop. The 5000
        // in the log is 50 pages of 100, although each page here holds a single repository.
        return FakeReply::json(json::array({gh("me/plain")}).dump())
            .header("Link", R"(<https://api.github.com/user/repos?page=999>; rel="next")");
      },
      "api.github.com");
  scan_account_rules(*state);
  EXPECT_EQ(server.requests().size(), 50u);
  const auto lines = log_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "warn Kontoregel: Liste von github.com:me nach 5000 Repositories abgeschnitten"),
            lines.end());
  ASSERT_EQ(state->config.copy().repos.size(), 1u) << "fifty times the same repository is one";
  EXPECT_EQ(state->find_repo("me/plain")->targets.size(), 1u);
}

TEST(NextDifferingShortRef, YieldsNamesThatDifferOrAreOnOneSideInByteOrder) {
  // The pairs cover a differing value (main), equal values (same, tags/A), names on one side only
  // (odd, notes/x) and names differing only in case (tags/A and tags/a). From refs/refs/odd both
  // leading "refs/" are cut, which leaves "odd".
  const RefMap a = {
      {"refs/heads/main", "1"}, {"refs/heads/same", "5"}, {"refs/refs/odd", "2"}, {"refs/tags/A", "3"}};
  const RefMap b = {{"refs/heads/main", "9"},
                    {"refs/heads/same", "5"},
                    {"refs/notes/x", "4"},
                    {"refs/tags/A", "3"},
                    {"refs/tags/a", "6"}};
  // The walk keeps its position between calls; each call returns the next difference, and nullopt
  // marks the end.
  RefDifferences walk(a, b);
  std::vector<std::string> names;
  while (auto name = next_differing_short_ref(walk)) names.push_back(*name);
  EXPECT_EQ(names, (std::vector<std::string>{"heads/main", "notes/x", "odd", "tags/a"}));
  RefDifferences none(a, a);
  EXPECT_EQ(next_differing_short_ref(none), std::nullopt);
}

// Two bare repositories with equal content stand for the working location and its backup. Tests
// then change one side or make a host unreachable through the hook installed here.
class CompareTest : public TargetRulesTest {
 protected:
  void SetUp() override {
    RepoEntry repo = test::make_repo("octo", "tool", std::nullopt);
    repo.source_account = "github.com:me";
    MirrorTarget backup;
    backup.id = "t1";
    backup.account = "gitlab.com:me";
    backup.namespace_ = "me";
    backup.name = "tool";
    // Put straight into the configuration, so this path never passes the check that
    // add_mirror_target() makes.
    MirrorTarget odd = backup;
    odd.id = "t2";
    odd.namespace_ = "a/../b";
    repo.targets = {backup, odd};
    begin({repo});
    source = git.create("github.com", "octo/tool");
    target = git.create("gitlab.com", "me/tool");
    work = test::make_work_tree(dir / "work");
    test::commit_file(work, "README", "one");
    test::git_in(work, {"tag", "v1"});
    // Both sides get the same refs from one work tree, so a comparison starts out without
    // differences.
    for (const fs::path& bare : {source, target}) test::push_mirror_to(work, bare);
    // Runs for each git request. It notes host and credentials and answers 404 for the host named
    // in unreachable; with nullopt the request goes on to real git. The lock guards seen against
    // the test reading it.
    git.set_hook([this](const test::GitRequest& r) -> std::optional<FakeReply> {
      std::lock_guard lock(mu);
      seen.emplace_back(r.host, r.request.header("authorization"));
      if (unreachable == r.host) return FakeReply::text("no", 404);
      return std::nullopt;
    });
  }

  Result<std::vector<std::string>> compare(const std::string& target_id = "t1") {
    return compare_with_target(*state, "octo/tool", target_id);
  }

  test::GitBackend git{server};
  fs::path source, target, work;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;
  std::string unreachable;
};

TEST_F(CompareTest, EqualSidesDifferNowhereAndABackupOnlyTagShows) {
  auto same = compare();
  ASSERT_TRUE(same.ok()) << same.error();
  EXPECT_TRUE(same->empty());
  {
    std::lock_guard lock(mu);
    const auto basic = [](const std::string& pair) { return "Basic " + base64_encode(pair); };
    // Each host must have received its own account's token, in the user name form its forge
    // expects: x-access-token on GitHub, oauth2 on GitLab.
    EXPECT_NE(std::find(seen.begin(), seen.end(),
                        std::pair<std::string, std::string>("github.com", basic("x-access-token:gh-tok"))),
              seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(),
                        std::pair<std::string, std::string>("gitlab.com", basic("oauth2:gl-tok"))),
              seen.end());
  }

  // The tag goes to the backup only and the second commit to the working location only. So one
  // name exists on one side, one differs in value, and v1, equal on both, must not be listed.
  test::git_in(work, {"tag", "only-backup"});
  test::push_to(work, target, {"refs/tags/only-backup:refs/tags/only-backup"});
  test::commit_file(work, "README", "two");
  test::push_to(work, source, {"+refs/heads/main:refs/heads/main"});
  auto differing = compare();
  ASSERT_TRUE(differing.ok()) << differing.error();
  EXPECT_EQ(*differing, (std::vector<std::string>{"heads/main", "tags/only-backup"}));
}

TEST_F(CompareTest, EachSideUnreachableHasItsTextAndBadRecordsAreRefused) {
  unreachable = "github.com";
  EXPECT_EQ(compare().error(), "Arbeitsort nicht erreichbar.");
  unreachable = "gitlab.com";
  set_ui_english(true);
  EXPECT_EQ(compare().error(), "Backup unreachable.");
  set_ui_english(false);
  EXPECT_EQ(compare("t9").error(), "Sicherung unbekannt");
  EXPECT_EQ(compare_with_target(*state, "octo/gone", "t1").error(), "Repository unbekannt");
  {
    std::lock_guard lock(mu);
    // Forgets the requests of the comparisons above, so that the list shows only what the next
    // call causes.
    seen.clear();
  }
  // The path is checked before git is started, so no request leaves for either side, not even for
  // the valid working location.
  EXPECT_EQ(compare("t2").error(), "Ungültiger Repository-Pfad: gitlab.com/a/../b/tool");
  std::lock_guard lock(mu);
  EXPECT_TRUE(seen.empty()) << "git asked nothing";
}

}  // namespace
}  // namespace kestrin
