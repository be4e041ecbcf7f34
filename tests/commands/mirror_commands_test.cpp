// The mirror commands driven by JSON, with the mirror job, the bulk job and the rule scan recorded.
#include "commands/mirror_commands.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "command_test_support.hpp"
#include "engine/local_copies.hpp"
#include "mirror/git_commands.hpp"
#include "support/fake_server.hpp"
#include "support/forge_repos.hpp"
#include "support/git_backend.hpp"

namespace kestrin {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::make_account;

// One recorded start of the mirror job. The comparison covers the options too, so a whole list of
// calls can be matched at once.
struct MirrorCall {
  std::string id;
  MirrorJobOptions options;
  bool operator==(const MirrorCall&) const = default;
};

// The name follows from the id: "t2" becomes "copy-t2", so its backup lives at me/copy-t2. A test
// that creates the backup on the fake server has to use that path or change the name.
MirrorTarget target_on(const std::string& account, const std::string& id) {
  MirrorTarget t;
  t.id = id;
  t.account = account;
  t.namespace_ = "me";
  t.name = "copy-" + id;
  return t;
}

// Runs the mirror commands on a real engine state but puts recorders in place of the three jobs
// behind them. A test calls begin(), sends commands and then reads the calls through the helpers,
// which wait for the tasks first.
class MirrorCommandsTest : public test::CommandFixture {
 protected:
  // Starts the engine with one account on each of two forges and two repositories without targets,
  // unless the test brings its own. It has to come before any command, because it also swaps the
  // dispatcher.
  EngineState& begin(std::vector<RepoEntry> repos = {test::make_repo("octo", "tool", std::nullopt),
                                                     test::make_repo("octo", "lib", std::nullopt)},
                     std::vector<Rule> rules = {}) {
    AppConfig config;
    config.settings.accounts = {
        make_account("github.com:me", ForgeKind::github, "github.com", Secret::of("a")),
        make_account("gitlab.com:me", ForgeKind::gitlab, "gitlab.com", Secret::of("b"))};
    config.settings.rules = std::move(rules);
    config.settings.mirror_dir = dir / "copies";
    config.repos = std::move(repos);
    EngineState& s = start(std::move(config));
    // The mirror commands alone, their work recorded.
    CommandTable recorded;
    add_mirror_commands(recorded,
                        MirrorCommandSteps{
                            .mirror = [this](EngineState&, const std::string& id,
                                             const MirrorJobOptions& options) -> Status<std::string> {
                              // The steps can run on a task's thread while the test reads, hence
                              // the lock. The call is recorded before a failure is returned, so a
                              // failing job counts as started.
                              std::lock_guard lock(mu);
                              mirrored.push_back({id, options});
                              if (mirror_failure) return fail(*mirror_failure);
                              return ok_unit;
                            },
                            .bulk_job =
                                [this](EngineState&, const std::vector<std::string>& ids) {
                                  std::lock_guard lock(mu);
                                  bulk.push_back(ids);
                                },
                            .scan_rules =
                                [this](EngineState&) {
                                  std::lock_guard lock(mu);
                                  ++scans;
                                },
                        });
    // Takes the place of the dispatcher that start() set up but keeps its state, desktop, sink and
    // tasks, so that the fixture's helpers now reach the recorded commands.
    dispatcher =
        std::make_unique<Dispatcher>(std::move(recorded), CommandServices{&s, &desktop, &sink, &tasks});
    // Drops what starting the engine sent, so that the event counts in the tests begin at zero.
    sink.clear();
    return s;
  }

  // Waits before it reads: a job may still be queued, and an empty list seen too early would prove
  // nothing. The list is copied under the lock.
  std::vector<MirrorCall> mirror_calls() {
    EXPECT_TRUE(state->tasks().wait_idle(5s));
    std::lock_guard lock(mu);
    return mirrored;
  }
  std::vector<std::vector<std::string>> bulk_calls() {
    EXPECT_TRUE(state->tasks().wait_idle(5s));
    std::lock_guard lock(mu);
    return bulk;
  }
  std::vector<Rule> rules() const { return state->settings_snapshot().rules; }
  // The id has to be in the config, since the result of the search is used without a check.
  RepoEntry repo(const std::string& id = "octo/tool") const { return *state->find_repo(id); }

  // Guards what the recorders write. The tests take it as well when they clear the list of calls.
  std::mutex mu;
  std::vector<MirrorCall> mirrored;
  std::vector<std::vector<std::string>> bulk;
  int scans = 0;
  // If set, the mirror step answers with this text as its failure. Set it before sending the
  // command and while no job is running.
  std::optional<std::string> mirror_failure;
};

TEST_F(MirrorCommandsTest, AddTargetStartsTheJobOnlyWhenAsked) {
  begin();
  EXPECT_EQ(answer("add_target", {{"id", "octo/tool"},
                                  {"account", "gitlab.com:me"},
                                  {"namespace", nullptr},
                                  {"name", "other"},
                                  {"start", false}}),
            json());
  EXPECT_TRUE(mirror_calls().empty());
  // The target is stored even though no job was started for it.
  EXPECT_EQ(repo().targets.at(0).name, "other");
  // Same account as before but with the namespace "team", so this is a second target and no
  // duplicate.
  EXPECT_EQ(answer("add_target", {{"id", "octo/tool"},
                                  {"account", "gitlab.com:me"},
                                  {"namespace", "team"},
                                  {"name", nullptr},
                                  {"start", true}}),
            json());
  // One call in all: the target added with "start" false left none behind. The empty braces stand
  // for the default options.
  EXPECT_EQ(mirror_calls(), (std::vector<MirrorCall>{{"octo/tool", {}}}));
  // Repeats the previous request word for word, so the target exists already and is refused,
  // although "start" is true.
  EXPECT_EQ(call("add_target", {{"id", "octo/tool"},
                                {"account", "gitlab.com:me"},
                                {"namespace", "team"},
                                {"name", nullptr},
                                {"start", true}})
                .error(),
            "Diese Sicherung gibt es schon.");
  EXPECT_EQ(mirror_calls().size(), 1u) << "a refused target starts nothing";
  EXPECT_EQ(answer("mirror_now", {{"id", "octo/gone"}}), json());
  EXPECT_EQ(mirror_calls().back(), (MirrorCall{"octo/gone", {}})) << "the job finds out itself";
}

TEST_F(MirrorCommandsTest, AddTargetsBulkCountsWhatWasAddedAndStartsItsJobUnlessTold) {
  begin();
  // start missing, null, false; then every id refused.
  EXPECT_EQ(answer("add_targets_bulk", {{"ids", {"octo/tool", "octo/gone", "octo/lib"}},
                                        {"account", "gitlab.com:me"},
                                        {"namespace", nullptr}}),
            json(2));
  // "octo/gone" is not in the config and is passed over: the answer counts two, and one job gets
  // both remaining ids in the order they were sent.
  EXPECT_EQ(bulk_calls(), (std::vector<std::vector<std::string>>{{"octo/tool", "octo/lib"}}));
  // A new namespace for each of the next calls keeps them from being refused as duplicates of the
  // first.
  EXPECT_EQ(
      answer("add_targets_bulk",
             {{"ids", {"octo/tool"}}, {"account", "gitlab.com:me"}, {"namespace", "a"}, {"start", nullptr}}),
      json(1));
  // A null "start" counts like a missing one, so a second job was started.
  EXPECT_EQ(bulk_calls().size(), 2u);
  EXPECT_EQ(
      answer("add_targets_bulk",
             {{"ids", {"octo/lib"}}, {"account", "gitlab.com:me"}, {"namespace", "b"}, {"start", false}}),
      json(1));
  EXPECT_EQ(bulk_calls().size(), 2u);
  // Both ids are refused for different reasons: octo/lib got its target in "b" a step earlier, and
  // octo/gone is unknown.
  EXPECT_EQ(answer("add_targets_bulk",
                   {{"ids", {"octo/lib", "octo/gone"}}, {"account", "gitlab.com:me"}, {"namespace", "b"}}),
            json(0));
  EXPECT_EQ(bulk_calls().size(), 2u) << "nothing added, nothing started";
  // One target from the first call and one in "b"; the refused repeat added none.
  EXPECT_EQ(repo("octo/lib").targets.size(), 2u);
}

TEST_F(MirrorCommandsTest, AddRuleChecksItsAccountsAndNamespaceAndStoresAFreshId) {
  begin();
  // The same account on both sides with an empty namespace, which is refused. The variants below
  // each change one thing to reach another check.
  const json base = {
      {"sourceAccount", "github.com:me"}, {"targetAccount", "github.com:me"}, {"targetNamespace", ""}};
  json unknown = base;
  unknown["sourceAccount"] = "github.com:gone";
  unknown["targetAccount"] = "github.com:gone";
  EXPECT_EQ(call("add_rule", {{"rule", unknown}}).error(), "Konto unbekannt")
      << "before the same-account test";
  EXPECT_EQ(call("add_rule", {{"rule", base}}).error(), "Quelle und Ziel sind dasselbe Konto.");
  // A missing namespace is taken like an empty one: the rule is still read and gets as far as the
  // same-account check.
  json missing = base;
  missing.erase("targetNamespace");
  set_ui_english(true);
  EXPECT_EQ(call("add_rule", {{"rule", missing}}).error(), "Source and target are the same account.");
  set_ui_english(false);
  // With a namespace given, the accounts may be the same, so the message is now about the
  // namespace, which is refused for its ".." part.
  json bad = base;
  bad["targetNamespace"] = "a/../b";
  EXPECT_EQ(call("add_rule", {{"rule", bad}}).error(),
            "Namensraum oder Name ist auf github.com nicht gültig.");
  json mistyped = base;
  mistyped["zip"] = "yes";
  EXPECT_FALSE(call("add_rule", {{"rule", mistyped}}).ok());
  // None of the refusals above may store a rule, start a scan or send an event.
  EXPECT_TRUE(rules().empty());
  EXPECT_EQ(scans, 0);
  EXPECT_EQ(sink.count("snapshot"), 0u);

  // Valid although both accounts are the same, because it names a namespace. The id and "addedAt"
  // sent along are replaced, "lastScan" and "ignored" are kept, and the unknown key does no harm.
  json org = base;
  org["targetNamespace"] = "my-org";
  org["id"] = "mine";
  org["addedAt"] = "2020-01-01T00:00:00Z";
  org["lastScan"] = "2020-01-02T00:00:00Z";
  org["ignored"] = {" Keep/As-Is "};
  org["unknownKey"] = 1;
  const json snapshot = answer("add_rule", {{"rule", org}});
  // A rule's id is "r" followed by the clock's milliseconds since the epoch. The test's clock
  // stands still, so the expected id can be worked out, and a second rule has to move on to the
  // next number.
  const std::string ms = std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count());
  ASSERT_EQ(snapshot["settings"]["rules"].size(), 1u);
  EXPECT_EQ(snapshot["settings"]["rules"][0]["id"], "r" + ms);
  EXPECT_EQ(sink.count("snapshot"), 1u);
  // In the same millisecond: the next one.
  answer("add_rule", {{"rule", org}});
  const std::vector<Rule> stored = rules();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].id, "r" + std::to_string(std::stoll(ms) + 1));
  EXPECT_EQ(stored[0].added_at, clock.now());
  EXPECT_EQ(stored[0].last_scan, parse_timestamp("2020-01-02T00:00:00Z").value()) << "as sent";
  EXPECT_EQ(stored[0].ignored, std::vector<std::string>{" Keep/As-Is "}) << "as sent";
  EXPECT_EQ(stored[0].target_namespace, "my-org");
  // The scans are counted from the tasks, so both have to be over before the plain int is read
  // without the lock.
  EXPECT_TRUE(state->tasks().wait_idle(5s));
  EXPECT_EQ(scans, 2);
}

TEST_F(MirrorCommandsTest, RemoveRuleClearsTheLinkAndRemovesOnlyItsTargetsWhenAsked) {
  Rule r;
  r.id = "r1";
  r.source_account = "github.com:me";
  r.target_account = "gitlab.com:me";
  RepoEntry tool = test::make_repo("octo", "tool", std::nullopt);
  tool.rule = "r1";
  // For a rule that targets gitlab.com, t1 lies on its target account and t2 does not. The t3 of
  // octo/lib lies there too, but that repository is not linked to the rule and must keep it.
  tool.targets = {target_on("gitlab.com:me", "t1"), target_on("github.com:me", "t2")};
  RepoEntry lib = test::make_repo("octo", "lib", std::nullopt);
  lib.targets = {target_on("gitlab.com:me", "t3")};
  // Same accounts as r1, so that it can take over the link once r1 is gone.
  Rule other = r;
  other.id = "r2";
  begin({tool, lib}, {r, other});

  json snapshot = answer("remove_rule", {{"id", "r1"}, {"removeTargets", false}});
  EXPECT_EQ(snapshot["settings"]["rules"].size(), 1u);
  // Without "removeTargets" only the link goes, and both targets remain as ordinary ones.
  EXPECT_EQ(repo().rule, std::nullopt);
  EXPECT_EQ(repo().targets.size(), 2u);

  // Linked again, then removed with its targets: only those on the rule's target account, only where linked.
  state->config.with([](AppConfig& c) { c.repos[0].rule = "r2"; });
  snapshot = answer("remove_rule", {{"id", "r2"}, {"removeTargets", true}});
  EXPECT_TRUE(snapshot["settings"]["rules"].empty());
  ASSERT_EQ(repo().targets.size(), 1u);
  EXPECT_EQ(repo().targets[0].id, "t2");
  EXPECT_EQ(repo("octo/lib").targets.size(), 1u);

  const std::uint64_t writes = state->state_file().files_written();
  // The two removals above sent their own events; they are cleared so that the count below belongs
  // to the unknown id alone.
  sink.clear();
  // An id that no rule has is not an error: the command still answers with a snapshot, writes the
  // state file once and sends one event.
  EXPECT_TRUE(answer("remove_rule", {{"id", "nope"}, {"removeTargets", true}}).is_object());
  EXPECT_EQ(state->state_file().files_written(), writes + 1);
  EXPECT_EQ(sink.count("snapshot"), 1u);
}

TEST_F(MirrorCommandsTest, ResolveAttentionRunsTheJobWithTheActionsOptions) {
  begin();
  // Accepting a loss allows both a shrunken and a rewound source and names no target, while
  // overwriting names the one target it is meant for.
  MirrorJobOptions accept;
  accept.accept_shrink = true;
  accept.accept_rewind = true;
  MirrorJobOptions overwrite;
  overwrite.overwrite_target = "t1";
  struct Case {
    json args;
    MirrorJobOptions options;
  };
  // Overwriting without a target, be it null or missing, becomes a run with the default options,
  // so no target is named for overwriting.
  for (const Case& c : std::vector<Case>{
           {{{"id", "octo/tool"}, {"target", "t1"}, {"action", "accept_loss"}}, accept},
           {{{"id", "octo/tool"}, {"target", "t1"}, {"action", "overwrite"}}, overwrite},
           {{{"id", "octo/tool"}, {"target", nullptr}, {"action", "overwrite"}}, {}},
           {{{"id", "octo/tool"}, {"action", "overwrite"}}, {}},
       }) {
    {
      // The inner block gives the lock back before the command is sent. The recorder needs the
      // same mutex, so holding it while waiting for the answer would block both sides.
      std::lock_guard lock(mu);
      mirrored.clear();
    }
    EXPECT_EQ(answer("resolve_attention", c.args), json()) << c.args.dump();
    EXPECT_EQ(mirror_calls(), (std::vector<MirrorCall>{{"octo/tool", c.options}})) << c.args.dump();
  }
  {
    std::lock_guard lock(mu);
    mirrored.clear();
  }
  // Actions are matched exactly: the capital O makes this one unknown, and no job starts.
  EXPECT_EQ(
      call("resolve_attention", {{"id", "octo/tool"}, {"target", "t1"}, {"action", "Overwrite"}}).error(),
      "?");
  EXPECT_TRUE(mirror_calls().empty());
  mirror_failure = "Läuft gerade schon.";
  // The job's failure is the command's own answer, so this command waits for the mirror step to
  // return.
  EXPECT_EQ(call("resolve_attention", {{"id", "octo/tool"}, {"action", "accept_loss"}}).error(),
            "Läuft gerade schon.");
}

TEST_F(MirrorCommandsTest, TargetsPartsAndRescuedStates) {
  test::FakeServer server;
  test::FakeNetwork net{server};
  test::GitBackend backend{server};
  RepoEntry tool = test::make_repo("octo", "tool", std::nullopt);
  tool.targets = {target_on("gitlab.com:me", "t1"), target_on("gitlab.com:me", "t2")};
  begin({tool});
  EXPECT_EQ(answer("set_target_paused", {{"id", "octo/tool"}, {"target", "t2"}, {"paused", true}}), json());
  EXPECT_TRUE(repo().targets[1].paused);
  EXPECT_EQ(answer("remove_target", {{"id", "octo/tool"}, {"target", "t1"}}), json());
  ASSERT_EQ(repo().targets.size(), 1u);
  // With t1 gone, the paused t2 moves up to index 0; later steps rely on it being the only target.
  EXPECT_EQ(repo().targets[0].id, "t2");

  EXPECT_EQ(answer("set_parts", {{"id", "octo/tool"}, {"parts", {{"wiki", false}}}}), json());
  // Parts left out of the request count as switched on, so only the wiki is off.
  EXPECT_EQ(repo().parts, (Parts{.wiki = false, .lfs = true, .releases = true, .meta = true}));
  EXPECT_FALSE(call("set_parts", {{"id", "octo/tool"}, {"parts", {{"lfs", "no"}}}}).ok());
  EXPECT_EQ(answer("set_parts", {{"id", "octo/tool"}, {"parts", nullptr}}), json());
  EXPECT_EQ(repo().parts, std::nullopt) << "follows mirrorParts again";

  // An unknown repository gives an empty list and no error.
  EXPECT_EQ(answer("rescued_states", {{"id", "octo/gone"}}), json::array());
  EXPECT_EQ(answer("rescued_states", {{"id", "octo/tool"}}), json::array()) << "no copy yet";
  // The path comes from the engine's own function, so the copy made here lies exactly where the
  // command looks for it.
  const auto copy = *local_copy_path(*state, repo(), false);
  ASSERT_TRUE(git_ensure_bare_repo(copy).ok());
  const auto work = test::make_work_tree(dir / "work");
  const std::string commit = test::commit_file(work, "README", "one");
  // Puts the commit under a rescue ref in the copy. The answer names it by what follows
  // "refs/kestrin-gerettet/".
  test::push_to(work, copy, {"refs/heads/main:refs/kestrin-gerettet/sicherung-x/main"});
  EXPECT_EQ(answer("rescued_states", {{"id", "octo/tool"}}),
            json::array({json::array({"sicherung-x/main", commit})}))
      << "a backup that cannot be read adds nothing";

  // What a backup keeps itself comes after the copy's, each once.
  const auto backup = backend.create("gitlab.com", "me/copy-t2");
  // Moves main on to a second commit, so that a ref taken from the branch can be told by its id
  // from the rescued ones, which keep the first commit.
  test::commit_file(work, "README", "two");
  // A branch whose name ends like a rescue ref is none.
  test::push_to(
      work, backup,
      {"refs/heads/main:refs/heads/main", "refs/heads/main:refs/heads/refs/kestrin-gerettet/S/x/heads/b",
       commit + ":refs/kestrin-gerettet/S/sicherung-gitlab-copy-t2/heads/main",
       commit + ":refs/kestrin-gerettet/sicherung-x/main"});
  // Of the four refs pushed to the backup one is new to the answer. "sicherung-x/main" is already
  // there from the copy, and the two under refs/heads/ are branches. The backup is read although
  // its target is paused.
  EXPECT_EQ(answer("rescued_states", {{"id", "octo/tool"}}),
            json::array({json::array({"sicherung-x/main", commit}),
                         json::array({"S/sicherung-gitlab-copy-t2/heads/main", commit})}));
}

// The commands with the program's own jobs: backups added by add_target and through the bulk job are made
// on the target account by the writer and hold the working location's head.
class MirrorCommandsWriteTest : public test::CommandFixture {
 protected:
  // Stops the engine while the fakes below still exist; they are destroyed before the base class
  // gets its turn.
  ~MirrorCommandsWriteTest() override { stop_engine(); }

  // Each of these is built on the ones before it, so the order of declaration has to stay.
  test::FakeServer server;
  test::FakeNetwork net{server};
  test::GitBackend git{server};
  test::ForgeRepos repos{server, git};
};

TEST_F(MirrorCommandsWriteTest, AddedTargetsAreWrittenByTheMirrorJob) {
  // The commands below give no namespace, and the backups are expected under this login, at
  // me/tool and me/lib.
  repos.set_login("gitlab.com", "me");
  const auto work = test::make_work_tree(dir / "work");
  const std::string head = test::commit_file(work, "README", "one");
  // Only the sources are set up. Nothing is created on gitlab.com, so the backups found there at
  // the end were made by the job.
  for (const char* path : {"octo/tool", "octo/lib"})
    test::push_mirror_to(work, repos.add("github.com", path, {{"default_branch", "main"}}));
  AppConfig config;
  config.settings.mirror_dir = dir / "copies";
  config.settings.accounts = {
      make_account("gitlab.com:me", ForgeKind::gitlab, "gitlab.com", Secret::of("L"))};
  config.repos = {test::make_repo("octo", "tool", std::nullopt),
                  test::make_repo("octo", "lib", std::nullopt)};
  start(std::move(config));

  EXPECT_EQ(answer("add_target", {{"id", "octo/tool"},
                                  {"account", "gitlab.com:me"},
                                  {"namespace", nullptr},
                                  {"name", nullptr},
                                  {"start", true}}),
            json());
  // No "start" is given, which means the bulk job runs.
  EXPECT_EQ(answer("add_targets_bulk",
                   {{"ids", {"octo/lib"}}, {"account", "gitlab.com:me"}, {"namespace", nullptr}}),
            json(1));
  // Real git work happens here, hence the longer wait. The targets' status is only worth reading
  // once both jobs are over.
  ASSERT_TRUE(state->tasks().wait_idle(60s));
  for (const std::string name : {"tool", "lib"}) {
    const RepoEntry repo = *state->find_repo("octo/" + name);
    ASSERT_EQ(repo.targets.size(), 1u) << name;
    EXPECT_EQ(repo.targets[0].status, "ok") << name << ": " << repo.targets[0].status_text.value_or("");
    EXPECT_EQ(test::ref_id(git.folder("gitlab.com", "me/" + name), "refs/heads/main"), head) << name;
  }
}

TEST_F(MirrorCommandsWriteTest, CompareTargetAndAccountReposAnswerThroughTheCommandTable) {
  const auto work = test::make_work_tree(dir / "work");
  test::commit_file(work, "README", "one");
  const std::filesystem::path source = repos.add("github.com", "octo/tool", {{"default_branch", "main"}});
  const std::filesystem::path backup = git.create("gitlab.com", "me/tool");
  // Source and backup get the same refs, so the first comparison has nothing to report.
  for (const std::filesystem::path& bare : {source, backup}) test::push_mirror_to(work, bare);
  RepoEntry tool = test::make_repo("octo", "tool", std::nullopt);
  tool.targets = {target_on("gitlab.com:me", "t1")};
  // Replaces the name "copy-t1" so that the target points to the backup created at me/tool.
  tool.targets[0].name = "tool";
  AppConfig config;
  config.settings.mirror_dir = dir / "copies";
  config.settings.accounts = {
      make_account("github.com:me", ForgeKind::github, "github.com", Secret::of("H")),
      make_account("gitlab.com:me", ForgeKind::gitlab, "gitlab.com", Secret::of("L"))};
  config.repos = {tool};
  start(std::move(config));

  EXPECT_EQ(answer("compare_target", {{"id", "octo/tool"}, {"target", "t1"}}), json::array());
  test::commit_file(work, "README", "two");
  test::push_to(work, source, {"+refs/heads/main:refs/heads/main"});
  test::git_in(work, {"tag", "only-backup"});
  // The differences now lie on both sides: main has moved on at the source only, and the tag
  // exists in the backup only. Both are reported, without the leading "refs/".
  test::push_to(work, backup, {"refs/tags/only-backup:refs/tags/only-backup"});
  EXPECT_EQ(answer("compare_target", {{"id", "octo/tool"}, {"target", "t1"}}),
            json::array({"heads/main", "tags/only-backup"}));
  EXPECT_EQ(call("compare_target", {{"id", "octo/tool"}, {"target", "t9"}}).error(), "Sicherung unbekannt");
  // A missing argument is refused as such, unlike a target id that is given but unknown.
  EXPECT_TRUE(call("compare_target", {{"id", "octo/tool"}}).error().starts_with("invalid args"));

  // The second entry has neither "size" nor "pushed_at" and must be listed all the same.
  server.on("GET", "/user/repos*",
            test::FakeReply::json(
                R"([{"full_name": "octo/tool", "private": false, "fork": false, "archived": false,)"
                R"( "owner": {"login": "octo"}, "size": 3, "pushed_at": "2026-01-02T03:04:05Z"},)"
                R"( {"full_name": "me/new", "private": true, "fork": true, "archived": true,)"
                R"( "owner": {"login": "me"}}])"),
            "api.github.com");
  const CommandResult raw = call("account_repos", {{"account", "github.com:me"}});
  ASSERT_TRUE(raw.ok()) << raw.error();
  // The order of the keys can only be seen in the raw text, since parsing into nlohmann::json
  // sorts them.
  EXPECT_TRUE(raw.value().starts_with(R"([{"path":"octo/tool","description":)")) << raw.value();
  const json listed = json::parse(raw.value());
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  EXPECT_EQ(listed[0]["path"], "octo/tool");
  EXPECT_EQ(listed[0]["listed"], "octo/tool") << "the watched repository is named by its id";
  // False because the owner is octo; the second entry belongs to the account's own "me" and is
  // marked as own.
  EXPECT_EQ(listed[0]["own"], false);
  EXPECT_EQ(listed[1]["path"], "me/new");
  EXPECT_EQ(listed[1]["listed"], nullptr);
  EXPECT_EQ(listed[1]["own"], true);
  EXPECT_EQ(listed[1]["isPrivate"], true);
  EXPECT_EQ(listed[1]["isFork"], true);
  EXPECT_EQ(listed[1]["archived"], true);
  // Starts as false, so the check also fails if the list was never requested. "H" is the token of
  // the github.com account in this config; the one for gitlab.com is "L".
  bool asked_with_token = false;
  for (const auto& r : server.requests())
    if (r.path() == "/user/repos") asked_with_token = r.header("authorization") == "Bearer H";
  EXPECT_TRUE(asked_with_token);
  EXPECT_EQ(call("account_repos", {{"account", "github.com:nobody"}}).error(), "Konto unbekannt");
}

}  // namespace
}  // namespace kestrin
