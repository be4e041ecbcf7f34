// The workplace operations with real git: the working location octo/tool on github.com and its backup
// me/tool on gitlab.com are bare repositories behind the loopback smart-HTTP fake, their REST sides the
// forge fakes; the local copy lies in the sandbox.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "command_test_support.hpp"
#include "engine/check_run.hpp"
#include "engine/local_copies.hpp"
#include "mirror/mirror_job.hpp"
#include "mirror/ref_safety.hpp"
#include "mirror/workplace.hpp"
#include "model/text.hpp"
#include "support/fake_program.hpp"
#include "support/fake_server.hpp"
#include "support/forge_repos.hpp"
#include "support/git_backend.hpp"
#include "support/scoped_env.hpp"

namespace kestrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::commit_file;
using test::git_in;
using test::make_account;
using test::ref_id;

const std::string kId = "octo/tool";

// A git first on PATH that, just before the real push, moves `ref` of the bare repository `bare` to `id`.
std::string moving_git(const fs::path& bare, const std::string& ref, const std::string& id) {
  // The loop stops at the first argument equal to "push", and exec then hands the unchanged
  // arguments to the real git, whose exit status the caller gets. The absolute path keeps the
  // script from calling itself through PATH. The object `id` must already be in `bare`, because
  // update-ref refuses an object it can't find.
  return fmt::format(
      "for a in \"$@\"; do if [ \"$a\" = push ]; then /usr/bin/git -C '{}' update-ref {} {}; break; fi; "
      "done\nexec /usr/bin/git \"$@\"\n",
      bare.string(), ref, id);
}

// Each test first lays out the history, the bare repositories and, where needed, the local copy,
// then calls begin() and runs one operation. begin() can be called again within a test and returns
// an engine with a new configuration, while the repositories on disk stay as they are.
class WorkplaceTest : public test::CommandFixture {
 protected:
  // This body runs before the members below are destroyed, so the engine stops while the fake
  // server and the forge fakes still exist. Stopping in the base class destructor would come after
  // they are gone.
  ~WorkplaceTest() override { stop_engine(); }

  // The repository with the backup me/tool on the GitLab account; `work_account` connects the working
  // location's account.
  EngineState& begin(bool work_account = true, MirrorTarget target = backup_target()) {
    AppConfig config;
    // copy() builds its path from the same "copies" folder, so the two must change together.
    config.settings.mirror_dir = dir / "copies";
    config.settings.accounts = {
        make_account("gitlab.com:me", ForgeKind::gitlab, "gitlab.com", Secret::of("L"))};
    // Without this account the entry still names octo/tool on github.com, but nothing is connected
    // that could write there. The refusal at the end of SwitchIsRefusedWithNothingChanged depends
    // on that.
    if (work_account)
      config.settings.accounts.push_back(
          make_account("github.com:octo", ForgeKind::github, "github.com", Secret::of("W"), "octo"));
    RepoEntry repo = test::make_repo("octo", "tool", std::nullopt);
    repo.meta.is_private = true;
    repo.meta.description = "A tool";
    repo.targets = {std::move(target)};
    config.repos = {std::move(repo)};
    repos.set_login("github.com", "octo");
    repos.set_login("gitlab.com", "me");
    return start(std::move(config));
  }
  static MirrorTarget backup_target() {
    MirrorTarget t;
    t.id = "t1";
    t.account = "gitlab.com:me";
    t.namespace_ = "me";
    t.name = "tool";
    t.status = "ok";
    return t;
  }

  // A history: c1 ← c2 on main, dev at c1, tag v1 at c1.
  void seed_history() {
    work = test::make_work_tree(dir / "work");
    c1 = commit_file(work, "README", "one");
    git_in(work, {"branch", "dev"});
    git_in(work, {"tag", "v1"});
    c2 = commit_file(work, "README", "two");
  }
  // Laid out as host, owner and name below the mirror folder. Only the path is computed, so tests
  // may fill the copy before begin() has started an engine.
  fs::path copy() const { return dir / "copies" / "github.com" / "octo" / "tool.git"; }
  // The local copy as a bare mirror of the work tree.
  void make_copy() {
    git_in(std::nullopt, {"init", "--bare", "--quiet", copy().string()});
    test::push_mirror_to(work, copy());
  }
  fs::path source() { return git.folder("github.com", "octo/tool"); }
  fs::path backup() { return git.folder("gitlab.com", "me/tool"); }
  // Counts only the request that carries the pushed data. The ref advertisement before it goes to
  // info/refs?service=git-receive-pack, which doesn't contain ".git/git-receive-pack", so a push
  // that ends after comparing refs counts as none.
  std::size_t pushes_to(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : server.requests())
      if (r.target.find(path + ".git/git-receive-pack") != std::string::npos) ++n;
    return n;
  }
  bool logged(const std::string& level, const std::string& message) const {
    for (const LogEntry& e : state->log().entries())
      if (e.level == level && e.message == message) return true;
    return false;
  }
  std::vector<std::string> rescued() const {
    std::vector<std::string> out;
    for (const auto& [name, oid] : git_list_rescued_refs(copy())) out.push_back(name + " " + oid);
    return out;
  }
  // Only the end of the entry is compared, so whatever stands before the label is left open. For
  // the label "arbeitsort" and the ref "heads/main" the tail is "/arbeitsort/heads/main " and the
  // id; the slashes around the label keep "arbeitsort-alt" from matching.
  bool rescued_under(const std::string& label, const std::string& ref, const std::string& oid) const {
    const std::string tail = "/" + label + "/" + ref + " " + oid;
    for (const std::string& r : rescued())
      if (r.ends_with(tail)) return true;
    return false;
  }
  // A task command's answer, waited for as long as real git may take.
  CommandResult call_long(const std::string& command, json args) {
    // The wait is bounded, so a command that never answers shows up as a failed result with the
    // text "no answer" instead of hanging the test run.
    auto future = send(command, std::move(args));
    if (future.wait_for(120s) != std::future_status::ready) return fail(std::string("no answer"));
    return future.get();
  }

  // The order of declaration matters: net, git and repos are built on the server, so it has to be
  // constructed before them and destroyed after them.
  test::FakeServer server;
  test::FakeNetwork net{server};
  test::GitBackend git{server};
  test::ForgeRepos repos{server, git};
  fs::path work;
  std::string c1, c2;
};

TEST(WorkplaceTexts, StatesCountAndDifferingRefs) {
  // One takes the singular and zero takes the plural like three. With an adjective the ending
  // changes as well: "neuerer" for one, "neuere" for two.
  EXPECT_EQ(states_count_text(1), "1 Stand");
  EXPECT_EQ(states_count_text(0), "0 Stände");
  EXPECT_EQ(states_count_text(3), "3 Stände");
  EXPECT_EQ(states_count_text(1, "neu"), "1 neuerer Stand");
  EXPECT_EQ(states_count_text(2, "neu"), "2 neuere Stände");

  const RefMap a = {{"refs/heads/a", "1"}, {"refs/heads/same", "5"}, {"refs/heads/moved", "2"}};
  const RefMap b = {{"refs/heads/b", "3"}, {"refs/heads/same", "5"}, {"refs/heads/moved", "4"}};
  const std::vector<std::string> names = {"refs/heads/a", "refs/heads/b", "refs/heads/none",
                                          "refs/heads/same", "refs/heads/moved"};
  std::vector<std::string> found;
  // The position is kept by the caller, so each call goes on behind the name found last, until no
  // name is left and the loop ends. A ref on one side only counts as differing (a, b), and so does
  // one with two ids (moved, 2 against 4); one that is on neither side or equal on both is passed
  // over.
  std::size_t at = 0;
  while (auto name = next_differing_ref(names, at, a, b)) found.push_back(*name);
  EXPECT_EQ(found, (std::vector<std::string>{"refs/heads/a", "refs/heads/b", "refs/heads/moved"}));
}

TEST_F(WorkplaceTest, CloneToTakesAFreeFolderAndTheBackupsToken) {
  seed_history();
  test::push_mirror_to(work, repos.add("github.com", "octo/tool"));
  test::push_mirror_to(work, repos.add("gitlab.com", "me/tool"));
  begin();
  const fs::path into = dir / "into";
  // Both folders are empty and still count as taken, so the first clone goes to tool-3 and, with
  // that one there, the second to tool-4.
  fs::create_directories(into / "tool");
  fs::create_directories(into / "tool-2");
  auto ask_into = [&](const std::string& title, std::optional<fs::path>) -> std::optional<fs::path> {
    EXPECT_EQ(title, "Wohin soll die Arbeitskopie?");
    return into;
  };

  auto cloned = clone_to(*state, kId, std::nullopt, ask_into);
  ASSERT_TRUE(cloned.ok()) << cloned.error();
  EXPECT_EQ(*cloned, (into / "tool-3").string());
  EXPECT_EQ(ref_id(into / "tool-3", "HEAD"), c2);
  EXPECT_TRUE(logged("success", "Arbeitskopie geholt nach " + (into / "tool-3").string()));

  // Drops the first clone's requests, so that the token looked for below can only come from the
  // clone of the backup.
  server.clear_requests();
  cloned = clone_to(*state, kId, std::string("t1"), ask_into);
  ASSERT_TRUE(cloned.ok()) << cloned.error();
  EXPECT_EQ(*cloned, (into / "tool-4").string());
  // One request with the token is enough; git may well ask without credentials first. The expected
  // header is Basic authentication with the user oauth2 and "L", the secret begin() gives the
  // GitLab account.
  bool with_token = false;
  for (const auto& r : server.requests())
    if (r.host() == "gitlab.com" && r.header("Authorization") == "Basic " + base64_encode("oauth2:L"))
      with_token = true;
  EXPECT_TRUE(with_token);

  // An empty choice counts as success without a path, not as an error, so a caller has to look at
  // the value and not only at ok().
  auto cancelled = clone_to(*state, kId, std::nullopt, [](const std::string&, std::optional<fs::path>) {
    return std::optional<fs::path>();
  });
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(*cancelled, std::nullopt);
  // begin() stores a single target with the id t1, so t9 matches none.
  EXPECT_EQ(clone_to(*state, kId, std::string("t9"), ask_into).error(), "Sicherung unbekannt");

  // Through the command: the dialog closed gives null.
  EXPECT_EQ(call_long("clone_to", {{"id", kId}, {"target", nullptr}}).value(), "null");
}

TEST_F(WorkplaceTest, CloneToPullsLargeFilesOnlyWithGitLfsInstalled) {
  seed_history();
  test::push_mirror_to(work, repos.add("github.com", "octo/tool"));
  begin();
  for (const bool lfs : {true, false}) {
    SCOPED_TRACE(lfs);
    // A git that notes its arguments; without git-lfs beside it on PATH, "lfs" is no command of it.
    test::FakeProgram logging("git", "echo \"$@\" >> \"$FAKE_DIR/calls\"\nexec /usr/bin/git \"$@\"\n");
    if (lfs) fs::create_symlink("/usr/bin/git-lfs", logging.folder() / "bin" / "git-lfs");
    test::ScopedEnv path;
    // Replaces the whole PATH rather than putting a folder in front, since a git-lfs installed
    // elsewhere on it would still be found in the second round. The script gets by without PATH:
    // echo is built into the shell and git is called by its full path.
    path.set("PATH", (logging.folder() / "bin").string());
    const fs::path into = dir / (lfs ? "with" : "without");
    fs::create_directories(into);
    auto cloned = clone_to(*state, kId, std::nullopt,
                           [&](const std::string&, std::optional<fs::path>) { return std::optional(into); });
    ASSERT_TRUE(cloned.ok()) << cloned.error();
    const std::string calls = test::read_file(logging.folder() / "calls");
    // The question for the version is asked in both rounds, and its outcome decides whether a pull
    // follows. Without git-lfs the clone still has to succeed, which the assertion above checks.
    EXPECT_NE(calls.find("lfs version"), std::string::npos);
    EXPECT_EQ(calls.find("lfs pull") != std::string::npos, lfs) << calls;
  }
}

TEST_F(WorkplaceTest, RestoreCreatesADeletedWorkingLocationAgainAndPushesEveryRef) {
  seed_history();
  make_copy();
  begin();
  // No repository was added for github.com, so the restore finds nothing there and has to create
  // it before it can push.
  ASSERT_EQ(call_long("restore_source", {{"id", kId}}).value(), "null");
  ASSERT_TRUE(fs::exists(source()));
  // The new repository gets its visibility from the stored entry, which begin() marks as private.
  // Created public, it would expose the contents.
  EXPECT_EQ(repos.facts("github.com", "octo/tool")["private"], true);
  EXPECT_EQ(git_list_refs(source()), git_list_refs(copy()));
  // The three are main, dev and the tag v1; tags count like branches.
  EXPECT_TRUE(logged("success", "Arbeitsort octo/tool: 3 Stände aus der lokalen Kopie zurückgespielt"));
  EXPECT_EQ(state->find_repo(kId)->mirror.source_status, "ok") << "the mirror job followed";
  EXPECT_TRUE(std::holds_alternative<RepoIdle>(state->repo_activity(kId)));
}

TEST_F(WorkplaceTest, RestoreSkipsWhatMovedOnAndPutsBackWhatWentBack) {
  seed_history();
  make_copy();
  // The copy: main c2, dev and v1 moved on to c2, feature new. The working location: main moved on past
  // the copy's (c3), dev and v1 still at the older c1, no feature.
  for (const char* ref : {"refs/heads/dev", "refs/tags/v1", "refs/heads/feature"})
    git_in(copy(), {"update-ref", ref, c2});
  const std::string c3 = commit_file(work, "README", "three");
  const fs::path bare = repos.add("github.com", "octo/tool");
  // By now main in the work tree is at c3, so the plain refspec for main pushes c3, while dev and
  // v1 are set to c1 by id.
  test::push_to(work, bare,
                {"refs/heads/main:refs/heads/main", c1 + ":refs/heads/dev", c1 + ":refs/tags/v1"});
  begin();

  auto restored = restore_source(*state, kId);
  ASSERT_TRUE(restored.ok()) << restored.error();
  EXPECT_EQ(ref_id(bare, "refs/heads/main"), c3) << "moved on: left alone";
  EXPECT_EQ(ref_id(bare, "refs/heads/dev"), c2);
  EXPECT_EQ(ref_id(bare, "refs/tags/v1"), c2);
  EXPECT_EQ(ref_id(bare, "refs/heads/feature"), c2);
  // dev and v1 went from c1 forward to c2 and feature was created, which makes three. main is the
  // one in the warning: c3 is a descendant of the copy's c2, so putting c2 back would drop a
  // commit.
  EXPECT_TRUE(logged("success", "Arbeitsort octo/tool: 3 Stände aus der lokalen Kopie zurückgespielt"));
  EXPECT_TRUE(logged("warn", "octo/tool: 1 Stand am Arbeitsort anders, aber nicht älter – nicht angetastet"));
  // What the working location held is kept in the copy for every ref that differed there,
  // including main, which was not touched. feature has no such entry because the working location
  // had none.
  EXPECT_TRUE(rescued_under("arbeitsort-alt", "heads/main", c3));
  EXPECT_TRUE(rescued_under("arbeitsort-alt", "heads/dev", c1));
  EXPECT_TRUE(rescued_under("arbeitsort-alt", "tags/v1", c1));
}

TEST_F(WorkplaceTest, RestoreOfEqualStatesPushesNothing) {
  seed_history();
  make_copy();
  test::push_mirror_to(work, repos.add("github.com", "octo/tool"));
  begin();
  ASSERT_TRUE(restore_source(*state, kId).ok());
  // With equal refs no data is sent at all, yet the operation still ends in success and reports
  // zero.
  EXPECT_EQ(pushes_to("/octo/tool"), 0u);
  EXPECT_TRUE(logged("success", "Arbeitsort octo/tool: 0 Stände aus der lokalen Kopie zurückgespielt"));
}

TEST_F(WorkplaceTest, RestoreRefusesARefThatMovedMeanwhile) {
  seed_history();
  make_copy();  // dev at c1 in the copy
  const fs::path bare = repos.add("github.com", "octo/tool");
  git_in(copy(), {"update-ref", "refs/heads/dev", c2});
  test::push_mirror_to(work, bare);  // the working location's dev at c1, older than the copy's c2
  // Someone pushes a new state of dev just before the restore's push.
  const fs::path other = test::make_work_tree(dir / "other");
  const std::string elsewhere = commit_file(other, "NEW", "new");
  // The branch name is of no interest; the push brings the commit's object into the bare
  // repository, where the later update-ref needs it. The commit comes from a separate work tree,
  // so it shares no history with c1 or c2.
  test::push_to(other, bare, {"refs/heads/main:refs/heads/unrelated"});
  begin();
  // Set up only after the preparing pushes, because every push that goes through this git moves
  // dev. The restore has then read dev at c1 and meets another id when it pushes.
  test::FakeProgram mover("git", moving_git(bare, "refs/heads/dev", elsewhere));

  auto restored = restore_source(*state, kId);
  ASSERT_FALSE(restored.ok());
  // The ref is named without its leading "refs/", and the reason in the parentheses is left open
  // here.
  EXPECT_TRUE(restored.error().starts_with("Zurückspielen abgelehnt: heads/dev (")) << restored.error();
  EXPECT_EQ(ref_id(bare, "refs/heads/dev"), elsewhere) << "the new state is kept";
}

TEST_F(WorkplaceTest, RestoreReportsAFailedFollowUpAndRefusesAClaimedRepository) {
  seed_history();
  make_copy();
  MirrorTarget lost = backup_target();
  // No connected account has this id, so the restore itself can go through while the mirror job
  // after it fails on the backup.
  lost.account = "gitlab.com:gone";
  begin(true, lost);
  // The test holds the claim itself, as a running job would. The restore has to give up before it
  // creates the repository, which the check on source() shows.
  ASSERT_TRUE(state->claim_repo(kId));
  EXPECT_EQ(restore_source(*state, kId).error(), "Läuft gerade schon.");
  EXPECT_FALSE(fs::exists(source())) << "nothing pushed";
  // Storing the idle state gives the claim back; without it the second call would be refused like
  // the first.
  state->store_repo_activity(kId, RepoIdle{});

  auto restored = restore_source(*state, kId);
  ASSERT_FALSE(restored.ok());
  EXPECT_TRUE(restored.error().starts_with("Zurückgespielt; danach beim Spiegeln: ")) << restored.error();
  // The error concerns only the job that followed. The refs are already at the working location,
  // so a caller must not read the failure as nothing restored.
  EXPECT_EQ(ref_id(source(), "refs/heads/main"), c2);
}

TEST_F(WorkplaceTest, SwitchMakesAnEqualBackupTheWorkingLocation) {
  seed_history();
  test::push_mirror_to(work, repos.add("github.com", "octo/tool"));
  test::push_mirror_to(work, repos.add("gitlab.com", "me/tool"));
  make_copy();
  begin();
  std::vector<std::string> followed;
  // Takes the place of the job that follows a switch and only notes the id, so the checks below
  // see what the switch itself left behind.
  auto record = [&](EngineState&, const std::string& id) { followed.push_back(id); };

  ASSERT_TRUE(switch_workplace(*state, kId, "t1", record).ok());
  // The entry is still found under octo/tool although its host and owner change: the id stays as
  // it was, so code must not derive the place from it.
  const RepoEntry r = *state->find_repo(kId);
  EXPECT_EQ(r.host, "gitlab.com");
  EXPECT_EQ(r.owner, "me");
  EXPECT_EQ(r.name, "tool");
  EXPECT_EQ(r.source_account, "gitlab.com:me");
  EXPECT_EQ(r.mirror.source_status, "ok");
  // The two places trade roles: t1 leaves the list of backups and the former working location
  // joins it under a new id, so the count stays at one.
  ASSERT_EQ(r.targets.size(), 1u);
  const MirrorTarget& former = r.targets.back();
  EXPECT_EQ(former.account, "github.com:octo");
  EXPECT_EQ(former.namespace_, "octo");
  EXPECT_EQ(former.name, "tool");
  EXPECT_EQ(former.status, "ok");
  ASSERT_EQ(former.history.size(), 1u);
  EXPECT_EQ(former.history[0].text, "War bis eben der Arbeitsort");
  EXPECT_NE(former.id, "t1");
  EXPECT_EQ(settings().adopt_ignored, std::vector<std::string>{"github.com:octo/tool"});
  // The copy's folder follows the working location: the path for octo/tool is gone and the one for
  // me/tool holds the same main at c2.
  EXPECT_FALSE(fs::exists(copy()));
  EXPECT_EQ(ref_id(dir / "copies" / "gitlab.com" / "me" / "tool.git", "refs/heads/main"), c2);
  EXPECT_TRUE(logged("success", "Arbeitsort gewechselt: jetzt GitLab me/tool"));
  EXPECT_EQ(followed, std::vector<std::string>{kId});
  EXPECT_TRUE(std::holds_alternative<RepoIdle>(state->repo_activity(kId)));
}

TEST_F(WorkplaceTest, SwitchComparesWithTheCopyWhenTheWorkingLocationIsGone) {
  seed_history();
  test::push_mirror_to(work, repos.add("gitlab.com", "me/tool"));
  // github.com has no octo/tool in this test, so the copy is the only record of what the working
  // location held. It equals the backup, and the switch goes through.
  make_copy();
  begin();
  auto none = [](EngineState&, const std::string&) {};
  ASSERT_TRUE(switch_workplace(*state, kId, "t1", none).ok());
  EXPECT_EQ(state->find_repo(kId)->host, "gitlab.com");
}

// "Nothing on this PC": no copy outlasts a job, and the stored refs stand in
// for it. While the working location is stopped, a backup is compared with
// what it held before, which the backups keep; otherwise with what it holds.
TEST_F(WorkplaceTest, SwitchWithNothingOnThisPcComparesWithTheStoredRefs) {
  seed_history();
  const fs::path work_bare = repos.add("github.com", "octo/tool");
  test::push_mirror_to(work, work_bare);
  test::push_mirror_to(work, repos.add("gitlab.com", "me/tool"));
  // Taken before any row changes the working location, so it is the state that the backup still
  // has.
  const RefMap held = git_list_refs(work_bare);
  struct Row {
    const char* what;
    std::string status;
    std::function<void()> change;  // at the working location
    std::string error;             // empty: switched
  };
  const std::string differing = "Noch nicht gleich (1 Unterschiede). Erst spiegeln, dann wechseln.";
  // In the first three rows the stored refs are compared, and they equal the backup. In the last
  // row the status is "ok", so the current refs count: dev is at c2 there and at c1 in the backup,
  // which gives the one difference in the message.
  const Row rows[] = {
      {"gone", "missing", [this] { fs::remove_all(source()); }, ""},
      {"jumped back", "rewound",
       [this] {
         git_in(source(), {"update-ref", "refs/heads/main", c1});
       },
       ""},
      {"shrunk", "shrunk",
       [this] {
         git_in(source(), {"update-ref", "-d", "refs/heads/dev"});
       },
       ""},
      {"moved on after a job that went through", "ok",
       [this] {
         git_in(source(), {"update-ref", "refs/heads/dev", c2});
       },
       differing},
  };
  auto none = [](EngineState&, const std::string&) {};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The first row deletes the bare repository, so it is added again; the push after it then
    // brings back the refs a row has moved or deleted. Each row so starts from the same history.
    if (!fs::exists(work_bare / "HEAD")) repos.add("github.com", "octo/tool");
    test::push_mirror_to(work, work_bare);
    // A fresh configuration for each row, because a switch that went through has made gitlab.com
    // the working location.
    begin();
    state->config.with([&](AppConfig& c) {
      c.repos[0].no_local = true;
      c.repos[0].mirror.source_refs = held;
      c.repos[0].mirror.source_status = row.status;
    });
    row.change();
    const Status<std::string> switched = switch_workplace(*state, kId, "t1", none);
    if (row.error.empty()) {
      ASSERT_TRUE(switched.ok()) << switched.error();
      EXPECT_EQ(state->find_repo(kId)->host, "gitlab.com");
      EXPECT_EQ(state->find_repo(kId)->mirror.source_status, "ok");
    } else {
      EXPECT_EQ(switched.error(), row.error);
      EXPECT_EQ(state->find_repo(kId)->host, "github.com");
    }
  }
}

TEST_F(WorkplaceTest, SwitchIsRefusedWithNothingChanged) {
  seed_history();
  test::push_mirror_to(work, repos.add("github.com", "octo/tool"));
  const fs::path backup_bare = repos.add("gitlab.com", "me/tool");
  test::push_mirror_to(work, backup_bare);
  // Moves dev from c1 to c2 in the backup alone, which is the single difference the first case
  // reports.
  git_in(backup_bare, {"update-ref", "refs/heads/dev", c2});
  auto none = [](EngineState&, const std::string&) {};

  struct Case {
    std::string what;
    MirrorTarget target;
    bool work_account;
    std::string text;
  };
  MirrorTarget dotted = backup_target();
  dotted.namespace_ = "a/../b";
  MirrorTarget dots = backup_target();
  dots.name = "..";
  MirrorTarget ported = backup_target();
  ported.account = "gitlab.com:8443:me";
  const std::vector<Case> cases = {
      {"differing", backup_target(), true,
       "Noch nicht gleich (1 Unterschiede). Erst spiegeln, dann wechseln."},
      {"namespace", dotted, true, "Ungültiger Repository-Pfad: gitlab.com/a/../b/tool"},
      {"name", dots, true, "Ungültiger Repository-Pfad: gitlab.com/me/.."},
      {"port", ported, true, "Der Ort dieser Sicherung ist kein gültiger Repository-Ort – Wechsel gesperrt."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    begin(c.work_account, c.target);
    // The account with the port has to be connected here, otherwise the case could be refused for
    // a missing account and would say nothing about the place itself.
    if (c.what == "port")
      state->config.with([](AppConfig& config) {
        config.settings.accounts.push_back(
            make_account("gitlab.com:8443:me", ForgeKind::gitlab, "gitlab.com:8443", Secret::of("P")));
      });
    // The whole entry is compared afterwards, so a refusal that changed even one field, such as a
    // status, would be noticed.
    const RepoEntry before = *state->find_repo(kId);
    EXPECT_EQ(switch_workplace(*state, kId, "t1", none).error(), c.text);
    EXPECT_EQ(*state->find_repo(kId), before);
    EXPECT_TRUE(settings().adopt_ignored.empty());
  }

  // With the backup equal again, only the former working location's account is missing.
  git_in(backup_bare, {"update-ref", "refs/heads/dev", c1});
  begin(false);
  EXPECT_EQ(switch_workplace(*state, kId, "t1", none).error(),
            "Für den bisherigen Arbeitsort ist kein Konto verbunden – er könnte danach nicht als Sicherung "
            "beschrieben werden.");
}

TEST_F(WorkplaceTest, SwitchNeverReplacesACopyFolderThatIsThere) {
  seed_history();
  test::push_mirror_to(work, repos.add("github.com", "octo/tool"));
  test::push_mirror_to(work, repos.add("gitlab.com", "me/tool"));
  make_copy();
  const fs::path taken = dir / "copies" / "gitlab.com" / "me" / "tool.git";
  // Puts a foreign file where the copy would move to. The switch still succeeds, but it has to
  // leave this folder alone and therefore can't move the former copy there.
  dir.write("copies/gitlab.com/me/tool.git/mine", "keep");
  begin();
  ASSERT_TRUE(switch_workplace(*state, kId, "t1", [](EngineState&, const std::string&) {}).ok());
  EXPECT_EQ(test::read_file(taken / "mine"), "keep");
  EXPECT_TRUE(fs::exists(copy() / "HEAD")) << "the former copy stays where it was";
}

TEST_F(WorkplaceTest, AdoptTakesOverWhatTheBackupIsAheadIn) {
  seed_history();  // main c2, dev c1, v1 c1
  const fs::path work_bare = repos.add("github.com", "octo/tool");
  test::push_mirror_to(work, work_bare);
  // The backup: main one ahead, a tag of its own, dev rewritten.
  const fs::path backup_bare = repos.add("gitlab.com", "me/tool");
  test::push_mirror_to(work, backup_bare);
  // Committed after both pushes, so only the backup receives it. Its parent is c2, which makes the
  // backup's main a plain continuation of the working location's.
  const std::string ahead = commit_file(work, "README", "ahead");
  git_in(work, {"tag", "v2"});
  // An orphan branch starts without a parent, so its commit shares no history with c1. dev is then
  // neither ahead nor behind, which is the case that must not be decided automatically.
  git_in(work, {"checkout", "--quiet", "--orphan", "rewritten"});
  const std::string rewritten = commit_file(work, "OTHER", "rewritten");
  test::push_to(
      work, backup_bare,
      {"+" + ahead + ":refs/heads/main", "+" + ahead + ":refs/tags/v2", "+" + rewritten + ":refs/heads/dev"});
  begin();

  auto message = call_long("adopt_newer", {{"id", kId}, {"target", "t1"}});
  ASSERT_TRUE(message.ok()) << message.error();
  // The command answers with JSON text, so the message is parsed before it is compared. main and
  // the new tag v2 are the two taken over; dev is the one that differs on both sides.
  EXPECT_EQ(
      json::parse(message.value()),
      "2 neuere Stände übernommen. 1 unterscheiden sich auf beiden Seiten und bleiben, wie sie sind (beide "
      "lokal gesichert).");
  EXPECT_EQ(ref_id(work_bare, "refs/heads/main"), ahead);
  EXPECT_EQ(ref_id(work_bare, "refs/tags/v2"), ahead);
  EXPECT_EQ(ref_id(work_bare, "refs/heads/dev"), c1) << "rewritten in the backup: left alone";
  EXPECT_TRUE(logged("success", "octo/tool: 2 neuere Stände aus me/tool übernommen"));
  EXPECT_TRUE(rescued_under("sicherung-gitlab-tool", "heads/dev", rewritten));
}

TEST_F(WorkplaceTest, AdoptIsRefusedWhenTheWorkingLocationMovedMeanwhile) {
  seed_history();
  const fs::path work_bare = repos.add("github.com", "octo/tool");
  test::push_mirror_to(work, work_bare);
  const fs::path backup_bare = repos.add("gitlab.com", "me/tool");
  test::push_mirror_to(work, backup_bare);
  const std::string ahead = commit_file(work, "README", "ahead");
  test::push_to(work, backup_bare, {ahead + ":refs/heads/main"});
  // Branches off at c1, so the commit made here doesn't contain c2 and isn't contained in the
  // backup's new main. Overwriting it would lose work.
  git_in(work, {"checkout", "--quiet", "-b", "elsewhere", c1});
  const std::string moved = commit_file(work, "X", "moved");
  test::push_to(work, work_bare, {"+" + moved + ":refs/heads/side"});  // the object is there
  begin();
  // Comes after the preparing pushes, so that main moves only when the takeover pushes. Until then
  // the working location shows c2, which is why c2 is the id kept under "arbeitsort" below.
  test::FakeProgram mover("git", moving_git(work_bare, "refs/heads/main", moved));

  auto adopted = adopt_newer(*state, kId, "t1");
  ASSERT_FALSE(adopted.ok());
  EXPECT_EQ(ref_id(work_bare, "refs/heads/main"), moved) << "nothing lost";
  EXPECT_TRUE(rescued_under("arbeitsort", "heads/main", c2));
  EXPECT_TRUE(rescued_under("sicherung-gitlab-tool", "heads/main", ahead));
}

// A check run with the program's own mirror stage: the job writes the backup, and the stage's one write of
// the state file holds what it recorded.
TEST_F(WorkplaceTest, ARunsMirrorStageWritesTheTarget) {
  seed_history();
  test::push_mirror_to(work, repos.add("github.com", "octo/tool", {{"default_branch", "main"}}));
  MirrorTarget fresh = backup_target();
  // Starts as "pending", so an "ok" afterwards can only come from the run. The backup repository
  // isn't added either, so the job has to create it.
  fresh.status = "pending";
  begin(true, fresh);
  // Has to come before run_check, since it connects the mirror job to the engine's check run.
  connect_mirror_steps(*state);
  ASSERT_TRUE(run_check(*state, "manual", true));
  const RepoEntry r = *state->find_repo(kId);
  ASSERT_EQ(r.targets.size(), 1u);
  EXPECT_EQ(r.targets[0].status, "ok") << r.targets[0].status_text.value_or("");
  EXPECT_EQ(ref_id(backup(), "refs/heads/main"), c2);
  EXPECT_TRUE(logged("success", "Spiegeln abgeschlossen: 1 in Ordnung, 0 mit Hinweis oder Fehler"));
  const std::string stored = test::read_file(state->paths().config_file);
  // Read from the file and not from memory, to show that the result was saved. The quote before
  // status keeps the entry's source_status from matching.
  EXPECT_NE(stored.find("\"status\": \"ok\""), std::string::npos);
}

}  // namespace
}  // namespace kestrin
