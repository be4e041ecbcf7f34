// The local copy switch and the "Nothing on this PC" mode, driven by JSON over a backup folder and a
// copies folder in the sandbox.
#include "commands/no_local.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "command_test_support.hpp"
#include "mirror/git_commands.hpp"
#include "support/fake_server.hpp"
#include "support/git_backend.hpp"
#include "support/patience.hpp"

namespace kestrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Commands and state lookups take the id with the branch suffix, while log entries carry the plain
// "octo/tool".
const std::string kId = "octo/tool#main";
// The same value serves as the remote head and as the backup's recorded ref, and their equality is
// what makes the default entry count as backed up. Its first seven digits, abc1234, appear in the
// zip names below.
const std::string kHead = "abc1234000000000000000000000000000000000";

// Creates the parent folders first, because an ofstream cannot. Binary mode keeps the byte counts
// exact on every platform, which matters where sizes are summed up later.
void put(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

class NoLocalTest : public test::CommandFixture {
 protected:
  // Stops the engine in the derived destructor, since the members server and net are destroyed
  // right after this body and a job still running would otherwise talk to objects that are gone.
  ~NoLocalTest() override { stop_engine(); }

  // octo/tool following main, its head held by its one backup.
  static RepoEntry held_repo() {
    // Both local switches, local_copy and rel.backup, start out on, so a test can see them being
    // turned off.
    RepoEntry repo = test::make_repo("octo", "tool");
    repo.remote.sha = kHead;
    MirrorTarget t;
    t.id = "t1";
    t.account = "gitlab.com:me";
    t.namespace_ = "me";
    t.name = "tool";
    t.status = "ok";
    t.last_refs = {{"refs/heads/main", kHead}};
    repo.targets = {t};
    repo.local_copy = true;
    repo.rel.backup = true;
    return repo;
  }

  // Puts the entry into the config before the engine starts and then clears the sink, so events
  // from starting up are not mistaken for events of the command under test. A test may call it
  // again to start over with another entry.
  EngineState& begin(RepoEntry repo = held_repo()) {
    AppConfig config;
    config.settings.backup_dir = backup();
    config.settings.mirror_dir = dir / "copies";
    config.repos = {std::move(repo)};
    EngineState& s = start(std::move(config));
    sink.clear();
    return s;
  }

  // Hands out a copy, so an entry taken before a command stays as it was. The lookup is
  // dereferenced unchecked and needs kId to be in the state.
  RepoEntry repo() const { return *state->find_repo(kId); }
  // Returns the raw result for tests that expect a refusal; those that expect success go through
  // answer() instead.
  CommandResult no_local(bool on, bool delete_local) {
    return call("set_no_local", {{"id", kId}, {"on", on}, {"deleteLocal", delete_local}});
  }
  fs::path folder() const { return backup() / "octo" / "tool"; }
  fs::path copy() const { return dir / "copies" / "github.com" / "octo" / "tool.git"; }
  fs::path wiki() const { return dir / "copies" / "github.com" / "octo" / "tool.wiki.git"; }

  // A bare copy with main and a rescued state, and its wiki copy.
  RefMap make_copies() {
    // Pushes one commit to two refs of the bare copy and leaves the wiki copy empty. The returned
    // map names main alone, which is what the command is expected to record as source_refs.
    const fs::path work = test::make_work_tree(dir / "work");
    const std::string commit = test::commit_file(work, "README", "one");
    EXPECT_TRUE(git_ensure_bare_repo(copy()).ok());
    EXPECT_TRUE(git_ensure_bare_repo(wiki()).ok());
    test::push_to(work, copy(),
                  {"refs/heads/main:refs/heads/main", "refs/heads/main:refs/kestrin-gerettet/x/main"});
    return {{"refs/heads/main", commit}};
  }

  // Declared before net, which is built on it: members are constructed in this order and destroyed
  // in reverse.
  test::FakeServer server;
  test::FakeNetwork net{server};
};

TEST_F(NoLocalTest, SetLocalCopyOnStartsOneMirrorJobAndOffNone) {
  begin();
  // Counts ref requests as a sign of mirror jobs. It waits for the tasks to go idle first, or a
  // zero could just mean that the job had not got that far. The count runs on through the test, so
  // 0 after switching off and 1 after switching on means exactly one job.
  const auto refs_requests = [&] {
    EXPECT_TRUE(state->tasks().wait_idle(test::kPatience));
    std::size_t n = 0;
    for (const auto& r : server.requests())
      if (r.path() == "/octo/tool.git/info/refs") ++n;
    return n;
  };
  EXPECT_EQ(answer("set_local_copy", {{"id", kId}, {"on", false}}), json());
  EXPECT_FALSE(repo().local_copy);
  EXPECT_EQ(refs_requests(), 0u);
  EXPECT_EQ(answer("set_local_copy", {{"id", kId}, {"on", true}}), json());
  EXPECT_TRUE(repo().local_copy);
  EXPECT_EQ(refs_requests(), 1u);
  EXPECT_EQ(repo().mirror.source_status, "missing") << "the job ran and recorded its outcome";
}

TEST_F(NoLocalTest, RefusalsChangeNothing) {
  // The account and the Drive target are both paused, and paused targets do not count as a backup,
  // so turning the mode on is refused even without deleting.
  RepoEntry paused_only = held_repo();
  paused_only.targets[0].paused = true;
  DriveTarget drive;
  drive.id = "drive-1";
  drive.paused = true;
  paused_only.drive = {drive};
  begin(paused_only);
  EXPECT_EQ(call("set_no_local", {{"id", "octo/gone"}, {"on", true}, {"deleteLocal", false}}).error(),
            "Unbekanntes Repository.");
  EXPECT_EQ(no_local(true, false).error(),
            "Erst eine Sicherung auf einem Konto oder auf Google Drive einrichten – sonst gäbe es den Stand "
            "nirgends.");
  // Holding the claim makes the repository busy, and then even switching the mode off is refused.
  // Setting RepoIdle below lets the claim go by hand.
  ASSERT_TRUE(state->claim_repo(kId));
  set_ui_english(true);
  EXPECT_EQ(no_local(false, false).error(), "The repository is busy right now – please wait a moment.");
  set_ui_english(false);
  state->set_repo_activity(kId, RepoIdle{});

  // One unpaused Drive target is a backup too, yet a head it does not hold keeps everything here.
  RepoEntry unheld = held_repo();
  // The target stays active, but its recorded head of forty f's differs from kHead, so deletion
  // must be refused before any file is touched.
  unheld.targets[0].last_refs["refs/heads/main"] = std::string(40, 'f');
  begin(unheld);
  put(folder() / "tool_main_2026-01-01_120000_abc1234.zip", "zip");
  make_copies();
  // Taken after the setup, so an equal count later proves that neither refusal saved the state.
  const std::uint64_t writes = state->state_file().files_written();
  EXPECT_EQ(no_local(true, true).error(),
            "Noch hält nicht jede aktive Sicherung den aktuellen Stand – erst sichern, dann von diesem PC "
            "löschen.");
  set_ui_english(true);
  EXPECT_EQ(no_local(true, true).error(),
            "Not every active backup holds the current state yet – back up first, then delete from this PC.");
  set_ui_english(false);
  EXPECT_EQ(state->state_file().files_written(), writes);
  EXPECT_EQ(repo(), unheld);
  EXPECT_TRUE(fs::exists(folder() / "tool_main_2026-01-01_120000_abc1234.zip"));
  EXPECT_TRUE(fs::exists(copy()));
  EXPECT_TRUE(std::holds_alternative<RepoIdle>(state->repo_activity(kId))) << "the claim is let go";
}

TEST_F(NoLocalTest, DeletesExactlyWhatLiesOnThisPcInsideItsFolders) {
  RepoEntry held = held_repo();
  // Two records name real folders. An empty name would resolve to Releases itself and ".." to the
  // repository's folder, so neither may lead to a deletion.
  for (const auto& [tag, folder_name] : std::vector<std::pair<std::string, std::string>>{
           {"v1", "v1"}, {"v2", "v2"}, {"v3", ""}, {"v4", ".."}}) {
    SavedRel saved;
    saved.name = tag;
    saved.folder = folder_name;
    held.rel.saved[tag] = saved;
  }
  begin(held);
  put(folder() / "tool_main_2026-01-01_120000_abc1234.zip", std::string(10, 'a'));
  put(folder() / "tool_main_2026-01-02_120000_abc1234.zip", std::string(20, 'b'));
  put(folder() / "tool_dev_2026-01-01_120000_abc1234.zip", std::string(5, 'c'));
  put(folder() / "Releases" / "v1" / "a.bin", std::string(100, 'd'));
  put(folder() / "Releases" / "v2" / "b.bin", std::string(200, 'e'));
  put(folder() / "Repository.url", "[InternetShortcut]\r\nURL=x\r\n");
  put(folder() / "notes.txt", "mine");
  const RefMap refs = make_copies();
  // Measured before the command, while the folders still exist. The 30 is the two main zips, 10 +
  // 20 bytes; with v1, v2, the copy and the wiki copy that makes the 6 items in the message. The
  // dev zip belongs to another branch and is not counted.
  const std::uint64_t bytes = 30 + folder_size(folder() / "Releases" / "v1") +
                              folder_size(folder() / "Releases" / "v2") + folder_size(copy()) +
                              folder_size(wiki());

  const std::string message =
      fmt::format("Von diesem PC gelöscht: 6 Datei(en)/Ordner, {}.", format_size(bytes));
  EXPECT_EQ(answer("set_no_local", {{"id", kId}, {"on", true}, {"deleteLocal", true}}), json(message));
  std::set<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(backup()))
    left.insert(fs::relative(e.path(), backup()).string());
  // Releases is gone because it was emptied. The shortcut stays, since the dev zip and notes.txt
  // still keep its folder in use.
  EXPECT_EQ(left,
            (std::set<std::string>{"octo", "octo/tool", "octo/tool/tool_dev_2026-01-01_120000_abc1234.zip",
                                   "octo/tool/Repository.url", "octo/tool/notes.txt"}));
  EXPECT_FALSE(fs::exists(copy()));
  EXPECT_FALSE(fs::exists(wiki()));

  const RepoEntry after = repo();
  EXPECT_TRUE(after.no_local);
  EXPECT_FALSE(after.local_copy);
  EXPECT_FALSE(after.rel.backup);
  // The records with the empty and the ".." folder are dropped as well, although nothing was
  // deleted for them.
  EXPECT_TRUE(after.rel.saved.empty());
  EXPECT_EQ(after.mirror.source_refs, refs) << "without the rescued state";
  EXPECT_EQ(after.mirror.local_size, std::nullopt);
  const auto entries = state->log().entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].level, "info");
  EXPECT_EQ(entries[0].message, message);
  EXPECT_EQ(entries[0].repo, "octo/tool");
  EXPECT_TRUE(sink.named("repo-updated").back().json()["noLocal"]);
  // Reads the file on disk, so the change is known to be saved and not just held in memory.
  EXPECT_TRUE(json::parse(test::read_file(state->paths().config_file))["repos"][0]["noLocal"]);

  // Already in the mode: nothing happens.
  const std::uint64_t writes = state->state_file().files_written();
  // An empty string is the answer when nothing was deleted; the unchanged write count shows that
  // the repeated call does not save either.
  EXPECT_EQ(answer("set_no_local", {{"id", kId}, {"on", true}, {"deleteLocal", true}}), json(""));
  EXPECT_EQ(state->state_file().files_written(), writes);
}

TEST_F(NoLocalTest, AShortcutAloneGoesWithItsFoldersAndTheMessageFollowsTheLanguage) {
  begin();
  // With nothing else beside it, the shortcut is removed but not counted, hence 0 files. The
  // emptied folders go too, up to octo, while the backup root itself remains.
  put(folder() / "Repository.url", "[InternetShortcut]\r\nURL=x\r\n");
  set_ui_english(true);
  EXPECT_EQ(answer("set_no_local", {{"id", kId}, {"on", true}, {"deleteLocal", true}}),
            json("Deleted from this PC: 0 file(s)/folder(s), 0 B."));
  EXPECT_FALSE(fs::exists(backup() / "octo"));
  EXPECT_TRUE(fs::exists(backup()));
  EXPECT_EQ(state->log().entries()[0].message, "Deleted from this PC: 0 file(s)/folder(s), 0 B.");
}

TEST_F(NoLocalTest, LinksInPlaceOfACopyOrAReleaseFolderAreNotFollowed) {
  RepoEntry held = held_repo();
  SavedRel saved;
  saved.folder = "v1";
  held.rel.saved["v1"] = saved;
  begin(held);
  // The HEAD file gives the link's target the look of a bare repository, so the copy is not
  // skipped merely for lacking one.
  put(dir / "outside" / "copy" / "HEAD", "ref: refs/heads/main\n");
  put(dir / "outside" / "release" / "a.bin", "mine");
  // The parent folder has to exist before a link can be created in it; the same goes for Releases
  // below.
  fs::create_directories(copy().parent_path());
  fs::create_symlink(dir / "outside" / "copy", copy());
  fs::create_directories(folder() / "Releases");
  fs::create_symlink(dir / "outside" / "release", folder() / "Releases" / "v1");
  EXPECT_EQ(answer("set_no_local", {{"id", kId}, {"on", true}, {"deleteLocal", true}}),
            json("Von diesem PC gelöscht: 0 Datei(en)/Ordner, 0 B."));
  // The test checks what lies behind the links and the zero count, not whether the links
  // themselves are still there.
  EXPECT_TRUE(fs::exists(dir / "outside" / "copy" / "HEAD"));
  EXPECT_TRUE(fs::exists(dir / "outside" / "release" / "a.bin"));
}

TEST_F(NoLocalTest, WithoutDeletingNothingGoesAndSwitchingOffKeepsTheLocalSwitchesOff) {
  begin();
  put(folder() / "tool_main_2026-01-01_120000_abc1234.zip", "zip");
  const RefMap refs = make_copies();
  // The mode turns both local switches off and records the copy's refs even when no file is
  // deleted.
  EXPECT_EQ(answer("set_no_local", {{"id", kId}, {"on", true}, {"deleteLocal", false}}), json(""));
  EXPECT_TRUE(fs::exists(folder() / "tool_main_2026-01-01_120000_abc1234.zip"));
  EXPECT_TRUE(fs::exists(copy()));
  RepoEntry after = repo();
  EXPECT_TRUE(after.no_local);
  EXPECT_FALSE(after.local_copy);
  EXPECT_FALSE(after.rel.backup);
  EXPECT_EQ(after.mirror.source_refs, refs);

  // deleteLocal is true here on purpose: when switching off it has no effect, and the copy must
  // still exist afterwards. The recorded source_refs are cleared, but the two local switches do
  // not come back by themselves.
  EXPECT_EQ(answer("set_no_local", {{"id", kId}, {"on", false}, {"deleteLocal", true}}), json(""));
  after = repo();
  EXPECT_FALSE(after.no_local);
  EXPECT_TRUE(after.mirror.source_refs.empty());
  EXPECT_FALSE(after.local_copy);
  EXPECT_FALSE(after.rel.backup);
  EXPECT_TRUE(fs::exists(copy()));
  const std::uint64_t writes = state->state_file().files_written();
  EXPECT_EQ(answer("set_no_local", {{"id", kId}, {"on", false}, {"deleteLocal", false}}), json(""));
  EXPECT_EQ(state->state_file().files_written(), writes) << "not in the mode: nothing saved";
}

}  // namespace
}  // namespace kestrin
