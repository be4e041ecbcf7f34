// The mirror job with real git: the working location octo/tool on
// github.com is a bare repository behind the smart-HTTP fake, its facts come
// from the REST fake on api.github.com, the copies lie in the sandbox and the
// targets are written by a recording writer with scripted outcomes.
#include "mirror/mirror_job.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/local_copies.hpp"
#include "forge/repo_path.hpp"
#include "mirror/ref_safety.hpp"
#include "mirror/workplace.hpp"
#include "model/text.hpp"
#include "support/engine_fixture.hpp"
#include "support/fake_program.hpp"
#include "support/fake_server.hpp"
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

// Built from the owner and name that begin() gives the repository; log messages and notifications
// start with it.
const std::string kId = "octo/tool";
using test::kForcedMirrorRefspecs;

// Starts as "pending" with no remembered refs, so a different status later shows that a job
// recorded an outcome for it.
MirrorTarget target(std::string id, std::string name = "tool", bool paused = false) {
  MirrorTarget t;
  t.id = std::move(id);
  t.account = "gitlab.com:me";
  t.namespace_ = "me";
  t.name = std::move(name);
  t.paused = paused;
  t.status = "pending";
  return t;
}

// What the job handed the writer, without the engine.
struct Written {
  std::string target;
  // The copy's refs as handed over for writing, so after the fetch.
  RefMap copy_refs;
  // Tells whether the job had no earlier refs to compare with. Stored refs of a repository without
  // a local copy count as earlier refs.
  bool copy_started_empty = false;
  // Set when old states could not be kept; the job then deletes nothing.
  bool rescue_failed = false;
  bool uses_lfs = false;
  bool wiki_copied = false;
  bool has_facts = false;
  std::size_t releases = 0;
};

// Runs whole jobs against a working location served by the backend. A test usually calls seed() or
// seed_branches(), then begin(), then run(), changes the work tree, pushes and runs again. The
// copy comes into being with the first job, so anything that configures or alters it has to follow
// a run().
class MirrorJobTest : public test::EngineFixture {
 public:
  // The target writer is one hook for the whole process, so the one in place is kept for TearDown.
  // The recorder takes the lock because some tests run the job on a thread of their own.
  void SetUp() override {
    previous_writer_ = set_target_writer([this](const WriteTargetInput& in) {
      std::lock_guard lock(mu_);
      written_.push_back({in.target.id, in.copy_refs, in.copy_started_empty, in.rescue_failed, in.uses_lfs,
                          in.wiki_copied, in.facts.has_value(), in.releases.size()});
      // A target without a scripted outcome counts as already up to date, so a test scripts just
      // the problems it is about.
      const auto it = outcomes_.find(in.target.id);
      return it == outcomes_.end() ? WriteOutcome::ok("Gleich – nichts zu tun") : it->second;
    });
  }
  // The recorder holds a pointer to this fixture and must not stay installed once the fixture is
  // gone.
  void TearDown() override { set_target_writer(previous_writer_); }

  // The repository octo/tool (host `host`) with its copies below dir/copies.
  EngineState& begin(std::vector<MirrorTarget> targets = {target("t1")}, bool no_local = false,
                     const std::string& host = "github.com") {
    AppConfig config;
    config.settings.mirror_dir = dir / "copies";
    RepoEntry repo = test::make_repo("octo", "tool", std::nullopt);
    repo.host = host;
    repo.targets = std::move(targets);
    repo.no_local = no_local;
    config.repos.push_back(std::move(repo));
    return start(std::move(config));
  }

  // The working location with main at two commits, dev at the first, the
  // annotated tag v1 and a note.
  void seed() {
    source = backend.create("github.com", "octo/tool");
    work = test::make_work_tree(dir / "work");
    first = commit_file(work, "README", "one");
    // Branched off between the two commits, so dev stays at the first while main moves to the
    // second.
    git_in(work, {"branch", "dev"});
    second = commit_file(work, "README", "two");
    git_in(work, {"tag", "-a", "-m", "release", "v1"});
    git_in(work, {"notes", "add", "-m", "a note", second});
    push();
  }
  // main, and b0 … b{n-1}, each branch with a commit of its own.
  void seed_branches(int n) {
    source = backend.create("github.com", "octo/tool");
    work = test::make_work_tree(dir / "work");
    first = commit_file(work, "README", "one");
    for (int i = 0; i < n; ++i) {
      // Each branch starts from the first commit, so no branch contains another. Once one is
      // deleted, its own commit is reachable from nothing else at the working location.
      git_in(work, {"checkout", "--quiet", "-b", "b" + std::to_string(i), first});
      commit_file(work, "f" + std::to_string(i), "branch " + std::to_string(i));
    }
    git_in(work, {"checkout", "--quiet", "main"});
    second = commit_file(work, "README", "two");
    git_in(work, {"tag", "-a", "-m", "release", "v1"});
    git_in(work, {"notes", "add", "-m", "a note", second});
    push();
  }
  // Forced, so amended commits get through as well. It deletes nothing; tests that remove branches
  // use push_mirror_to or change the source directly.
  void push() { test::push_to(work, source, kForcedMirrorRefspecs); }

  Status<std::string> run(const MirrorJobOptions& options = {}) {
    return mirror_repository(*state, kId, options);
  }
  // Returns the entry by value, a snapshot: it has to be fetched again after a job to see what
  // that job recorded. Needs begin() first.
  RepoEntry repo() const { return *state->find_repo(kId); }
  fs::path copy() const { return dir / "copies" / "github.com" / "octo" / "tool.git"; }
  fs::path wiki() const { return dir / "copies" / "github.com" / "octo" / "tool.wiki.git"; }
  // Copied under the lock, so the list stays unchanged while the caller looks at it.
  std::vector<Written> written() const {
    std::lock_guard lock(mu_);
    return written_;
  }
  void answer(const std::string& target_id, WriteOutcome outcome) {
    std::lock_guard lock(mu_);
    outcomes_.insert_or_assign(target_id, std::move(outcome));
  }
  bool logged(const std::string& level, const std::string& message) const {
    for (const LogEntry& e : state->log().entries())
      if (e.level == level && e.message == message) return true;
    return false;
  }
  std::vector<std::string> notifications() const {
    std::vector<std::string> out;
    for (const auto& call : desktop.calls_named("notify")) out.push_back(call.detail);
    return out;
  }
  // One string per rescue ref, the name without the rescue prefix and then the id: stamp,
  // "/arbeitsort/heads/main", a space and the commit.
  std::vector<std::string> rescued() const {
    std::vector<std::string> out;
    for (const auto& [name, oid] : git_list_rescued_refs(copy())) out.push_back(name + " " + oid);
    return out;
  }
  // Follows the test's clock. Advancing it between jobs gives each job its own stamp, so a test
  // that expects an earlier job's rescue must take the stamp before moving the clock on.
  std::string stamp() const { return rescue_stamp(clock.now()); }
  // Git accepts a full id without looking for the object. The ^{object} suffix makes it open the
  // object, so an empty answer means that it is not there.
  bool has_object(const fs::path& repo, const std::string& oid) const {
    return !ref_id(repo, oid + "^{object}").empty();
  }
  // Housekeeping that packs at the second pack and prunes every unreachable
  // object at once, so a lost state that no rescue ref holds would go.
  void eager_housekeeping() {
    // Needs an existing copy. The unpack limit of 1 keeps each fetched pack as a pack instead of
    // loose objects, which lets the pack limit of 1 trigger at the second one.
    for (const auto& [key, value] :
         std::vector<std::pair<std::string, std::string>>{{"gc.auto", "1"},
                                                          {"gc.pruneExpire", "now"},
                                                          {"gc.autoPackLimit", "1"},
                                                          {"transfer.unpackLimit", "1"}})
      git_in(copy(), {"config", key, value});
  }

  // Declared before the network and the backend, which both refer to it, so it is built first and
  // destroyed last.
  test::FakeServer server;
  test::FakeNetwork net{server};
  test::GitBackend backend{server};
  fs::path source, work;
  std::string first, second;

 private:
  // Mutable because written() is const and still has to lock.
  mutable std::mutex mu_;
  std::vector<Written> written_;
  std::map<std::string, WriteOutcome> outcomes_;
  TargetWriter previous_writer_;
};

TEST_F(MirrorJobTest, CopiesEverythingSetsHeadAndRecordsTheJob) {
  seed();
  // The default branch is dev while the work tree stands on main, so the HEAD check below passes
  // only if the job used these facts.
  server.on("GET", "/repos/octo/tool",
            FakeReply::json(R"({"full_name":"octo/tool","default_branch":"dev","description":"A tool"})"),
            "api.github.com");
  server.on("GET", "/repos/octo/tool/releases*", FakeReply::json(R"([{"tag_name":"v1","name":"One"}])"),
            "api.github.com");
  begin();

  // Counted beforehand because starting the engine may already have set a tooltip.
  const std::size_t tooltips = desktop.calls_named("set_tray_tooltip").size();
  ASSERT_TRUE(run().ok());
  EXPECT_GT(desktop.calls_named("set_tray_tooltip").size(), tooltips) << "the tray is told";
  EXPECT_EQ(git_list_refs(copy()), git_list_refs(source)) << "branches, tags and notes";
  EXPECT_EQ(git_in(copy(), {"symbolic-ref", "HEAD"}), "refs/heads/dev");
  const RepoEntry r = repo();
  EXPECT_EQ(r.mirror.source_status, "ok");
  EXPECT_EQ(r.mirror.source_text, std::nullopt);
  EXPECT_EQ(r.mirror.last_run, clock.now());
  ASSERT_TRUE(r.mirror.local_size);
  // Measured again here, so the recorded size must describe the copy as the job left it.
  EXPECT_EQ(*r.mirror.local_size, folder_size(copy()));
  EXPECT_GT(*r.mirror.local_size, 0u);
  EXPECT_EQ(r.meta.description, "A tool");
  EXPECT_FALSE(fs::exists(wiki())) << "no wiki at the working location";
  EXPECT_TRUE(std::holds_alternative<RepoIdle>(state->repo_activity(kId)));

  const std::vector<Written> w = written();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].copy_refs, git_list_refs(source));
  EXPECT_TRUE(w[0].copy_started_empty);
  EXPECT_FALSE(w[0].rescue_failed || w[0].uses_lfs || w[0].wiki_copied);
  EXPECT_TRUE(w[0].has_facts);
  EXPECT_EQ(w[0].releases, 1u);
  EXPECT_EQ(r.targets[0].status, "ok");
  EXPECT_EQ(r.targets[0].history.at(0).text, "Gleich – nichts zu tun");
  EXPECT_TRUE(logged("success", "octo/tool → me/tool: Gleich – nichts zu tun"));
  EXPECT_TRUE(notifications().empty());

  // Nothing changed: nothing to fetch, and the copy did not start empty.
  server.clear_requests();
  // The job still asks for the refs, but finding them equal it must not request objects. In git's
  // smart protocol such a request carries "command=fetch" in its body.
  ASSERT_TRUE(run().ok());
  for (const auto& req : server.requests())
    EXPECT_EQ(req.body.find("command=fetch"), std::string::npos) << "no fetch: " << req.target;
  EXPECT_FALSE(written().back().copy_started_empty);
}

// Releases are read for the targets, so with each one paused the job skips that request. The
// working location is still read, and the job ends as ok.
TEST_F(MirrorJobTest, PausedTargetsAreNeitherReadForNorWritten) {
  seed();
  begin({target("t1", "tool", true), target("t2", "tool2", true)});
  ASSERT_TRUE(run().ok());
  EXPECT_TRUE(written().empty());
  for (const auto& req : server.requests())
    EXPECT_EQ(req.target.find("/releases"), std::string::npos) << req.target;
  EXPECT_EQ(repo().mirror.source_status, "ok");
}

// A failed target does not keep the next from being written. Each keeps its own text, and the
// job's error joins them in target order.
TEST_F(MirrorJobTest, TargetProblemsAreRecordedEachAndJoined) {
  seed();
  begin({target("t1"), target("t2", "tool2")});
  answer("t1", WriteOutcome::err("A"));
  answer("t2", WriteOutcome::needs_attention("diverged", {"refs/heads/main"}, "B"));

  const Status<std::string> result = run();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "A · B");
  const RepoEntry r = repo();
  EXPECT_EQ(r.mirror.source_status, "error");
  EXPECT_EQ(r.mirror.source_text, "A · B");
  EXPECT_EQ(r.targets[0].status, "error");
  EXPECT_EQ(r.targets[0].status_text, "A");
  EXPECT_EQ(r.targets[1].status, "attention");
  EXPECT_EQ(r.targets[1].attention, "diverged");
  EXPECT_EQ(r.targets[1].attention_refs, std::vector<std::string>{"refs/heads/main"});
  EXPECT_EQ(r.targets[1].history.at(0), (HistEntry{clock.now(), false, "B"}));
  // One notification for two problems: the plain error of t1 is logged and recorded, but just the
  // target that needs a decision calls the user.
  EXPECT_EQ(notifications(),
            std::vector<std::string>{"Kestrin: Sicherung braucht dich\nocto/tool → me/tool2"});
  EXPECT_TRUE(logged("error", "octo/tool → me/tool: A"));
  EXPECT_TRUE(logged("warn", "octo/tool → me/tool2: B"));
}

TEST_F(MirrorJobTest, ABusyMissingOrRefusedRepositoryIsLeftAsItWas) {
  begin();
  // Takes the claim a running job would hold. The job must turn back before it writes to the
  // record or contacts the server, hence the comparison with an untouched MirrorState.
  ASSERT_TRUE(state->claim_repo(kId));
  Status<std::string> result = run();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Läuft gerade schon.");
  EXPECT_EQ(repo().mirror, MirrorState{});
  EXPECT_TRUE(server.requests().empty());
  // Going idle releases the claim; otherwise the next run would be refused as busy again.
  state->set_repo_activity(kId, RepoIdle{});

  // No working location: recorded as missing, nothing made on disk.
  result = run();
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().find("not found"), std::string::npos) << result.error();
  RepoEntry r = repo();
  EXPECT_EQ(r.mirror.source_status, "missing");
  EXPECT_EQ(
      r.mirror.source_text,
      "Arbeitsort nicht erreichbar (gelöscht, umbenannt oder kein Zugang). Kopie und Sicherungen bleiben "
      "unverändert.");
  EXPECT_EQ(notifications(),
            std::vector<std::string>{"Kestrin: Arbeitsort braucht dich\n" + *r.mirror.source_text});
  EXPECT_TRUE(logged("warn", "octo/tool: Arbeitsort fehlt (" + result.error() + ") – nichts verändert"));
  // The folder for the copies must not appear either: an empty copy left behind could be taken for
  // a state of the repository.
  EXPECT_FALSE(fs::exists(dir / "copies"));
  EXPECT_TRUE(written().empty());

  // A path the check refuses reaches no git at all.
  state->config.with([](AppConfig& c) { c.repos[0].owner = "oc to"; });
  server.clear_requests();
  result = run();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Ungültiger Repository-Pfad: github.com/oc to/tool");
  EXPECT_TRUE(server.requests().empty());
  // Cleared so that the error seen below can come only from the run that follows.
  state->config.with([](AppConfig& c) { c.repos[0].mirror.source_status.reset(); });
  EXPECT_FALSE(run().ok());
  EXPECT_EQ(repo().mirror.source_status, "error");
}

// Five of ten branches vanish, which the guard treats as a suspicious loss. It compares the refs
// the source lists with those of the copy before fetching, so a stop leaves the copy untouched.
TEST_F(MirrorJobTest, TheShrinkGuardStopsBeforeTheFetchUntilTheLossIsAccepted) {
  seed_branches(9);  // main and b0 … b8: ten branches
  begin();
  ASSERT_TRUE(run().ok());
  // Deleted in the source repository itself, since push() would not remove them.
  for (int i = 0; i < 5; ++i) git_in(source, {"update-ref", "-d", "refs/heads/b" + std::to_string(i)});
  const RefMap before = git_list_refs(copy());

  Status<std::string> result = run();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "shrunk");
  RepoEntry r = repo();
  EXPECT_EQ(r.mirror.source_status, "shrunk");
  EXPECT_EQ(r.mirror.source_text,
            "Am Arbeitsort fehlen plötzlich 5 von 10 Branches. Nichts übernommen – bitte prüfen.");
  EXPECT_EQ(r.mirror.lost_refs, (std::vector<std::string>{"b0", "b1", "b2", "b3", "b4"}));
  EXPECT_EQ(git_list_refs(copy()), before) << "nothing fetched";
  // The one entry is from the first job.
  EXPECT_EQ(written().size(), 1u) << "no target written";
  EXPECT_TRUE(logged("warn", "octo/tool: Arbeitsort hat viel verloren – angehalten"));

  clock.advance(1h);
  // Accepts the loss of branches but not a rewind, which has its own option. The five branches are
  // pruned from the copy, and each leaves a rescue ref.
  ASSERT_TRUE(run({.accept_shrink = true}).ok());
  r = repo();
  EXPECT_EQ(r.mirror.source_status, "ok");
  EXPECT_TRUE(r.mirror.lost_refs.empty());
  EXPECT_EQ(git_list_refs(copy()), git_list_refs(source));
  EXPECT_EQ(rescued().size(), 5u) << "the lost branches are kept";
}

TEST_F(MirrorJobTest, AnEmptyCopyIsGuardedByWhatTheTargetsLastHeld) {
  // The copy is gone, the targets last held ten branches, four are left.
  seed_branches(3);  // main, b0, b1, b2
  // No job has run, so there is no copy to compare with, and the refs the target last held take
  // its place. It held b0 to b9 and the source has main, b0, b1 and b2, so b3 to b9 count as lost:
  // 7 of 10.
  MirrorTarget t = target("t1");
  for (int i = 0; i < 10; ++i) t.last_refs["refs/heads/b" + std::to_string(i)] = first;
  begin({t});
  Status<std::string> result = run();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "shrunk");
  EXPECT_EQ(repo().mirror.lost_refs.size(), 7u);
}

TEST_F(MirrorJobTest, AnEmptyCopyStopsAtARewriteAndGivesItsRefsBack) {
  seed();
  const std::string old_main = second;
  // The amended commit has the first commit as its parent, so the new main no longer contains the
  // old one. The tag v1 was not moved and still points there.
  git_in(work, {"commit", "--quiet", "--amend", "-m", "rewritten"});
  push();
  MirrorTarget t = target("t1");
  t.last_refs = git_list_refs(source);
  t.last_refs["refs/heads/main"] = old_main;  // what the backup holds: the state before the rewrite
  begin({t});

  const std::string first_stamp = stamp();
  // Two jobs, because the first must not spoil the comparison for the second. If the copy kept the
  // fetched refs, the second job would compare the new main with itself and write it over the
  // backup.
  for (int job = 0; job < 2; ++job) {
    const Status<std::string> result = run();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "rewound");
    EXPECT_EQ(repo().mirror.lost_refs, std::vector<std::string>{"heads/main"});
    EXPECT_TRUE(git_list_refs(copy()).empty()) << "the next job compares with the same refs";
    clock.advance(1h);
  }
  EXPECT_TRUE(written().empty());
  // The tag still reaches the state the backup holds, so the copy got it and keeps it.
  EXPECT_EQ(rescued(), std::vector<std::string>{first_stamp + "/arbeitsort/heads/main " + old_main});
}

// Each row changes the working location after a first job into a copy whose
// housekeeping would prune every unreachable object at once.
TEST_F(MirrorJobTest, RewrittenOrDeletedStatesAreRescuedAndRewindsStop) {
  // One row for each way a ref can change. Branches and tags that lose their previous state stop
  // the job, while a deleted branch or rewritten notes are rescued and the job goes on. A forward
  // move needs neither, because the new state contains the old.
  struct Row {
    const char* what;
    std::function<void(MirrorJobTest&)> change;
    const char* ref;      // the ref whose previous state matters
    bool stops;           // "rewound"
    bool rescued;         // a rescue ref keeps the previous state
    bool copy_keeps_old;  // the copy's ref still names the previous state
  };
  const Row rows[] = {
      {"forward", [](MirrorJobTest& t) { commit_file(t.work, "README", "three"); }, "refs/heads/main", false,
       false, false},
      {"a deleted branch",
       [](MirrorJobTest& t) {
         // One branch of ten is too small a loss for the shrink guard, so the job continues and
         // prunes it from the copy.
         git_in(t.work, {"branch", "--quiet", "-D", "b4"});
       },
       "refs/heads/b4", false, true, false},
      {"an amended commit",
       [](MirrorJobTest& t) {
         git_in(t.work, {"commit", "--quiet", "--amend", "-m", "amended"});
       },
       "refs/heads/main", true, true, true},
      {"a tag moved elsewhere",
       [](MirrorJobTest& t) {
         // The ref of an annotated tag holds the tag object's id, so the rescue keeps the old tag
         // object and not just its commit.
         git_in(t.work, {"tag", "-f", "-a", "-m", "moved", "v1", "b2"});
       },
       "refs/tags/v1", true, true, true},
      {"rewritten notes",
       [](MirrorJobTest& t) {
         // Deleting the ref first starts a new history of notes, which shares nothing with the old
         // one.
         git_in(t.work, {"update-ref", "-d", "refs/notes/commits"});
         git_in(t.work, {"notes", "add", "-m", "another note", t.first});
       },
       "refs/notes/commits", false, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row starts with no copy, work tree or source. The clock and the list of written targets
    // carry over from row to row, so stamps and counts are taken afresh each time.
    fs::remove_all(dir / "copies");
    fs::remove_all(dir / "work");
    fs::remove_all(backend.folder("github.com", "octo/tool"));
    seed_branches(9);
    begin();
    ASSERT_TRUE(run().ok());
    // Set after the first job, which makes the copy, and before the change whose old state must
    // survive.
    eager_housekeeping();
    const std::string old_id = ref_id(copy(), row.ref);
    // Gathers loose objects into a pack, so that the pack of the next fetch takes the copy over
    // the limit of one.
    git_in(copy(), {"repack", "-q", "-d"});
    // Proof that pruning took place. Nothing refers to this object, so it must vanish; without it,
    // a surviving old state might only mean that housekeeping never ran. It is written after the
    // repack and so stays loose.
    const std::string dangling = git_in(
        copy(),
        {"hash-object", "-w", dir.write("dangling", std::string("nothing refers to ") + row.what).string()});
    // Every row also brings a new commit, so the fetch adds a pack and housekeeping runs.
    git_in(work, {"checkout", "--quiet", "-b", "fresh", "main"});
    commit_file(work, "fresh", "fresh");
    git_in(work, {"checkout", "--quiet", "main"});
    row.change(*this);
    // Deletions reach the working location through a mirror push with prune.
    test::push_mirror_to(work, source);
    clock.advance(1h);
    // Earlier rows have written targets too, so a stop shows as an unchanged count and not as an
    // empty list.
    const std::size_t writes = written().size();

    const Status<std::string> result = run();
    // Drops "refs/": refs/heads/b4 becomes heads/b4, the form used in the rescue refs. A rewind
    // lists its refs this way too, whereas the shrink guard gives plain branch names.
    const std::string lost = std::string(row.ref).substr(5);
    if (row.stops) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), "rewound");
      const RepoEntry r = repo();
      EXPECT_EQ(r.mirror.source_status, "rewound");
      EXPECT_EQ(r.mirror.lost_refs, std::vector<std::string>{lost});
      EXPECT_EQ(
          r.mirror.source_text,
          "1 Branch(es)/Tag(s) am Arbeitsort sind auf einen älteren oder umgeschriebenen Stand gesprungen. "
          "Die Sicherungen behalten den neueren Stand – bitte prüfen.");
      EXPECT_EQ(written().size(), writes) << "no target written";
      EXPECT_TRUE(logged("warn", "octo/tool: Arbeitsort auf älteren Stand gesprungen – angehalten"));
    } else {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(repo().mirror.source_status, "ok");
      EXPECT_FALSE(has_object(copy(), dangling)) << "housekeeping ran and pruned";
    }
    // ref_id gives an empty text for a ref that is gone, so a pruned branch counts as no longer
    // naming the old state.
    EXPECT_EQ(ref_id(copy(), row.ref) == old_id, row.copy_keeps_old);
    if (row.rescued) {
      EXPECT_EQ(rescued(), std::vector<std::string>{stamp() + "/arbeitsort/" + lost + " " + old_id});
      // The ref alone is not enough: the object behind it must have outlived the pruning.
      EXPECT_TRUE(has_object(copy(), old_id));
    } else {
      EXPECT_TRUE(rescued().empty()) << "a forward move leaves no rescue ref";
    }
    // Ends this row's engine before the next row removes the folders and starts another.
    state.reset();
  }
}

// Keeping a state again at each refused job would pile up refs to one commit. The second refusal
// therefore adds none, and accepting the rewind leaves the first rescue in place.
TEST_F(MirrorJobTest, AStateKeptOnceIsNotKeptAgainAndAnAcceptedRewindIsTakenOver) {
  seed();
  begin();
  ASSERT_TRUE(run().ok());
  const std::string old_main = second;
  git_in(work, {"commit", "--quiet", "--amend", "-m", "amended"});
  push();
  const std::string new_main = ref_id(source, "refs/heads/main");
  clock.advance(1h);
  // Taken after the clock moved and before the job, so it equals the stamp that job gives its
  // rescue ref.
  const std::string first_stamp = stamp();
  EXPECT_FALSE(run().ok());
  clock.advance(1h);
  EXPECT_FALSE(run().ok());
  EXPECT_EQ(rescued(), std::vector<std::string>{first_stamp + "/arbeitsort/heads/main " + old_main});

  clock.advance(1h);
  // Now the fetch may overwrite main. The old commit stays reachable through its rescue ref alone
  // as far as main is concerned.
  ASSERT_TRUE(run({.accept_shrink = true, .accept_rewind = true}).ok());
  EXPECT_EQ(ref_id(copy(), "refs/heads/main"), new_main);
  EXPECT_EQ(rescued(), std::vector<std::string>{first_stamp + "/arbeitsort/heads/main " + old_main});
  EXPECT_EQ(repo().mirror.source_status, "ok");
}

// Two branches at one commit: main moves on and twin is lost. The commit
// stays reachable through main, but only a rescue ref of twin's own shows
// that twin lost it, and the one of main goes again.
TEST_F(MirrorJobTest, ABranchLostBesideOneThatMovedOnKeepsARescueOfItsOwn) {
  struct Row {
    const char* what;
    std::function<void(MirrorJobTest&)> lose;  // twin, at the working location
    bool stops;                                // "rewound", until the user takes it over
  };
  const Row rows[] = {
      {"deleted",
       [](MirrorJobTest& t) {
         git_in(t.work, {"branch", "--quiet", "-D", "twin"});
       },
       false},
      {"rewritten",
       [](MirrorJobTest& t) {
         git_in(t.work, {"checkout", "--quiet", "twin"});
         git_in(t.work, {"commit", "--quiet", "--amend", "-m", "rewritten"});
         git_in(t.work, {"checkout", "--quiet", "main"});
       },
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    for (const fs::path& gone : {dir / "copies", dir / "work", backend.folder("github.com", "octo/tool")})
      fs::remove_all(gone);
    seed();
    git_in(work, {"branch", "twin"});  // at main's commit
    push();
    begin();
    ASSERT_TRUE(run().ok());
    commit_file(work, "README", "three");
    row.lose(*this);
    test::push_mirror_to(work, source);
    clock.advance(1h);
    const std::string at_loss = stamp();
    // The one entry expected. The job also keeps main's old state before the fetch, at the same
    // commit, but drops that ref once the new main proves to contain it.
    const std::vector<std::string> kept = {at_loss + "/arbeitsort/heads/twin " + second};

    const Status<std::string> result = run();
    EXPECT_EQ(result.ok(), !row.stops) << (result.ok() ? "" : result.error());
    EXPECT_EQ(rescued(), kept);
    // Main has moved in the source, yet the whole job waits because of twin. The accepted second
    // run fetches both and finds twin's old state already kept.
    if (row.stops) {
      EXPECT_EQ(repo().mirror.lost_refs, std::vector<std::string>{"heads/twin"});
      clock.advance(1h);
      ASSERT_TRUE(run({.accept_shrink = true, .accept_rewind = true}).ok());
      EXPECT_EQ(rescued(), kept) << "kept once, and not removed: the new twin does not contain it";
    }
    EXPECT_EQ(ref_id(copy(), "refs/heads/main"), ref_id(source, "refs/heads/main"));
    // The engine's own list of rescued states must agree with the refs in the copy, name and id
    // alike.
    EXPECT_EQ(
        list_rescued_states(*state, kId),
        (std::vector<std::pair<std::string, std::string>>{{at_loss + "/arbeitsort/heads/twin", second}}))
        << "listed among the rescued states";
    state.reset();
  }
}

// A job stopped (killed) between its rescue before the fetch and the
// settling after it leaves rescue refs of branches that only moved forward.
// The next job removes those; what was lost keeps its rescue.
TEST_F(MirrorJobTest, RescueRefsOfForwardMovesThatAStoppedJobLeftGoWithTheNextJob) {
  // The job can stop on either side of the fetch. Before it the copy still has main and dev as
  // they were; after it main has moved on and dev is gone.
  const bool stopped_after_the_fetch[] = {false, true};
  for (const bool fetched : stopped_after_the_fetch) {
    SCOPED_TRACE(fetched ? "stopped after the fetch" : "stopped before the fetch");
    for (const fs::path& gone : {dir / "copies", dir / "work", backend.folder("github.com", "octo/tool")})
      fs::remove_all(gone);
    seed();
    begin();
    ASSERT_TRUE(run().ok());
    commit_file(work, "README", "three");              // main moves on
    git_in(work, {"branch", "--quiet", "-D", "dev"});  // dev is lost
    test::push_mirror_to(work, source);
    clock.advance(1h);
    const std::string at_stop = stamp();
    // Does the first part of a job by hand: it keeps what the copy holds wherever the source
    // differs. At this point a forward move and a loss look alike, so both main and dev get a ref.
    const LocalRescue left =
        rescue_before_fetch(copy(), git_list_refs(copy()), git_list_refs(source), clock.now());
    ASSERT_FALSE(left.failure) << *left.failure;
    ASSERT_EQ(rescued(), (std::vector<std::string>{at_stop + "/arbeitsort/heads/dev " + first,
                                                   at_stop + "/arbeitsort/heads/main " + second}));
    // Pruning is on, so this fetch removes dev from the copy as the stopped job would have done.
    if (fetched)
      ASSERT_TRUE(git_fetch_mirror(copy(), git_repo_url("github.com", "octo", "tool").value(),
                                   git_auth_env("github.com", false, std::nullopt), true)
                      .ok());
    // Kept states the copy's refs still hold as they are, and a backup's
    // state, which stays for its days whatever the copy holds.
    const std::string v1 = ref_id(copy(), "refs/tags/v1");
    // The copy's tag still holds this state, so the ref keeps nothing that could be lost and the
    // next job removes it.
    git_in(copy(), {"update-ref", std::string(kRescuePrefix) + at_stop + "/arbeitsort/tags/v1", v1});
    // The first commit is contained in main, so under "arbeitsort" this ref would go as well.
    // States taken from a backup follow their age instead.
    git_in(copy(),
           {"update-ref", std::string(kRescuePrefix) + at_stop + "/sicherung-gitlab-tool/heads/main", first});
    clock.advance(1h);

    ASSERT_TRUE(run().ok());
    // The rescue of dev stays although main contains its commit: the branch itself is gone, and
    // the ref is the record of where it stood.
    EXPECT_EQ(rescued(), (std::vector<std::string>{at_stop + "/arbeitsort/heads/dev " + first,
                                                   at_stop + "/sicherung-gitlab-tool/heads/main " + first}));
    EXPECT_EQ(git_list_refs(copy()), git_list_refs(source));
    state.reset();
  }
}

TEST_F(MirrorJobTest, WhereNothingCanBeRescuedNothingIsDeletedOrRewound) {
  seed_branches(3);
  begin();
  ASSERT_TRUE(run().ok());
  // A ref file where the rescue namespace's folder belongs: no rescue ref can be written.
  std::ofstream(copy() / "refs" / "kestrin-gerettet") << first << "\n";
  git_in(source, {"update-ref", "-d", "refs/heads/b1"});
  clock.advance(1h);
  const Status<std::string> went_on = run();
  ASSERT_TRUE(went_on.ok()) << went_on.error();
  // The fetch still brings in what is new but runs without pruning, since the deleted branch could
  // not be kept first.
  EXPECT_FALSE(ref_id(copy(), "refs/heads/b1").empty()) << "nothing pruned";
  ASSERT_FALSE(written().empty());
  EXPECT_TRUE(written().back().rescue_failed);
  bool warned = false;
  // Checked by beginning and end, because the reason in the parentheses comes from git.
  for (const LogEntry& e : state->log().entries())
    warned |= e.level == "warn" && e.message.starts_with("octo/tool: Alte Stände nicht gesichert (") &&
              e.message.ends_with(") – in diesem Lauf wird nichts gelöscht");
  EXPECT_TRUE(warned);

  const std::string old_main = ref_id(copy(), "refs/heads/main");
  git_in(work, {"commit", "--quiet", "--amend", "-m", "amended"});
  push();
  clock.advance(1h);
  // Both options are set, so the failed rescue is the one thing left to stop the job.
  const Status<std::string> result = run({.accept_shrink = true, .accept_rewind = true});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "rewound") << "an accepted rewind is not taken over without its rescue";
  EXPECT_EQ(ref_id(copy(), "refs/heads/main"), old_main);
}

TEST_F(MirrorJobTest, OldRescueRefsGoAfterTheirDaysInCopyAndWikiCopy) {
  seed();
  const fs::path wiki_source = backend.create("github.com", "octo/tool.wiki");
  const fs::path wiki_work = test::make_work_tree(dir / "wiki-work");
  commit_file(wiki_work, "Home.md", "home");
  test::push_to(wiki_work, wiki_source, {"refs/heads/main:refs/heads/main"});
  // With 90 days kept, noon on 1 June reaches back to 3 March: 29 days to 1 April, 30 in April, 31
  // in May. Whole days count, so a state from midnight on 3 March stays although it is twelve
  // hours older than 90 times 24 hours, and one from a second earlier goes.
  clock.set(Timestamp{std::chrono::seconds{1'780'315'200}});  // 2026-06-01 12:00:00 UTC
  begin();
  state->config.with([](AppConfig& c) { c.settings.rescue_days = 90; });
  ASSERT_TRUE(run().ok());
  // States main lost: a commit of main's tree that main does not contain.
  for (const fs::path& repo : {copy(), wiki()}) {
    // A commit without a parent, so main never contains it. Otherwise the job would drop these
    // refs as forward moves and the test would say nothing about age.
    const std::string lost = git_in(repo, {"commit-tree", "-m", "lost", "refs/heads/main^{tree}"});
    // The last name has no complete date. Its age cannot be told, so it must stay.
    for (const char* day : {"20260303-000000", "20260302-235959", "2026030"})
      git_in(repo, {"update-ref", std::string(kRescuePrefix) + day + "/arbeitsort/heads/main", lost});
  }

  ASSERT_TRUE(run().ok());
  // Sorted by name: the slash after 2026030 comes before the digit 3.
  const std::vector<std::string> kept = {"2026030/arbeitsort/heads/main",
                                         "20260303-000000/arbeitsort/heads/main"};
  for (const fs::path& repo : {copy(), wiki()}) {
    std::vector<std::string> names;
    for (const auto& [name, oid] : git_list_rescued_refs(repo)) names.push_back(name);
    EXPECT_EQ(names, kept) << repo;
  }
}

TEST_F(MirrorJobTest, TheWikiIsCopiedWithARescueAndNeverPruned) {
  seed();
  const fs::path wiki_source = backend.create("github.com", "octo/tool.wiki");
  const fs::path wiki_work = test::make_work_tree(dir / "wiki-work");
  commit_file(wiki_work, "Home.md", "home");
  // Made before the longer page is committed, so the branch stays at the first version.
  git_in(wiki_work, {"branch", "old-page"});
  const std::string page = commit_file(wiki_work, "Home.md", "home, longer");
  test::push_to(wiki_work, wiki_source, {"refs/heads/*:refs/heads/*"});
  begin();
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(git_list_refs(wiki()), git_list_refs(wiki_source));
  EXPECT_TRUE(written().back().wiki_copied);
  EXPECT_EQ(*repo().mirror.local_size, folder_size(copy()) + folder_size(wiki()));

  // Rewrites main and deletes a branch in one push. In the main repository the rewrite would stop
  // the job; for the wiki it does not, and the job ends as ok.
  git_in(wiki_work, {"commit", "--quiet", "--amend", "-m", "rewritten"});
  git_in(wiki_work, {"push", "--quiet", wiki_source.string(), "+refs/heads/main:refs/heads/main",
                     ":refs/heads/old-page"});
  clock.advance(1h);
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(ref_id(wiki(), "refs/heads/main"), ref_id(wiki_source, "refs/heads/main"));
  EXPECT_FALSE(ref_id(wiki(), "refs/heads/old-page").empty()) << "the wiki copy is never pruned";
  std::vector<std::string> kept;
  for (const auto& [name, oid] : git_list_rescued_refs(wiki())) kept.push_back(name + " " + oid);
  // Just the rewritten main needed a rescue. The deleted page's branch is still in the copy, so
  // nothing of it was lost.
  EXPECT_EQ(kept, std::vector<std::string>{stamp() + "/arbeitsort/heads/main " + page});
  EXPECT_TRUE(written().back().wiki_copied);
}

// With no_local set the copy is made in the interim folder and removed after use. The source's
// refs are kept in the record, where the next job finds what it needs for its comparison.
TEST_F(MirrorJobTest, NothingOnThisPcKeepsTheRefsInTheRecordAndTheCopyOnlyWhileNeeded) {
  seed();
  begin({target("t1")}, true);
  const fs::path interim = state->paths().interim_folder;
  const fs::path interim_copy = interim / "github.com" / "octo" / "tool.git";
  ASSERT_TRUE(run().ok());
  RepoEntry r = repo();
  EXPECT_EQ(r.mirror.source_refs, git_list_refs(source));
  EXPECT_EQ(r.mirror.local_size, 0u);
  // Checks the host folder, so the emptied parents must have gone along with the copy.
  EXPECT_FALSE(fs::exists(interim / "github.com")) << "the copy and its emptied parents are gone";
  EXPECT_TRUE(fs::exists(interim)) << "the interim folder itself stays";
  EXPECT_TRUE(written().back().copy_started_empty);

  // The next job compares with the stored refs, not with an empty copy.
  commit_file(work, "README", "three");
  push();
  ASSERT_TRUE(run().ok());
  EXPECT_FALSE(written().back().copy_started_empty);
  EXPECT_EQ(repo().mirror.source_refs, git_list_refs(source));

  // During a run the copy has to survive the single job, because the run does the removal when it
  // ends.
  state->run.set(RunState{.running = true});
  ASSERT_TRUE(run().ok());
  EXPECT_TRUE(fs::exists(interim_copy / "HEAD")) << "a run removes it at its end";
  state->run.set(RunState{});
  {
    // The mark says that a command is still busy with this repository. The job it encloses
    // therefore leaves the copy, and finish_repository_job below removes it once the mark is gone.
    const BusyMark mark(*state, kId);
    ASSERT_TRUE(run().ok());
    EXPECT_TRUE(fs::exists(interim_copy / "HEAD")) << "a command's job still holds it";
  }
  finish_repository_job(*state, kId);
  EXPECT_FALSE(fs::exists(interim / "github.com"));

  // Refs of the program's own namespaces are left out, "refs/kestrin-other" included. Counted as
  // refs of the working location, they would later look like lost ones.
  const RefMap own = {{"refs/heads/main", first},
                      {"refs/kestrin-gerettet/x/arbeitsort/heads/main", second},
                      {"refs/kestrin-other", second},
                      {"refs/tags/v1", second}};
  EXPECT_EQ(collect_source_refs(own), (RefMap{{"refs/heads/main", first}, {"refs/tags/v1", second}}));
}

// Forces one order of events: the first job goes idle, the second claims the repository and begins
// its fetch, and only then does the first clean up. The clean-up must notice the new claim and
// leave the copy alone.
TEST_F(MirrorJobTest, ASecondJobThatClaimsWhileTheFirstCleansUpKeepsTheInterimCopy) {
  seed();
  begin({target("t1")}, true);
  const fs::path interim_copy = state->paths().interim_folder / "github.com" / "octo" / "tool.git";
  std::mutex mu;
  std::condition_variable changed;
  // All three are guarded by mu and announced through the one condition variable.
  bool second_started = false, second_fetching = false, first_done = false;
  // The second job reads the working location; its fetch waits until the first job has ended.
  backend.set_hook([&](const test::GitRequest&) -> std::optional<FakeReply> {
    // Called for each git request. It lets them pass until the second job has started and shows
    // that it is fetching, then holds that request until the first job is done. Waiting releases
    // the lock, so the other side can set its flag, and the 60 seconds keep a failure from hanging
    // the test.
    std::unique_lock lock(mu);
    if (!second_started || second_fetching ||
        state->repo_activity(kId) != RepoActivity(RepoMirroring{"Arbeitsort holen"}))
      return std::nullopt;
    second_fetching = true;
    changed.notify_all();
    changed.wait_for(lock, 60s, [&] { return first_done; });
    return std::nullopt;
  });
  std::string newer;
  // Starts as a failure, so a second job that never reported cannot pass for a success.
  Status<std::string> second_job = fail(std::string("not run"));
  std::thread other;
  std::atomic<bool> handed_over{false};
  // The first job lets the repository go idle, and before its clean-up the second claims it.
  state->set_repo_updated_hook([&](EngineState& s, const std::string& id) {
    // The hook hears of each change to the repository. The exchange lets just the first change to
    // idle through; otherwise the second job going idle would start a third.
    if (!std::holds_alternative<RepoIdle>(s.repo_activity(id)) || handed_over.exchange(true)) return;
    // A new commit gives the second job something to fetch; with nothing new it would not reach
    // the stage the backend hook waits for.
    newer = commit_file(work, "README", "three");
    push();
    std::unique_lock lock(mu);
    second_started = true;
    other = std::thread([&] { second_job = mirror_repository(s, kId); });
    // Keeps the first job inside this hook, between going idle and cleaning up, until the second
    // has reached its fetch.
    changed.wait_for(lock, 60s, [&] { return second_fetching; });
  });

  // What each job's copy held when it came to write the target.
  std::vector<std::string> copy_heads;
  set_target_writer([&](const WriteTargetInput& in) {
    // The first job writes before it goes idle and thereby starts the second, so the entries come
    // in job order. An empty entry would mean that the copy was gone at that moment.
    copy_heads.push_back(fs::exists(in.copy_folder / "HEAD") ? ref_id(in.copy_folder, "refs/heads/main") : "");
    return WriteOutcome::ok("Gleich – nichts zu tun");
  });

  const Status<std::string> first_job = run();
  {
    std::lock_guard lock(mu);
    first_done = true;
  }
  changed.notify_all();
  // Without the hand-over the thread was never started, and join() would throw.
  ASSERT_TRUE(handed_over.load());
  other.join();

  EXPECT_TRUE(first_job.ok()) << first_job.error();
  ASSERT_TRUE(second_job.ok()) << second_job.error();
  EXPECT_EQ(repo().mirror.source_refs, git_list_refs(source));
  EXPECT_EQ(repo().mirror.source_refs.at("refs/heads/main"), newer);
  EXPECT_EQ(copy_heads, (std::vector<std::string>{second, newer})) << "each job wrote from a whole copy";
  EXPECT_FALSE(fs::exists(interim_copy)) << "gone once the last job ended";
}

// The token belongs to the forge and must go to its batch endpoint, but not to the store the
// content is downloaded from.
TEST_F(MirrorJobTest, LargeFilesComeWithTheForgeTokenOnlyWhereItBelongs) {
  test::LfsFake lfs(server);
  source = backend.create("localhost", "octo/tool");
  lfs.serve("localhost", "octo/tool");
  work = test::make_work_tree(dir / "work");
  commit_file(work, ".gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n");
  const std::string content = "large content, kept apart";
  commit_file(work, "data/big.bin", lfs.add_object(content));
  push();
  const std::string oid = test::LfsFake::oid_of(content);

  begin({target("t1")}, false, "localhost");
  // The account's host matches the repository's, which is how the job finds the token. Its GitLab
  // kind makes the user name in the header "oauth2".
  state->config.with([](AppConfig& c) {
    c.settings.accounts.push_back(
        test::make_account("localhost:me", ForgeKind::gitlab, "localhost", Secret::of("T")));
  });
  const fs::path local_copy = dir / "copies" / "localhost" / "octo" / "tool.git";

  {
    // Without git-lfs there is no large-file step at all.
    test::TempDir bin;
    // The one program on this PATH is git itself, so git-lfs is not found. The earlier PATH
    // returns at the end of the block.
    fs::create_symlink("/usr/bin/git", bin / "git");
    test::ScopedEnv env;
    env.set("PATH", bin.path().string());
    ASSERT_TRUE(run().ok());
    EXPECT_TRUE(lfs.batch_requests().empty());
    EXPECT_FALSE(written().back().uses_lfs);
  }

  // Needs git-lfs on the machine. The copy is already up to date from the run above, so the large
  // files must be fetched even when no ref has changed.
  ASSERT_TRUE(run().ok());
  EXPECT_TRUE(written().back().uses_lfs);
  const std::vector<test::FakeRequest> batches = lfs.batch_requests();
  ASSERT_FALSE(batches.empty());
  for (const auto& b : batches) EXPECT_EQ(b.header("Authorization"), "Basic " + base64_encode("oauth2:T"));
  const std::vector<test::FakeRequest> downloads = lfs.objects().requests();
  ASSERT_FALSE(downloads.empty());
  // These go to a separate server under URLs given by the batch answer.
  for (const auto& d : downloads) EXPECT_FALSE(d.has_header("Authorization")) << d.target;
  // Git LFS files an object under the first two and the next two characters of its id: an id
  // starting with abcd lies in ab/cd.
  EXPECT_TRUE(fs::exists(local_copy / "lfs" / "objects" / oid.substr(0, 2) / oid.substr(2, 2) / oid));
}

TEST_F(MirrorJobTest, TheEnginesCancelEndsAStalledJobAndItsGit) {
  // Notes its own pid and then becomes the real git. Because exec keeps the pid, the file lists
  // the git processes themselves and not shells around them.
  test::FakeProgram git("git", "echo $$ >> \"$FAKE_DIR/pids\"\nexec /usr/bin/git \"$@\"\n");
  seed();
  begin();
  backend.set_hook([](const test::GitRequest& r) -> std::optional<FakeReply> {
    // Pushes pass, while any other git request waits 60 seconds for its answer, far longer than
    // the test should take.
    if (r.push()) return std::nullopt;
    FakeReply stalled = FakeReply::text("");
    stalled.delay = 60s;
    return stalled;
  });
  std::optional<Status<std::string>> result;
  std::thread job(
      [&] { result = mirror_repository(*state, kId); });  // the engine's token, taken at its start
  // Holds the cancel back until something has reached the server, so the job is under way by then.
  ASSERT_TRUE(test::wait_for([&] { return !server.requests().empty(); }));
  state->request_quit();
  job.join();
  ASSERT_TRUE(result && !result->ok());
  EXPECT_EQ(result->error(), "Abgebrochen.");
  const RepoEntry r = repo();
  EXPECT_EQ(r.mirror.last_run, clock.now());
  // A cancel says nothing about the working location, so the time of the run is recorded but no
  // status.
  EXPECT_EQ(r.mirror.source_status, std::nullopt);
  EXPECT_TRUE(logged("info", "octo/tool: Spiegeln abgebrochen"));
  EXPECT_TRUE(written().empty());

  std::istringstream pids(test::read_file(git.folder() / "pids"));
  for (std::string pid; std::getline(pids, pid);) {
    EXPECT_TRUE(test::wait_for([&] { return !test::process_running(pid); })) << pid;
    // Signal 0 sends nothing and just asks whether the process group with this number has members;
    // ESRCH means none. It finds helpers git started for the transfer, which could outlive git
    // itself.
    EXPECT_TRUE(test::wait_for([&] { return ::kill(-std::stoi(pid), 0) != 0 && errno == ESRCH; }))
        << "something of git's group " << pid << " still runs";
  }
}

}  // namespace
}  // namespace kestrin
