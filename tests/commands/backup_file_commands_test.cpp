/*
 * Checks the commands that remove a repository, delete, reveal or open its backups, and scan the
 * backup folder for repositories to adopt. Tests put files on disk first, then start an engine
 * with a matching configuration and send commands by name. They compare the answer with what is
 * left on disk, in the settings, in the log and in the recorded events. The scan tests also
 * replace the global starter of list jobs, so that they can see which jobs an adoption asks for
 * without running them.
 */
#include "commands/backup_file_commands.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "command_test_support.hpp"
#include "engine/list_job.hpp"
#include "support/fake_server.hpp"

namespace kestrin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The names consist of repository, branch, date, time and a short hash. The first three carry
// main, the branch octo/app follows, and the fourth carries master, so deleting the entry's
// backups takes the first three and leaves the fourth.
constexpr const char* kMain1 = "app_main_2024-05-01_093000_abc1234.zip";
constexpr const char* kMain2 = "app_main_2024-05-02_093000_abc1235.zip";
constexpr const char* kMain3 = "app_main_2024-05-03_093000_abc1236.zip";
constexpr const char* kOldBranch = "app_master_2023-01-01_120000_def5678.zip";

class BackupFileCommandsTest : public test::CommandFixture {
 protected:
  // octo/app follows main; octo/other has no folder yet.
  void start_with(std::function<void(AppConfig&)> adjust = {}) {
    AppConfig config;
    config.settings.backup_dir = backup();
    config.repos = {test::make_repo("octo", "app"), test::make_repo("octo", "other")};
    // This runs after the defaults are set, so a test can replace the folder or the repositories
    // as well as add to them.
    if (adjust) adjust(config);
    start(std::move(config));
    // Events from starting the engine are dropped, so the counts in the tests cover only the
    // commands they send.
    sink.clear();
  }

  fs::path folder() const { return backup() / "octo" / "app"; }
  void put(const std::string& name) const { put_file("octo/app/" + name, 3); }
  bool has(const std::string& name) const { return fs::exists(folder() / name); }
  std::string last_log() const {
    // An empty log gives an empty text, which fails the comparison in the test instead of reading
    // a missing entry.
    auto entries = state->log().entries();
    return entries.empty() ? "" : entries.front().message;
  }
  // A failed call gives null JSON as well, the same value as success; the difference shows because
  // answer records a test failure for it.
  json remove(const std::string& id, bool delete_files) {
    return answer("remove_repo", {{"id", id}, {"deleteFiles", delete_files}});
  }
};

TEST_F(BackupFileCommandsTest, RemoveRepoIgnoresTheKeyOnlyWhileAdoptableBackupsRemain) {
  struct Case {
    std::string label;
    std::vector<std::string> files;  // below the repository folder before the call
    bool delete_files;
    bool ignored;                   // the key ends in adoptIgnored
    std::vector<std::string> left;  // of `files`, what is still there
    std::string log;
    bool folder_left;
  };
  // The key is ignored exactly when a backup archive is still in the folder. A left master archive
  // counts, although it belongs to another branch, while a left Repository.url does not, although
  // it keeps the folder itself from being removed. With three main archives and one master
  // archive, the log therefore says 3 and the key is still ignored.
  const std::vector<Case> cases = {
      {"files kept",
       {kMain1, "Repository.url"},
       false,
       true,
       {kMain1, "Repository.url"},
       "Aus der Liste entfernt – Sicherungen bleiben erhalten",
       true},
      {"kept, no folder",
       {},
       false,
       false,
       {},
       "Aus der Liste entfernt – Sicherungen bleiben erhalten",
       false},
      {"deleted, other branch left",
       {kMain1, kMain2, kMain3, kOldBranch, "Repository.url"},
       true,
       true,
       {kOldBranch, "Repository.url"},
       "Entfernt (3 Sicherungen gelöscht)",
       true},
      {"deleted, shortcut left",
       {kMain1, "Repository.url"},
       true,
       false,
       {"Repository.url"},
       "Entfernt (1 Sicherungen gelöscht)",
       true},
      {"deleted, nothing left",
       {kMain1, kMain2},
       true,
       false,
       {},
       "Entfernt (2 Sicherungen gelöscht)",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case begins with an empty backup folder and a new engine, since the configuration and
    // files of the previous case would change the result.
    fs::remove_all(backup());
    fs::create_directories(backup());
    for (const auto& f : c.files) put(f);
    start_with();
    EXPECT_EQ(remove("octo/app#main", c.delete_files), json());

    const Settings s = settings();
    // The key consists of host, owner and name without the branch: the entry octo/app#main gives
    // github.com:octo/app.
    EXPECT_EQ(s.adopt_ignored,
              c.ignored ? std::vector<std::string>{"github.com:octo/app"} : std::vector<std::string>{});
    EXPECT_TRUE(s.github_import_ignored.empty());
    for (const auto& f : c.files) {
      const bool expected = std::find(c.left.begin(), c.left.end(), f) != c.left.end();
      EXPECT_EQ(has(f), expected) << f;
    }
    EXPECT_EQ(fs::exists(folder()), c.folder_left);
    // The emptied owner folder goes with it, the backup folder never.
    EXPECT_EQ(fs::exists(backup() / "octo"), c.folder_left);
    EXPECT_TRUE(fs::is_directory(backup()));
    EXPECT_FALSE(state->find_repo("octo/app#main"));
    EXPECT_EQ(last_log(), c.log);
    ASSERT_EQ(sink.count("repo-removed"), 1u);
    // The payload is the bare id as a JSON string; the entry is already gone, so there is no
    // object to send.
    EXPECT_EQ(sink.named("repo-removed")[0].json(), "octo/app#main");
    // Reading the file back shows that the removal was saved and not only made in memory: of the
    // two entries, octo/other remains.
    EXPECT_EQ(load_config(state->state_file().path(), clock).config.repos.size(), 1u);
  }
}

TEST_F(BackupFileCommandsTest, RemoveRepoRefusesBusyAndIgnoresUnknownIds) {
  put(kMain1);
  start_with();
  state->set_repo_activity("octo/app#main", RepoDownloading{});
  // Whatever the activity change reported is dropped here, so the empty sink at the end speaks for
  // both removal calls.
  sink.clear();
  CommandResult r = call("remove_repo", {{"id", "octo/app#main"}, {"deleteFiles", true}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Das Repository wird gerade bearbeitet – bitte kurz warten.");
  EXPECT_TRUE(state->find_repo("octo/app#main"));
  EXPECT_TRUE(has(kMain1));

  // An unknown id counts as success, so the number of written files is needed to show that the
  // call did not save the unchanged configuration again.
  const auto saves = state->state_file().files_written();
  EXPECT_EQ(remove("octo/gone", true), json());
  EXPECT_EQ(state->config.copy().repos.size(), 2u);
  EXPECT_EQ(state->state_file().files_written(), saves);
  EXPECT_TRUE(sink.events().empty());
}

TEST_F(BackupFileCommandsTest, RemoveRepoKeepsTheKeyUsableWhileAnotherEntryHasIt) {
  put(kMain1);
  start_with([](AppConfig& c) {
    // Both entries give the key github.com:octo/app because the branch is not part of it. Ignoring
    // it when main goes would also affect dev, which is still in the list.
    c.repos.push_back(test::make_repo("octo", "app", "dev"));
    c.settings.github_auto_import = true;
  });
  EXPECT_EQ(remove("octo/app#main", false), json());
  EXPECT_TRUE(settings().adopt_ignored.empty());
  // The import of the user's own repositories leaves the key alone in both modes, once.
  EXPECT_EQ(remove("octo/app#dev", true), json());
  // With dev gone no entry has the key any more, and as the automatic import is on, it must now be
  // told to leave the repository out.
  EXPECT_EQ(settings().github_import_ignored, std::vector<std::string>{"github.com:octo/app"});
}

TEST_F(BackupFileCommandsTest, RemoveRepoNeverRemovesTheBackupFolderItself) {
  // An owner path that gives no folder puts the repository folder directly into the backup folder.
  put_file(std::string("app/") + kMain1, 3);
  start_with([&](AppConfig& c) {
    c.repos = {test::make_repo(".", "app")};
    // The path takes a detour through program/.. and ends in a separator. Comparing its text with
    // the parent of the removed folder would find no match, so the backup folder has to be
    // recognised in spite of its spelling.
    c.settings.backup_dir = dir / "program" / ".." / "backup" / "";
  });
  EXPECT_EQ(remove("./app#main", true), json());
  EXPECT_FALSE(fs::exists(backup() / "app"));
  EXPECT_TRUE(fs::is_directory(backup()));
}

TEST_F(BackupFileCommandsTest, DeleteVersionDeletesOnlyAVersionOfTheRepositoryInItsFolder) {
  for (const char* f : {kMain1, "other_main_2024-05-01_093000_abc1234.zip",
                        ".app_main_2024-05-04_093000_abc1237.zip.part", "Repository.url"})
    put(f);
  // This file has a valid backup name and really exists next to the repository folder, so the
  // names with ../ below are refused for their form and not because nothing is there.
  put_file("octo/outside/app_main_2024-05-01_093000_abc1234.zip", 3);
  start_with();
  // Each name breaks the rule in its own way: empty, another repository's prefix, an unfinished
  // download, no archive, a path with either separator, different letter case, and two dots in a
  // row. The last one has its length given, 14 characters plus the null character plus 4, because
  // the constructor without a length would stop at the null character and give plain
  // Repository.url.
  const std::vector<std::string> refused = {
      "",
      "other_main_2024-05-01_093000_abc1234.zip",
      ".app_main_2024-05-04_093000_abc1237.zip.part",
      "Repository.url",
      "../outside/app_main_2024-05-01_093000_abc1234.zip",
      "..\\outside\\app_main_2024-05-01_093000_abc1234.zip",
      "app_main_2024-05-01_093000_ABC1234.ZIP",
      "app..main_2024-05-01_093000_abc1234.zip",
      std::string("Repository.url\0.zip", 19),
  };
  for (const std::string& name : refused) {
    CommandResult r = call("delete_version", {{"id", "octo/app#main"}, {"fileName", name}});
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), "Ungültiger Dateiname.") << name;
  }
  // These three exist under the very names that were refused, so they show that a refusal comes
  // before any deletion.
  for (const char* f : {"other_main_2024-05-01_093000_abc1234.zip",
                        ".app_main_2024-05-04_093000_abc1237.zip.part", "Repository.url"})
    EXPECT_TRUE(has(f)) << f;
  EXPECT_TRUE(fs::exists(backup() / "octo/outside/app_main_2024-05-01_093000_abc1234.zip"));
  EXPECT_TRUE(sink.events().empty());

  EXPECT_EQ(answer("delete_version", {{"id", "octo/app#main"}, {"fileName", kMain1}}), json());
  EXPECT_FALSE(has(kMain1));
  EXPECT_EQ(last_log(), std::string("Sicherung ") + kMain1 + " gelöscht");
  ASSERT_EQ(sink.count("repo-updated"), 1u);
  // Unlike repo-removed, this event carries the whole entry as an object, from which the id is
  // taken.
  EXPECT_EQ(sink.named("repo-updated")[0].json().at("id"), "octo/app#main");

  set_ui_english(true);
  // The name is still valid the second time, so the call passes the name check and fails at the
  // missing file.
  CommandResult again = call("delete_version", {{"id", "octo/app#main"}, {"fileName", kMain1}});
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().starts_with("Couldn’t delete: ")) << again.error();
  // The reason after the prefix is not fixed here, so the test only asks that there is one.
  EXPECT_GT(again.error().size(), std::string("Couldn’t delete: ").size());
  CommandResult unknown = call("delete_version", {{"id", "octo/gone"}, {"fileName", kMain2}});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "Unknown repository.");
}

TEST_F(BackupFileCommandsTest, DeleteVersionWithoutABackupFolder) {
  // The repository is known and the file name is valid, which leaves the unset folder as the
  // reason for the failure.
  start_with([](AppConfig& c) { c.settings.backup_dir.reset(); });
  CommandResult r = call("delete_version", {{"id", "octo/app#main"}, {"fileName", kMain1}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Kein Backup-Ordner festgelegt.");
}

TEST_F(BackupFileCommandsTest, RevealVersionShowsAnExistingFileOnly) {
  put(kMain1);
  start_with();
  struct Case {
    std::string id, name, error;
  };
  // The first three cases are refused before the disk matters: ../app/ followed by the first
  // archive's name even leads to a file that exists. Only the last case has a known repository and
  // a valid name, and so gets the other message about a file that is gone.
  const std::vector<Case> cases = {
      {"octo/app#main", "a\\b.zip", "Datei nicht gefunden."},
      {"octo/app#main", "../app/" + std::string(kMain1), "Datei nicht gefunden."},
      {"octo/gone", kMain1, "Datei nicht gefunden."},
      {"octo/app#main", kMain2, "Die Datei existiert nicht mehr."},
  };
  for (const Case& c : cases) {
    CommandResult r = call("reveal_version", {{"id", c.id}, {"fileName", c.name}});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  EXPECT_TRUE(desktop.calls_named("reveal").empty());

  EXPECT_EQ(answer("reveal_version", {{"id", "octo/app#main"}, {"fileName", kMain1}}), json());
  ASSERT_EQ(desktop.calls_named("reveal").size(), 1u);
  // Compared as paths and not as text, so a different spelling of the separators does not matter.
  EXPECT_EQ(fs::path(desktop.calls_named("reveal")[0].detail), folder() / kMain1);

  // The error text of the desktop reaches the caller unchanged.
  desktop.fail("reveal", "no file manager");
  CommandResult r = call("reveal_version", {{"id", "octo/app#main"}, {"fileName", kMain1}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no file manager");
}

TEST_F(BackupFileCommandsTest, OpenRepoFolderOpensAnExistingFolderOnly) {
  put(kMain1);
  start_with();
  CommandResult no_backup = call("open_repo_folder", {{"id", "octo/other#main"}});
  ASSERT_FALSE(no_backup.ok());
  EXPECT_EQ(no_backup.error(), "Für dieses Repository gibt es noch keine Sicherung.");
  // Asking for the folder must not create it as a side effect.
  EXPECT_FALSE(fs::exists(backup() / "octo" / "other"));
  CommandResult unknown = call("open_repo_folder", {{"id", "octo/gone"}});
  ASSERT_FALSE(unknown.ok());
  // An unknown id gets the message about the unset backup folder, even though one is set here.
  EXPECT_EQ(unknown.error(), "Kein Backup-Ordner festgelegt.");
  EXPECT_TRUE(desktop.calls_named("open").empty());

  EXPECT_EQ(answer("open_repo_folder", {{"id", "octo/app#main"}}), json());
  ASSERT_EQ(desktop.calls_named("open").size(), 1u);
  EXPECT_EQ(fs::path(desktop.calls_named("open")[0].detail), folder());

  set_ui_english(true);
  desktop.fail("open", "no file manager");
  CommandResult failed = call("open_repo_folder", {{"id", "octo/app#main"}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "no file manager");
  // The setting is cleared in the running engine, without a restart, so the command has to read it
  // at the time of the call.
  state->config.with([](AppConfig& c) { c.settings.backup_dir.reset(); });
  CommandResult unset = call("open_repo_folder", {{"id", "octo/app#main"}});
  ASSERT_FALSE(unset.ok());
  EXPECT_EQ(unset.error(), "No backup folder set.");
}

// A ref advertisement naming main as the one branch.
std::string advertisement() {
  auto pkt = [](std::string_view payload) {
    // Room for four hex digits and the terminating null. The ref line has 40 + 17 = 57 characters,
    // which gives 61 with the prefix, written as 003d.
    char len[5];
    std::snprintf(len, sizeof len, "%04zx", payload.size() + 4);
    return std::string(len) + std::string(payload);
  };
  return pkt("# service=git-upload-pack\n") + "0000" + pkt(std::string(40, 'a') + " refs/heads/main\n") +
         "0000";
}

class ScanBackupDirTest : public test::CommandFixture {
 protected:
  // The starter is replaced before a test starts its engine. The replacement keeps the ids of jobs
  // started for an adoption, drops those with another trigger and runs neither.
  ScanBackupDirTest() {
    saved_starter_ =
        set_list_job_starter([this](EngineState&, std::vector<std::string> ids, ListJobTrigger t) {
          // The starter may be called from a task's thread while the test reads the list.
          std::lock_guard lock(mu_);
          if (t == ListJobTrigger::adopt) adopt_jobs_.push_back(std::move(ids));
        });
  }
  ~ScanBackupDirTest() override {
    // The tasks have to end first, because they can still call the starter, which uses members of
    // this object. The base destructor waits too, but by then mu_ and adopt_jobs_ are gone. The
    // former starter comes back only once the engine is destroyed.
    tasks.wait_idle(std::chrono::seconds(5));
    state.reset();
    set_list_job_starter(std::move(saved_starter_));
  }

  std::vector<std::vector<std::string>> adopt_jobs() const {
    std::lock_guard lock(mu_);
    return adopt_jobs_;
  }

  test::FakeServer server;
  test::FakeNetwork network{server};
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> adopt_jobs_;
  ListJobStarter saved_starter_;
};

TEST_F(ScanBackupDirTest, AdoptsIgnoredBackupsTooAndStartsTheirFirstCheck) {
  server.on("GET", "/octo/tool.git/info/refs?service=git-upload-pack", test::FakeReply::text(advertisement()),
            "github.com");
  put_file("octo/tool/tool_main_2024-05-01_093000_abc1234.zip", 3);
  AppConfig config;
  config.settings.backup_dir = backup();
  // The key is what removing the repository while keeping its backups leaves behind. A scan asked
  // for by the user overrides it and takes it out of the list.
  config.settings.adopt_ignored = {"github.com:octo/tool"};
  start(std::move(config));

  EXPECT_EQ(answer("scan_backup_dir"),
            json::parse(R"({"added":["octo/tool"],"duplicates":[],"failed":[],"owners":[]})"));
  ASSERT_EQ(state->config.copy().repos.size(), 1u);
  EXPECT_EQ(state->config.copy().repos[0].name, "tool");
  EXPECT_TRUE(settings().adopt_ignored.empty());
  // One job with one id: the adopted repository gets its first check, and no second job is started
  // for it.
  EXPECT_EQ(adopt_jobs(), std::vector<std::vector<std::string>>{{state->config.copy().repos[0].id}});

  // Nothing new the second time: four empty lists.
  EXPECT_EQ(answer("scan_backup_dir"),
            json::parse(R"({"added":[],"duplicates":[],"failed":[],"owners":[]})"));
}

TEST_F(ScanBackupDirTest, NeedsABackupFolder) {
  start({});
  CommandResult r = call("scan_backup_dir");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Kein Backup-Ordner festgelegt.");
  EXPECT_TRUE(adopt_jobs().empty());
}

}  // namespace
}  // namespace kestrin
