// Writing backups with real git: the working location octo/tool on
// github.com, backups on gitlab.com (account me) and on another GitHub
// account (backup), all bare repositories behind the smart-HTTP fake; facts,
// creation, metadata and protected branches come from the REST fakes. Each
// test runs whole mirror jobs and reads what the job recorded on the target.
#include "mirror/write_target.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "mirror/mirror_job.hpp"
#include "mirror/ref_safety.hpp"
#include "mirror/workplace.hpp"
#include "model/text.hpp"
#include "support/engine_fixture.hpp"
#include "support/fake_server.hpp"
#include "support/forge_repos.hpp"
#include "support/git_backend.hpp"
#include "support/lfs_fake.hpp"

namespace kestrin {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::commit_file;
using test::FakeReply;
using test::git_in;
using test::ref_id;

// Runs complete mirror jobs against real bare repositories and checks what they write to a backup,
// what they refuse to overwrite and what they record. A test usually calls seed() to fill the
// working location, begin() to start the engine with its targets, and run() for a first job that
// creates the backup. It then changes one side, advances the clock and runs again. Results come
// from the stored target, the refs in the bare repositories, the rescue refs and the requests the
// fake server recorded. Tables repeat this for each row after fresh() has removed the engine and
// its folders.
const std::string kId = "octo/tool";

// A target that no job has handled yet. A test with two targets must give the second another id,
// because results are looked up by id.
MirrorTarget target(std::string account, std::string ns, std::string name = "tool", std::string id = "t1") {
  MirrorTarget t;
  t.id = std::move(id);
  t.account = std::move(account);
  t.namespace_ = std::move(ns);
  t.name = std::move(name);
  t.status = "pending";
  return t;
}
MirrorTarget on_gitlab(std::string name = "tool") { return target("gitlab.com:me", "me", std::move(name)); }
// The default namespace is the account's own login; another one stands for an organisation.
MirrorTarget on_github(std::string ns = "backup") { return target("github.com:backup", std::move(ns)); }

// Holds the fakes and the paths of one working location. Its helpers either prepare a side or read
// back what a job left, so the tests themselves are mostly a change and its expected result.
class WriteTargetTest : public test::EngineFixture {
 public:
  void SetUp() override {
    // These are the namespaces on_gitlab() and on_github() use by default, so those backups lie in
    // the accounts' own space.
    repos.set_login("gitlab.com", "me");
    repos.set_login("github.com", "backup");
  }

  // The working location: main at two commits, dev at the first, the
  // annotated tag v1 and a note; public, described, with a topic.
  void seed(const nlohmann::json& facts = {{"description", "A tool"},
                                           {"default_branch", "main"},
                                           {"private", false},
                                           {"topics", {"cli"}}}) {
    // This makes four refs: the branches main and dev, the tag v1 and the notes ref. That is why a
    // first job reports "4 Referenz(en) aktualisiert".
    source = repos.add("github.com", "octo/tool", facts);
    work = test::make_work_tree(dir / "work");
    first = commit_file(work, "README", "one");
    // Branched between the two commits, so dev stays at the first one and can be deleted without
    // main losing anything.
    git_in(work, {"branch", "dev"});
    second = commit_file(work, "README", "two");
    git_in(work, {"tag", "-a", "-m", "release", "v1"});
    git_in(work, {"notes", "add", "-m", "a note", second});
    push();
  }
  // Mirror form, deletions included.
  void push() { test::push_mirror_to(work, source); }

  // The three accounts have different tokens, S, L and B, so a request shows which account it was
  // made for. The order matters to a test that changes an account by its index.
  EngineState& begin(std::vector<MirrorTarget> targets, bool no_local = false) {
    AppConfig config;
    config.settings.mirror_dir = dir / "copies";
    config.settings.accounts = {
        test::make_account("github.com:octo", ForgeKind::github, "github.com", Secret::of("S"), "octo"),
        test::make_account("gitlab.com:me", ForgeKind::gitlab, "gitlab.com", Secret::of("L"), "me"),
        test::make_account("github.com:backup", ForgeKind::github, "github.com", Secret::of("B"), "backup")};
    // The working location is read with an account of its own, apart from the accounts that write
    // the backups.
    RepoEntry repo = test::make_repo("octo", "tool", std::nullopt);
    repo.host = "github.com";
    repo.source_account = "github.com:octo";
    repo.targets = std::move(targets);
    repo.no_local = no_local;
    config.repos.push_back(std::move(repo));
    return start(std::move(config));
  }
  // For the next row of a table: no engine, no copies, no repositories.
  void fresh() {
    // The engine goes first, so that nothing works in the folders while they are deleted. The
    // clock and the routes registered on the server stay as they are.
    state.reset();
    for (const fs::path& gone : {dir / "copies", dir / "work", dir / "cache", backend.root() / "github.com",
                                 backend.root() / "gitlab.com"})
      fs::remove_all(gone);
  }
  // Changes the configuration of the running engine, so the next job sees it without a restart.
  void settings(const std::function<void(Settings&)>& change) {
    state->config.with([&](AppConfig& c) { change(c.settings); });
  }

  // Runs one job over all targets of the repository. A failed status says that the job failed; the
  // reason for one target is read with outcome().
  Status<std::string> run(const MirrorJobOptions& options = {}) {
    return mirror_repository(*state, kId, options);
  }
  MirrorTarget stored(const std::string& id = "t1") const {
    const std::optional<RepoEntry> repo = state->find_repo(kId);
    for (const MirrorTarget& t : repo->targets)
      if (t.id == id) return t;
    // An unknown id marks the test as failed but does not stop it; the caller goes on with an
    // empty target.
    ADD_FAILURE() << "no target " << id;
    return {};
  }
  std::string outcome(const std::string& id = "t1") const {
    const MirrorTarget t = stored(id);
    // Jobs that went well may leave no status text; then the first history entry tells what was
    // done. Tests compare status and text as one string, such as "ok: Gleich – nichts zu tun".
    return t.status + ": " + t.status_text.value_or(t.history.empty() ? "" : t.history.front().text);
  }
  fs::path copy() const {
    // With "Nothing on this PC" the copy lies in the interim folder instead of the configured
    // mirror folder.
    const bool no_local = state->find_repo(kId)->no_local;
    return (no_local ? state->paths().interim_folder : dir / "copies") / "github.com" / "octo" / "tool.git";
  }
  fs::path gitlab_backup(const std::string& name = "tool") const {
    return backend.folder("gitlab.com", "me/" + name);
  }
  // "{label}/{ref} {id}" of every rescue ref of the copy, without the stamp.
  std::vector<std::string> rescued() const {
    std::vector<std::string> out;
    // Each name starts with the time of the rescue. Cutting up to the first slash turns
    // "{stamp}/arbeitsort/heads/dev" into "arbeitsort/heads/dev", which a table can hold as a
    // constant.
    for (const auto& [name, oid] : git_list_rescued_refs(copy()))
      out.push_back(name.substr(name.find('/') + 1) + " " + oid);
    return out;
  }
  // The method must be equal, while the path only has to occur in the target, so a short part can
  // match longer paths too.
  std::vector<test::FakeRequest> requests(const std::string& method, const std::string& path_part) const {
    std::vector<test::FakeRequest> out;
    for (const test::FakeRequest& r : server.requests())
      if (r.method == method && r.target.find(path_part) != std::string::npos) out.push_back(r);
    return out;
  }
  // Counts only the POST that carries a push. Asking for the refs beforehand is a GET and does not
  // count.
  std::size_t pushes(const std::string& repo) const {
    return requests("POST", "/" + repo + ".git/git-receive-pack").size();
  }
  bool logged(const std::string& level, const std::string& message) const {
    for (const LogEntry& e : state->log().entries())
      if (e.level == level && e.message == message) return true;
    return false;
  }
  // A commit on `base` that the working location never had.
  std::string foreign_commit(const std::string& base, const std::string& content) {
    // Each foreign commit gets a fresh clone in a numbered folder. The commit is made on a
    // detached HEAD, so it is on no branch until push_into() gives it a name.
    const fs::path other = dir / ("other-" + std::to_string(++others_));
    git_in(std::nullopt, {"clone", "--quiet", source.string(), other.string()});
    git_in(other, {"checkout", "--quiet", "--detach", base});
    return commit_file(other, "README", content, "foreign");
  }
  void push_into(const fs::path& bare, const std::string& commit, const std::string& ref) {
    // Pushes from the clone made last, so it has to follow the foreign_commit() that made the
    // commit. Nesting the two calls works, because arguments are evaluated before the body reads
    // the counter.
    const fs::path other = dir / ("other-" + std::to_string(others_));
    git_in(other, {"push", "--quiet", "--force", bare.string(), commit + ":" + ref});
  }

  // The order is needed: net, backend and repos refer to server, and repos to backend as well, so
  // each is built after what it uses and destroyed before it.
  test::FakeServer server;
  test::FakeNetwork net{server};
  test::GitBackend backend{server};
  test::ForgeRepos repos{server, backend};
  fs::path source, work;
  std::string first, second;
  int others_ = 0;
};

TEST_F(WriteTargetTest, EachBackupRefIsClassifiedBeforeAnythingIsWritten) {
  struct Row {
    const char* what;
    // Rows set only what differs from the usual case: a GitLab backup, a normal local copy, and a
    // first job that made the backup.
    MirrorTarget target = on_gitlab();
    bool no_local = false;
    bool foreign = false;  // the backup already holds another history, the program never wrote it
    std::function<void(WriteTargetTest&)> change;
    MirrorJobOptions options;
    std::string outcome;
    // Refs the job found in the way. They are stored with the target and must be empty when it
    // ended well.
    std::vector<std::string> attention_refs;
    // What the copy keeps then, given the backup's refs before the job.
    std::function<std::vector<std::string>(WriteTargetTest&, const RefMap&)> rescued;
    bool pushed = false;
    bool backup_as_source = true;  // else the backup is as it was before the job
  };
  // Shared by the two rows in which the backup has a branch that the working location lacks.
  const std::string newer_text =
      "attention: Die Sicherung ist neuer als der Arbeitsort (1 Branch(es)/Tag(s)). Nichts überschrieben – "
      "bitte das Neuere in den Arbeitsort übernehmen.";
  auto nothing = [](WriteTargetTest&, const RefMap&) { return std::vector<std::string>{}; };
  // The new commit sits on first and not on second, so neither side's main contains the other:
  // there is no fast-forward, and pushing would drop the backup's commit.
  auto rewrite_backup_main = [](WriteTargetTest& t) {
    t.push_into(t.gitlab_backup(), t.foreign_commit(t.first, "rewritten in the backup"), "refs/heads/main");
  };
  auto backup_main_kept = [](WriteTargetTest&, const RefMap& before) {
    // The label is made of "sicherung", the kind of forge and the target's name. The id is taken
    // from the backup before the job, which proves that its own state was kept.
    return std::vector<std::string>{"sicherung-gitlab-tool/heads/main " + before.at("refs/heads/main")};
  };
  const Row rows[] = {
      {.what = "equal",
       .change = [](WriteTargetTest&) {},
       .outcome = "ok: Gleich – nichts zu tun",
       .rescued = nothing},
      {.what = "moved forward",
       .change =
           [](WriteTargetTest& t) {
             // main now contains what the backup has, so one ref moves forward and nothing needs a
             // rescue.
             commit_file(t.work, "README", "three");
             t.push();
           },
       .outcome = "ok: 1 Referenz(en) aktualisiert",
       .rescued = nothing,
       .pushed = true},
      {.what = "a tag moved forward",
       .change =
           [](WriteTargetTest& t) {
             // The tag is made anew on the later commit, so main and v1 both move: two refs.
             commit_file(t.work, "README", "three");
             git_in(t.work, {"tag", "-f", "-a", "-m", "later", "v1"});
             t.push();
           },
       .outcome = "ok: 2 Referenz(en) aktualisiert",
       .rescued = nothing,
       .pushed = true},
      {.what = "deleted at the source, pruned",
       .change =
           [](WriteTargetTest& t) {
             // dev is gone at the working location while the backup still has exactly what the
             // program wrote, so it is removed there. The copy keeps it under "arbeitsort", since
             // it vanished from the working location.
             git_in(t.work, {"branch", "-D", "dev"});
             t.push();
           },
       .outcome = "ok: 0 Referenz(en) aktualisiert, 1 entfernt",
       .rescued = [](WriteTargetTest& t,
                     const RefMap&) { return std::vector<std::string>{"arbeitsort/heads/dev " + t.first}; },
       .pushed = true},
      {.what = "deleted at the source, Nothing on this PC (no prune)",
       .no_local = true,
       .change =
           [](WriteTargetTest& t) {
             // The same deletion without a lasting copy: the backup keeps dev, nothing is sent,
             // and the result counts as equal. Hence the backup is compared with its earlier refs
             // and not with the source.
             git_in(t.work, {"branch", "-D", "dev"});
             t.push();
           },
       .outcome = "ok: Gleich – nichts zu tun",
       .rescued = [](WriteTargetTest& t,
                     const RefMap&) { return std::vector<std::string>{"arbeitsort/heads/dev " + t.first}; },
       .backup_as_source = false},
      {.what = "only in the backup",
       .change =
           [](WriteTargetTest& t) {
             // The branch continues from second, so the backup has work that exists nowhere else.
             // The job leaves it there and fetches it into the copy under a rescue name.
             t.push_into(t.gitlab_backup(), t.foreign_commit(t.second, "extra"), "refs/heads/extra");
           },
       .outcome = newer_text,
       .attention_refs = {"refs/heads/extra"},
       .rescued =
           [](WriteTargetTest&, const RefMap& before) {
             return std::vector<std::string>{"sicherung-gitlab-tool/heads/extra " +
                                             before.at("refs/heads/extra")};
           },
       .backup_as_source = false},
      {.what = "rewritten in a backup the program made",
       .change = rewrite_backup_main,
       .outcome =
           "attention: In der Sicherung wurden 1 Branch(es)/Tag(s) direkt geändert. Nichts überschrieben.",
       .attention_refs = {"refs/heads/main"},
       .rescued = backup_main_kept,
       .backup_as_source = false},
      {.what = "a foreign repository",
       .foreign = true,
       .change = [](WriteTargetTest&) {},
       .outcome = "attention: Am Ziel liegt schon ein Repository mit anderem Inhalt. Nichts überschrieben.",
       .attention_refs = {"refs/heads/main"},
       .rescued = backup_main_kept,
       .backup_as_source = false},
      {.what = "overwrite",
       .change = rewrite_backup_main,
       .options = {.overwrite_target = "t1"},
       .outcome = "ok: 1 Referenz(en) aktualisiert",
       .rescued = backup_main_kept,
       .pushed = true},
      {.what = "overwrite with Nothing on this PC",
       .no_local = true,
       .change = rewrite_backup_main,
       .options = {.overwrite_target = "t1"},
       .outcome =
           "attention: Bei „Nichts auf diesem PC“ überschreibt Kestrin keine Sicherung, weil es ihren "
           "alten Stand nirgends retten könnte. Schalte den Modus für dieses Repository kurz aus, dann "
           "geht es mit Rettung.",
       .attention_refs = {"refs/heads/main"},
       .rescued = nothing,
       .backup_as_source = false},
      {.what = "a target name git would refuse as a ref",
       .target = on_gitlab("a..b.lock"),
       .change =
           [](WriteTargetTest& t) {
             // The backup gets an extra branch so that a rescue is needed, and the name of the
             // repository becomes part of a ref.
             t.push_into(t.gitlab_backup("a..b.lock"), t.foreign_commit(t.second, "extra"),
                         "refs/heads/extra");
           },
       .outcome = newer_text,
       .attention_refs = {"refs/heads/extra"},
       .rescued =
           [](WriteTargetTest&, const RefMap& before) {
             // Git allows neither ".." nor a component ending in ".lock" in a ref. So "a..b.lock"
             // becomes "a._b_lock", while the repository itself keeps its name.
             return std::vector<std::string>{"sicherung-gitlab-a._b_lock/heads/extra " +
                                             before.at("refs/heads/extra")};
           },
       .backup_as_source = false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The order is fixed: remove the previous row's engine and folders, fill the working location,
    // then start an engine that finds it.
    fresh();
    seed();
    begin({row.target}, row.no_local);
    state->run.set(RunState{.running = true});  // an interim copy stays until the test looked at it
    const std::string backup_repo = "me/" + row.target.name;
    // Here no first job runs. The backup is filled by hand, so the target has no record of
    // anything the program wrote and its content counts as foreign.
    if (row.foreign) {
      const fs::path bare = repos.add("gitlab.com", backup_repo);
      push_into(bare, foreign_commit(first, "another history"), "refs/heads/main");
    } else {
      // The first job creates the backup. Its result is checked here, so that a later mismatch can
      // only come from the row's change.
      ASSERT_TRUE(run().ok());
      ASSERT_EQ(outcome(), "ok: 4 Referenz(en) aktualisiert");
      ASSERT_EQ(git_list_refs(backend.folder("gitlab.com", backup_repo)), git_list_refs(source));
    }
    row.change(*this);
    // Read after the change and before the job: this is the state that must survive when the job
    // does not write.
    const RefMap before = git_list_refs(backend.folder("gitlab.com", backup_repo));
    clock.advance(1h);
    // The first job pushed too; without this its push would be counted for the second.
    server.clear_requests();

    (void)run(row.options);
    EXPECT_EQ(outcome(), row.outcome);
    EXPECT_EQ(stored().attention_refs, row.attention_refs);
    // Checked for rows that overwrite as well as for those that refuse: what is replaced or found
    // to be newer must be in the copy by the end of the job.
    EXPECT_EQ(rescued(), row.rescued(*this, before));
    EXPECT_EQ(pushes(backup_repo) > 0, row.pushed);
    const RefMap after = git_list_refs(backend.folder("gitlab.com", backup_repo));
    // Either the backup mirrors the source exactly or it is untouched; a half-written backup fails
    // in both cases.
    EXPECT_EQ(after, row.backup_as_source ? git_list_refs(source) : before);
    if (row.outcome.starts_with("ok")) {
      EXPECT_EQ(stored().last_refs, after) << "what the backup holds now";
    }
  }
}

// Between reading the backup and pushing to it, someone else writes there:
// the fake moves a branch when the push asks for the backup's refs.
TEST_F(WriteTargetTest, ABackupThatMovedAfterItWasReadIsNotOverwritten) {
  struct Row {
    const char* what;
    std::function<void(WriteTargetTest&)> change;  // at the working location
    MirrorJobOptions options;
    std::string ref;  // what the other writer moves
    // Computes, inside the backup's folder, the commit the other writer puts there. It is called
    // when the push arrives, so it sees the backup as the job read it.
    std::function<std::string(const fs::path& backup)> moved_to;
    std::string error;
  };
  // One commit back on main, a commit both sides know.
  auto parent_of_main = [](const fs::path& backup) { return ref_id(backup, "refs/heads/main~1"); };
  const Row rows[] = {
      {"a branch moved forward",
       [](WriteTargetTest& t) { commit_file(t.work, "README", "three"); },
       {},
       "refs/heads/main",
       // A commit only the backup has: the copy's state no longer contains the backup's.
       [](const fs::path& backup) {
         // A bare repository has no work tree, so commit-tree builds the commit directly: main as
         // its parent, with the same files. The copy has never seen this object, which is why git
         // answers "fetch first".
         return git_in(backup,
                       {"commit-tree", "-p", "refs/heads/main", "-m", "elsewhere", "refs/heads/main^{tree}"});
       },
       "error: Abgelehnt: heads/main ([rejected] (fetch first))"},
      {"a rewrite taken over",
       [](WriteTargetTest& t) {
         // Amending replaces the tip of main, so the backup can only follow by force. The push
         // names the state it expects there, and git answers "stale info" once that has changed.
         git_in(t.work, {"commit", "--quiet", "--amend", "-m", "amended"});
       },
       {.accept_shrink = true, .accept_rewind = true},
       "refs/heads/main",
       parent_of_main,
       "error: Abgelehnt: heads/main ([rejected] (stale info))"},
      {"a branch deleted",
       [](WriteTargetTest& t) {
         // Removing a branch is bound to the state that was read in the same way: dev has moved
         // meanwhile, so the deletion is refused.
         git_in(t.work, {"branch", "-D", "dev"});
       },
       {},
       "refs/heads/dev",
       [](const fs::path& backup) { return ref_id(backup, "refs/heads/main"); },
       "error: Abgelehnt: heads/dev ([rejected] (stale info))"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fresh();
    seed();
    begin({on_gitlab()});
    ASSERT_TRUE(run().ok());
    row.change(*this);
    push();
    std::string moved;
    backend.set_hook([&](const test::GitRequest& r) -> std::optional<FakeReply> {
      // Acts once: moved is empty only until the first push request. The branch moves before git
      // answers that request, and the requests after it pass through unchanged.
      if (r.push() && r.repo == "me/tool" && moved.empty()) {
        moved = row.moved_to(r.folder);
        git_in(r.folder, {"update-ref", row.ref, moved});
      }
      return std::nullopt;
    });
    clock.advance(1h);
    // The rejected push must fail the job, and the row's options must not help: they accept a
    // rewrite at the working location, not a change in the backup.
    EXPECT_FALSE(run(row.options).ok());
    // The hook refers to row and moved of this round, so it must not stay installed beyond it.
    backend.set_hook({});
    EXPECT_EQ(outcome(), row.error);
    EXPECT_EQ(ref_id(gitlab_backup(), row.ref), moved) << "what the other wrote stays";
  }

  // The next job classifies the backup again: the branch the other writer
  // moved is one the working location no longer has.
  clock.advance(1h);
  // Continues from the last row: the backup's dev stands at main's commit and the source has no
  // dev. Read afresh, this is a branch only the backup has, so the job asks for attention instead
  // of deleting it.
  EXPECT_FALSE(run().ok());
  EXPECT_EQ(stored().attention, "newer");
  EXPECT_EQ(stored().attention_refs, std::vector<std::string>{"refs/heads/dev"});
  EXPECT_EQ(ref_id(gitlab_backup(), "refs/heads/dev"), ref_id(source, "refs/heads/main"));
}

TEST_F(WriteTargetTest, ACopyThatStartedEmptyKeepsWhatItWouldPruneFromTheBackup) {
  seed();
  // The commit is on topic alone; once that branch is deleted, no other ref leads to it.
  git_in(work, {"checkout", "--quiet", "-b", "topic"});
  const std::string topic = commit_file(work, "topic", "only on topic");
  git_in(work, {"checkout", "--quiet", "main"});
  push();
  begin({on_gitlab()});
  ASSERT_TRUE(run().ok());
  // The copy is gone, and meanwhile the branch was deleted at the working location.
  fs::remove_all(dir / "copies");
  git_in(work, {"branch", "--quiet", "-D", "topic"});
  push();
  // The next job builds its copy from nothing and therefore never sees topic at the source. That
  // it may be removed follows only from what was recorded for the backup.
  clock.advance(1h);
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(outcome(), "ok: 0 Referenz(en) aktualisiert, 1 entfernt");
  EXPECT_EQ(ref_id(gitlab_backup(), "refs/heads/topic"), "");
  // The label is "sicherung" and not "arbeitsort": the new copy never had the branch from the
  // working location, so the state was fetched from the backup before it was deleted there.
  EXPECT_EQ(rescued(), std::vector<std::string>{"sicherung-gitlab-tool/heads/topic " + topic});
  // The ref alone would not be enough; the commit itself has to be in the copy.
  EXPECT_EQ(git_in(copy(), {"cat-file", "-t", topic}), "commit");
}

// "Nothing on this PC" with one backup: the working location's main was
// rewritten after the backup got it, and the commit is on no other ref. The
// interim copy goes after each job, so what a take-over replaces on the
// backup is kept on the backup itself, for rescueDays; a backup that takes
// no such ref is not overwritten.
TEST_F(WriteTargetTest, ATakeOverWithNothingOnThisPcKeepsTheOldStateOnTheBackup) {
  seed();
  // This third commit is the one at stake: amending it below leaves it reachable only from the
  // backup's main.
  const std::string lost = commit_file(work, "README", "three");
  push();
  begin({on_gitlab()}, true);
  ASSERT_TRUE(run().ok());
  ASSERT_EQ(ref_id(gitlab_backup(), "refs/heads/main"), lost);
  git_in(work, {"commit", "--quiet", "--amend", "-m", "rewritten"});
  push();
  const std::string rewritten = ref_id(source, "refs/heads/main");
  clock.advance(1h);
  // Without the options that accept it, the rewrite stops the job and the backup keeps the old
  // commit.
  EXPECT_EQ(run().error(), "rewound");
  EXPECT_EQ(ref_id(gitlab_backup(), "refs/heads/main"), lost) << "left alone";

  // A backup that refuses the rescue ref keeps its state, and says why.
  const fs::path hook = gitlab_backup() / "hooks" / "update";
  fs::create_directories(hook.parent_path());
  // Git runs the update hook once per ref with the name as its first argument. Exit code 1 refuses
  // only the rescue refs, so a plain push of main would still be accepted.
  std::ofstream(hook) << "#!/bin/sh\ncase \"$1\" in refs/kestrin-gerettet/*) echo no >&2; exit 1;; esac\n";
  // Git runs a hook only if the file is executable.
  fs::permissions(hook, fs::perms::owner_all, fs::perm_options::add);
  clock.advance(1h);
  const MirrorJobOptions take_over = {.accept_shrink = true, .accept_rewind = true};
  // The name contains the time of the job, so it is worked out after the clock was advanced and
  // before the job runs.
  const std::string refused_rescue =
      "kestrin-gerettet/" + rescue_stamp(clock.now()) + "/sicherung-gitlab-tool/heads/main";
  set_ui_english(true);
  EXPECT_FALSE(run(take_over).ok());
  set_ui_english(false);
  EXPECT_EQ(
      outcome(),
      "error: The backup does not take rescue refs (" + refused_rescue +
          " ([remote rejected] (hook declined))). With “Nothing on this PC” its old state would stay "
          "nowhere else – nothing overwritten. Switch the mode off for this repository briefly, then it "
          "works with a rescue in the local copy.");
  EXPECT_EQ(ref_id(gitlab_backup(), "refs/heads/main"), lost);
  // The refused rescue must not show up as one that exists.
  EXPECT_TRUE(list_rescued_states(*state, kId).empty());

  // The take-over stays taken (a later job no longer sees the rewind), and
  // is refused as long as the backup refuses the rescue ref.
  clock.advance(1h);
  // An hour has passed, so this attempt uses a new stamp and the text names another ref than
  // before.
  const std::string refused_again =
      "kestrin-gerettet/" + rescue_stamp(clock.now()) + "/sicherung-gitlab-tool/heads/main";
  // Run without options: the accepted rewrite is not asked about again, but the missing rescue
  // still blocks the push.
  EXPECT_FALSE(run().ok());
  EXPECT_EQ(outcome(),
            "error: Die Sicherung nimmt keine Rettungs-Refs an (" + refused_again +
                " ([remote rejected] (hook declined))). Bei „Nichts auf diesem PC“ bliebe ihr alter "
                "Stand sonst nirgends – nichts überschrieben. Schalte den Modus für dieses "
                "Repository kurz aus, dann geht es mit Rettung in der lokalen Kopie.");
  EXPECT_EQ(ref_id(gitlab_backup(), "refs/heads/main"), lost);

  // Once the backup takes the ref, the push goes through.
  fs::remove(hook);
  clock.advance(1h);
  const std::string rescue = rescue_stamp(clock.now()) + "/sicherung-gitlab-tool/heads/main";
  ASSERT_TRUE(run().ok());
  // The rescue ref is pushed too but is not counted; the one ref is main.
  EXPECT_EQ(outcome(), "ok: 1 Referenz(en) aktualisiert");
  EXPECT_EQ(ref_id(gitlab_backup(), "refs/heads/main"), rewritten);
  EXPECT_EQ(ref_id(gitlab_backup(), std::string(kRescuePrefix) + rescue), lost) << "reachable on the backup";
  // The interim copy is gone after the job, so the rescued state listed below can only come from
  // the backup.
  EXPECT_FALSE(fs::exists(copy())) << "and only there";
  const std::vector<std::pair<std::string, std::string>> listed = {{rescue, lost}};
  EXPECT_EQ(list_rescued_states(*state, kId), listed);

  // It lasts rescueDays (90) and goes with the first job after them.
  clock.advance(24h * 89);
  // After 89 days the rescue is still within its 90 days; two more days make 91, and the next job
  // removes it.
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(list_rescued_states(*state, kId), listed);
  clock.advance(24h * 2);
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(ref_id(gitlab_backup(), std::string(kRescuePrefix) + rescue), "");
  EXPECT_TRUE(list_rescued_states(*state, kId).empty());
  // Clearing the expired rescue leaves the branch itself alone.
  EXPECT_EQ(ref_id(gitlab_backup(), "refs/heads/main"), rewritten);
}

TEST_F(WriteTargetTest, GitLabsProtectedBranchesAreOpenedForThePushAndClosedAgain) {
  struct Row {
    const char* what;
    // Decides how the refusal reaches the client: as the status of the single ref, or only as text
    // on standard error. The job has to recognise both.
    test::ForgeRepos::Hook hook;
    bool overwrite;  // the backup was rewritten directly and the user chose to overwrite it
    bool restore_fails = false;
  };
  const Row rows[] = {
      {"refused in the ref's status", test::ForgeRepos::Hook::proc_receive, false},
      {"refused on standard error only", test::ForgeRepos::Hook::pre_receive, false},
      {"an overwrite opens first", test::ForgeRepos::Hook::pre_receive, true},
      {"closing fails", test::ForgeRepos::Hook::proc_receive, false, true},
  };
  // The slash of the project path is encoded, so me/tool stays one path segment. The text ends in
  // "=", ready for "true" or "false".
  const std::string branches = "/api/v4/projects/me%2Ftool/protected_branches/main?allow_force_push=";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fresh();
    seed();
    begin({on_gitlab()});
    ASSERT_TRUE(run().ok());
    MirrorJobOptions options;
    if (row.overwrite) {
      // The backup's main leaves the line the program wrote, and the option names this target as
      // the one to overwrite.
      push_into(gitlab_backup(), foreign_commit(first, "rewritten in the backup"), "refs/heads/main");
      options.overwrite_target = "t1";
    }
    // Set only after the first job, so that the backup could be created and filled without
    // hindrance.
    repos.protect("gitlab.com", "me/tool", "main", row.hook);
    if (row.restore_fails)
      server.on("PATCH", branches + "false", FakeReply::json(R"({"message":"busy"})", 500), "gitlab.com");
    if (!row.overwrite) {
      // A rewrite taken over at the working location: the backup still holds what the program wrote.
      options = {.accept_shrink = true, .accept_rewind = true};
      git_in(work, {"commit", "--quiet", "--amend", "-m", "amended"});
      push();
    }
    clock.advance(1h);
    server.clear_requests();

    const Status<std::string> result = run(options);
    // Also holds for the row in which closing fails: the content has arrived, so the job counts as
    // done and the trouble goes to the log.
    EXPECT_EQ(outcome(), "ok: 1 Referenz(en) aktualisiert");
    EXPECT_EQ(ref_id(gitlab_backup(), "refs/heads/main"), ref_id(source, "refs/heads/main"));
    std::vector<std::string> order;
    for (const test::FakeRequest& r : server.requests()) {
      // What follows the "=" is the value sent, so opening shows as "true" and closing as "false",
      // in one list with the pushes.
      if (r.method == "PATCH") order.push_back(r.target.substr(r.target.find('=') + 1));
      if (r.method == "POST" && r.path().ends_with("/git-receive-pack")) order.push_back("push");
    }
    // A chosen overwrite opens the branch before its only push. Otherwise the push is tried first,
    // and only its refusal leads to opening, a second push and closing.
    const std::vector<std::string> expected = row.overwrite
                                                  ? std::vector<std::string>{"true", "push", "false"}
                                                  : std::vector<std::string>{"push", "true", "push", "false"};
    EXPECT_EQ(order, expected);
    // Only the row with the failing request leaves force pushes allowed; in the others the
    // protection is back in place.
    EXPECT_EQ(repos.force_push_allowed("gitlab.com", "me/tool", "main"), row.restore_fails);
    EXPECT_EQ(
        logged("warn", "GitLab me/tool: Branch-Schutz nicht wiederhergestellt (Server meldet 500: busy)"),
        row.restore_fails);
  }
}

TEST_F(WriteTargetTest, AMissingBackupIsCreatedWhereAndHowTheTargetSays) {
  struct Row {
    const char* what;
    MirrorTarget target;
    bool mirror_private;
    // Decides about visibility together with mirror_private: the backup is public only if the
    // setting allows it and the facts say that the working location is public.
    nlohmann::json facts;  // of the working location; null: they cannot be read
    std::string create_path;
    // Holds only the fields a row is about; others in the request are not compared.
    nlohmann::json expected;  // in the creation's body
  };
  // A public working location with a description, so a private backup in these rows comes from the
  // setting alone.
  const nlohmann::json described = {{"description", "A tool"}, {"private", false}};
  const Row rows[] = {
      {"GitHub, the account itself",
       on_github(),
       true,
       described,
       "/user/repos",
       {{"name", "tool"}, {"private", true}, {"description", "A tool"}}},
      {"GitHub, an organisation",
       on_github("team"),
       false,
       described,
       "/orgs/team/repos",
       {{"private", false}}},
      {"GitHub, a private working location",
       on_github(),
       false,
       {{"private", true}},
       "/user/repos",
       {{"private", true}, {"description", "Backup of https://github.com/octo/tool"}}},
      {"GitLab, the account itself",
       on_gitlab(),
       false,
       described,
       "/api/v4/projects",
       {{"path", "tool"}, {"visibility", "public"}, {"description", "A tool"}}},
      {"GitLab, a group",
       target("gitlab.com:me", "team/sub"),
       true,
       described,
       "/api/v4/projects",
       {{"namespace_id", 42}, {"visibility", "private"}}},
      // Last: its refusal to give facts stays.
      {"GitHub, no facts",
       on_github(),
       false,
       nullptr,
       "/user/repos",
       {{"private", true}, {"description", "Backup of https://github.com/octo/tool"}}},
  };
  // GitLab takes a group as a number, so team/sub has to be looked up first; the creation then
  // carries 42 as namespace_id.
  repos.add_group("team/sub", 42);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fresh();
    // Null cannot be stored as facts, so the repository gets none and the route set next answers
    // the question for them with an error.
    seed(row.facts.is_null() ? nlohmann::json::object() : row.facts);
    if (row.facts.is_null())
      server.on("GET", "/repos/octo/tool", FakeReply::json("{}", 500), "api.github.com");
    begin({row.target});
    // Changed after the start and before the first job, which is the one that creates the backup.
    settings([&](Settings& s) { s.mirror_private = row.mirror_private; });
    server.clear_requests();

    ASSERT_TRUE(run().ok()) << outcome();
    EXPECT_EQ(outcome(), "ok: 4 Referenz(en) aktualisiert");
    const std::vector<test::FakeRequest> posts = requests("POST", row.create_path);
    ASSERT_EQ(posts.size(), 1u);
    // The search above matches parts of a path, so the exact path is checked here.
    EXPECT_EQ(posts[0].path(), row.create_path);
    const nlohmann::json body = nlohmann::json::parse(posts[0].body);
    for (const auto& [key, value] : row.expected.items()) EXPECT_EQ(body[key], value) << key;
    EXPECT_TRUE(stored().created_by_kestrin);
    const std::string where = row.target.namespace_ + "/" + row.target.name;
    const std::string host = row.target.account.starts_with("gitlab") ? "gitlab.com" : "github.com";
    EXPECT_EQ(git_list_refs(backend.folder(host, where)), git_list_refs(source));
    // Compared only where facts could be read, because the job copies them to the backup after the
    // push.
    if (row.expected.contains("description") && !row.facts.is_null()) {
      EXPECT_EQ(repos.facts(host, where)["description"], row.expected["description"])
          << "the copied facts keep the description the creation gave";
    }
    if (row.target.namespace_ == "team/sub") {
      // One lookup is enough; the number is not asked for again within the job.
      EXPECT_EQ(requests("GET", "/api/v4/namespaces/team%2Fsub").size(), 1u);
    }
  }
}

TEST_F(WriteTargetTest, DescriptionDefaultBranchAndTopicsFollowTheWorkingLocation) {
  // The default branch is dev and not main, so a backup cannot have it right by accident.
  seed({{"description", "A tool"},
        {"default_branch", "dev"},
        {"homepage", "https://tool.example"},
        {"topics", {"cli", "git"}}});
  // GitHub is t1 and GitLab t2. The small function is there only to give the second target its own
  // id.
  begin({on_github(), [] {
           MirrorTarget t = on_gitlab();
           t.id = "t2";
           return t;
         }()});
  ASSERT_TRUE(run().ok());

  // GitHub: the facts after the push (the branch exists by then), then the topics.
  std::vector<std::string> github;
  // Pushes and changes go into one list in the order they arrived. Reading requests are left out,
  // because their number does not matter here.
  for (const test::FakeRequest& r : server.requests()) {
    if (r.path() == "/backup/tool.git/git-receive-pack") github.push_back("push");
    if (r.path().starts_with("/repos/backup/tool") && r.method != "GET")
      github.push_back(r.method + " " + r.path() + " " + r.body);
  }
  // The default branch can only be set once the push has brought it. GitHub takes topics at an
  // address of their own, hence two requests.
  EXPECT_EQ(github, (std::vector<std::string>{"push", R"(PATCH /repos/backup/tool {"default_branch":"dev"})",
                                              R"(PUT /repos/backup/tool/topics {"names":["cli","git"]})"}))
      << "description and homepage came with the creation";
  EXPECT_EQ(repos.facts("github.com", "backup/tool")["default_branch"], "dev");
  // GitLab: one PUT of what differs.
  const std::vector<test::FakeRequest> puts = requests("PUT", "/api/v4/projects/me%2Ftool");
  ASSERT_EQ(puts.size(), 1u);
  // GitLab takes topics and default branch together. The description is missing because it was
  // already right from the creation.
  EXPECT_EQ(nlohmann::json::parse(puts[0].body),
            (nlohmann::json{{"default_branch", "dev"}, {"topics", {"cli", "git"}}}));

  // Nothing differs any more: nothing is sent.
  server.clear_requests();
  clock.advance(1h);
  ASSERT_TRUE(run().ok());
  // POST has to be allowed although nothing is changed: git uses it for fetching too.
  for (const test::FakeRequest& r : server.requests())
    EXPECT_TRUE(r.method == "GET" || r.method == "POST") << r.method << " " << r.target;

  // A change at the working location goes over; a refusal is only logged.
  repos.add("github.com", "octo/tool", {{"description", "A better tool"}, {"topics", {"cli"}}});
  // Refuses the first of GitHub's two changes, so the test can see whether the second is still
  // tried.
  server.on("PATCH", "/repos/backup/tool", FakeReply::json(R"({"message":"no"})", 422), "api.github.com");
  server.clear_requests();
  clock.advance(1h);
  ASSERT_TRUE(run().ok());
  // Metadata that was not taken over does not turn the result into an error.
  EXPECT_EQ(outcome("t1"), "ok: Gleich – nichts zu tun");
  EXPECT_TRUE(logged("warn", "GitHub backup/tool: Beschreibung nicht übernommen (Server meldet 422: no)"));
  EXPECT_TRUE(requests("PUT", "/repos/backup/tool/topics").empty()) << "the first failure ends the step";
  // The refusal on GitHub does not keep the other target from getting its change.
  ASSERT_EQ(requests("PUT", "/api/v4/projects/me%2Ftool").size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(requests("PUT", "/api/v4/projects/me%2Ftool")[0].body),
            (nlohmann::json{{"description", "A better tool"}, {"topics", {"cli"}}}));

  // Without the metadata part only the default branch follows.
  repos.add("github.com", "octo/tool", {{"description", "Changed again"}, {"default_branch", "main"}});
  settings([](Settings& s) { s.mirror_parts.meta = false; });
  server.clear_requests();
  clock.advance(1h);
  ASSERT_TRUE(run().ok());
  ASSERT_EQ(requests("PUT", "/api/v4/projects/me%2Ftool").size(), 1u);
  // The description changed as well and must not be sent while this part is off.
  EXPECT_EQ(nlohmann::json::parse(requests("PUT", "/api/v4/projects/me%2Ftool")[0].body),
            (nlohmann::json{{"default_branch", "main"}}));
}

TEST_F(WriteTargetTest, TheWikiIsPushedWithoutForceAndItsTroubleNoted) {
  seed();
  // A wiki is a repository of its own next to the main one, with ".wiki" added to the name.
  const fs::path wiki_source = backend.create("github.com", "octo/tool.wiki");
  const fs::path wiki_work = test::make_work_tree(dir / "wiki-work");
  commit_file(wiki_work, "Home.md", "home");
  test::push_to(wiki_work, wiki_source, {"refs/heads/main:refs/heads/main"});
  begin({on_gitlab(), [] {
           MirrorTarget t = on_github();
           t.id = "t2";
           return t;
         }()});
  ASSERT_TRUE(run().ok()) << "a wiki's trouble is only noted";
  // The four refs are those of the main repository; the wiki is only named and does not add to the
  // count.
  EXPECT_EQ(outcome("t1"), "ok: 4 Referenz(en) aktualisiert, Wiki");
  EXPECT_EQ(stored("t1").wiki_note, std::nullopt);
  EXPECT_EQ(git_list_refs(gitlab_backup("tool.wiki")), git_list_refs(wiki_source));
  EXPECT_EQ(outcome("t2"), "ok: 4 Referenz(en) aktualisiert");
  // On GitHub the wiki repository cannot be created through the job, so the note tells the user
  // what to do once in the browser.
  EXPECT_EQ(
      stored("t2").wiki_note,
      "Wiki: Auf GitHub einmal im Browser eine erste Wiki-Seite anlegen, dann spiegelt Kestrin es mit.");

  // A wiki rewritten at the working location leaves the backup's pages as they are.
  const RefMap backup_wiki = git_list_refs(gitlab_backup("tool.wiki"));
  git_in(wiki_work, {"commit", "--quiet", "--amend", "-m", "rewritten"});
  // The plus forces the rewrite into the source; the job does not push with force, so the backup
  // answers "non-fast-forward".
  test::push_to(wiki_work, wiki_source, {"+refs/heads/main:refs/heads/main"});
  clock.advance(1h);
  (void)run();
  // The word "Wiki" is missing although the job went well: it stands there only if the wiki step
  // succeeded.
  EXPECT_EQ(outcome("t1"), "ok: Gleich – nichts zu tun");
  EXPECT_EQ(stored("t1").wiki_note, "Wiki: Abgelehnt: heads/main ([rejected] (non-fast-forward))");
  EXPECT_EQ(git_list_refs(gitlab_backup("tool.wiki")), backup_wiki);
}

TEST_F(WriteTargetTest, LargeFilesGoWithTheBackupAccountsTokenOnlyToItsHost) {
  test::LfsFake lfs(server);
  // Source and backup lie on the same host here under different accounts, so a token chosen by
  // host alone could be the wrong one.
  repos.serve_gitlab("localhost");
  source = backend.create("localhost", "octo/tool");
  lfs.serve("localhost", "octo/tool");
  repos.add("localhost", "backup/tool");
  lfs.serve("localhost", "backup/tool");
  work = test::make_work_tree(dir / "work");
  commit_file(work, ".gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n");
  // The repository gets only what add_object() returns; the content itself is held by the fake, as
  // LFS keeps large files outside git.
  commit_file(work, "data/big.bin", lfs.add_object("large content, kept apart"));
  push();

  // Built by hand instead of with begin(), because the accounts and the repository are on another
  // host.
  AppConfig config;
  config.settings.mirror_dir = dir / "copies";
  config.settings.accounts = {
      test::make_account("localhost:me", ForgeKind::gitlab, "localhost", Secret::of("T")),
      test::make_account("localhost:backup", ForgeKind::gitlab, "localhost", Secret::of("B"), "backup")};
  RepoEntry repo = test::make_repo("octo", "tool", std::nullopt);
  repo.host = "localhost";
  repo.source_account = "localhost:me";
  repo.targets = {target("localhost:backup", "backup")};
  config.repos.push_back(std::move(repo));
  start(std::move(config));

  ASSERT_TRUE(run().ok()) << outcome();
  std::size_t to_backup = 0;
  for (const test::FakeRequest& b : lfs.batch_requests()) {
    // Batch requests also go to the source with its own token, so only those for the backup are
    // looked at.
    if (!b.path().starts_with("/backup/tool.git/")) continue;
    ++to_backup;
    EXPECT_EQ(b.header("Authorization"), "Basic " + base64_encode("oauth2:B"));
  }
  // Without this the loop could pass having seen no request at all.
  EXPECT_GT(to_backup, 0u);
  // Requests for the objects themselves must carry no account token at all.
  for (const test::FakeRequest& o : lfs.objects().requests()) EXPECT_FALSE(o.has_header("Authorization"));

  // The refs are already equal, so this failure comes from the large files alone, which are asked
  // about even when nothing is pushed.
  server.on("POST", "/backup/tool.git/info/lfs/objects/batch",
            FakeReply::json(R"({"message":"denied"})", 403), "localhost");
  clock.advance(1h);
  EXPECT_FALSE(run().ok());
  // Only a non-empty text is required; its wording is left open.
  EXPECT_TRUE(stored().status == "error" && !stored().status_text->empty()) << outcome();
}

TEST_F(WriteTargetTest, TheOutcomeCountsRefsReleasesAndTheWiki) {
  seed();
  const fs::path wiki_source = backend.create("github.com", "octo/tool.wiki");
  const fs::path wiki_work = test::make_work_tree(dir / "wiki-work");
  commit_file(wiki_work, "Home.md", "home");
  test::push_to(wiki_work, wiki_source, {"refs/heads/main:refs/heads/main"});
  server.on("GET", "/repos/octo/tool/releases*", FakeReply::json(R"([{"tag_name":"v1","name":"One"}])"),
            "api.github.com");
  std::vector<std::string> copied_to;
  Result<std::size_t> copied = std::size_t{2};
  const ReleaseCopier previous = set_release_copier([&](const WriteTargetInput& in, const ForgeClient& client,
                                                        const std::string& path) -> Result<std::size_t> {
    copied_to.push_back(client.host + " " + path + " " + std::to_string(in.releases.size()));
    return copied;
  });
  begin({on_gitlab()});
  ASSERT_TRUE(run().ok());

  // Three refs are new or moved: main, feature and v2. Deleting dev is the one removal in the text
  // below.
  commit_file(work, "README", "three");
  git_in(work, {"branch", "feature"});
  git_in(work, {"tag", "v2"});
  git_in(work, {"branch", "-D", "dev"});
  push();
  // A commit on top of the old one, so the wiki can be pushed without force.
  commit_file(wiki_work, "Home.md", "home, longer");
  test::push_to(wiki_work, wiki_source, {"refs/heads/main:refs/heads/main"});
  clock.advance(1h);
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(outcome(), "ok: 3 Referenz(en) aktualisiert, 1 entfernt, 2 Release(s), Wiki");
  // The copier is called once in each of the two jobs, with the one release the source listed. The
  // "2" in the text is what it returned and not the length of that list.
  EXPECT_EQ(copied_to, (std::vector<std::string>{"gitlab.com me/tool 1", "gitlab.com me/tool 1"}));

  copied = fail(std::string("Releases der Sicherung nicht lesbar"));
  clock.advance(1h);
  EXPECT_FALSE(run().ok());
  // Unlike trouble with a wiki or with metadata, a failed release step fails the target.
  EXPECT_EQ(outcome(), "error: Releases der Sicherung nicht lesbar");

  settings([](Settings& s) { s.mirror_parts.releases = false; });
  clock.advance(1h);
  ASSERT_TRUE(run().ok());
  // The wiki is still named although nothing was added to it since the second job.
  EXPECT_EQ(outcome(), "ok: Gleich – nichts zu tun, Wiki");
  // Three jobs ran with the part switched on, the failed one included; the fourth added no call.
  EXPECT_EQ(copied_to.size(), 3u) << "not asked without the releases part";
  set_release_copier(previous);
}

// Without a stand-in the release step is the release copy itself: the
// working location's release reaches the backup once, its fingerprint is
// stored, and the next job finds nothing to copy.
TEST_F(WriteTargetTest, TheReleaseStepCopiesTheWorkingLocationsReleases) {
  seed();
  server.on("GET", "/repos/octo/tool/releases*",
            FakeReply::json(R"([{"tag_name":"v1","name":"One","body":"first"}])"), "api.github.com");
  begin({on_gitlab()});
  std::mutex mu;
  // Plays GitLab's stored releases: the GET handler returns it and the POST handler appends to it,
  // so the second job sees what the first one created.
  nlohmann::json held = nlohmann::json::array();
  int created = 0;
  server.on(
      "GET", "/api/v4/projects/me%2Ftool/releases?per_page=100&page=1",
      [&](const test::FakeRequest&) {
        std::lock_guard lock(mu);
        return FakeReply::json(held.dump());
      },
      "gitlab.com");
  server.on(
      "POST", "/api/v4/projects/me%2Ftool/releases",
      [&](const test::FakeRequest& r) {
        std::lock_guard lock(mu);
        ++created;
        nlohmann::json body = nlohmann::json::parse(r.body);
        // Keeps just the fields the test compares, under the names GitLab uses.
        held.push_back(
            {{"tag_name", body["tag_name"]}, {"name", body["name"]}, {"description", body["description"]}});
        return FakeReply::json(R"({"tag_name":"v1"})", 201);
      },
      "gitlab.com");

  // The first job reads an empty list, creates the release and stores its fingerprint under the
  // tag name.
  ASSERT_TRUE(run().ok()) << outcome();
  EXPECT_TRUE(outcome().ends_with(", 1 Release(s)")) << outcome();
  EXPECT_TRUE(stored().releases.contains("v1"));
  clock.advance(1h);
  ASSERT_TRUE(run().ok()) << outcome();
  EXPECT_EQ(outcome(), "ok: Gleich – nichts zu tun");
  // The handlers take the same lock when they touch these variables.
  std::lock_guard lock(mu);
  EXPECT_EQ(created, 1);
  // What GitHub calls "body" has to arrive in GitLab's "description".
  EXPECT_EQ(held, nlohmann::json::parse(R"([{"tag_name":"v1","name":"One","description":"first"}])"));
}

TEST_F(WriteTargetTest, AWriteThatCannotReachItsBackupEndsWithTheReason) {
  seed();
  // The second target names an account that is not configured, so both ways to fail are tried in
  // one job.
  begin({on_gitlab(), target("gitlab.com:gone", "me", "tool", "t2")});
  // A 503 says nothing about whether the project exists; only a missing one may be created.
  server.on("GET", "/api/v4/projects/me%2Ftool", FakeReply::json(R"({"message":"down"})", 503), "gitlab.com");
  EXPECT_FALSE(run().ok());
  EXPECT_EQ(outcome("t1"), "error: Server meldet 503: down");
  // The targets are handled one by one: the failure of the first does not keep the second from
  // getting its own reason.
  EXPECT_EQ(outcome("t2"), "error: Das Konto der Sicherung ist nicht mehr verbunden.");
  // Neither failure may lead to an attempt to create a project.
  EXPECT_TRUE(requests("POST", "/api/v4/projects").empty());
}

TEST_F(WriteTargetTest, AnAccountWhoseHostWasEditedSendsItsTokenNowhere) {
  seed();
  begin({on_gitlab()});
  // The state file says the account gitlab.com:me lives on another server; its id and token are unchanged.
  settings([](Settings& s) {
    // Index 1 is gitlab.com:me in the order begin() sets up. Its id still names gitlab.com, which
    // is what the host is checked against.
    s.accounts[1].host = "gitlab.example.org";
    // Long and unmistakable, so searching the headers cannot hit by chance, as the usual "L"
    // would.
    s.accounts[1].token = Secret::of("glpat-for-gitlab-com");
  });
  server.clear_requests();
  EXPECT_FALSE(run().ok());
  EXPECT_EQ(outcome(), "error: Der gespeicherte Host passt nicht zum Konto – bitte das Konto neu verbinden.");
  // Git sends user name and token together in base64, where the plain token would not be found; so
  // both forms are searched for.
  const std::string as_git_sends_it = base64_encode("oauth2:glpat-for-gitlab-com");
  for (const test::FakeRequest& r : server.requests()) {
    // Neither the host in the id nor the one now stored may be contacted, so the check has to come
    // before the first request for the backup.
    EXPECT_NE(r.host(), "gitlab.com") << r.method << " " << r.target;
    EXPECT_NE(r.host(), "gitlab.example.org") << r.method << " " << r.target;
    for (const auto& [name, value] : r.headers) {
      EXPECT_EQ(value.find("glpat-for-gitlab-com"), std::string::npos) << name;
      EXPECT_EQ(value.find(as_git_sends_it), std::string::npos) << name;
    }
  }
  // Shows that the loop above had requests to look at.
  EXPECT_FALSE(server.requests().empty()) << "the working location was still fetched";
}

}  // namespace
}  // namespace kestrin
