/*
 * Drives the commands that set and open the backup, mirror and data folders, partly by calling
 * apply_backup_dir directly and partly by command name as the user interface would. The tests
 * start the engine first, then queue or skip a dialog answer, run the command and read the outcome
 * from the settings, the config file, the log, the event sink and the disk. The first run is
 * replaced by a counter in the direct calls. Work that a command hands to the tasks is waited for
 * before its effects are counted.
 */
#include "commands/folder_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "command_test_support.hpp"
#include "support/scoped_env.hpp"

namespace kestrin {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class FolderCommandsTest : public test::CommandFixture {
 protected:
  // Goes past the dialog and the command table, so a refusal comes back as a plain Result. The
  // callback counts instead of running a backup and holds on to the fixture.
  Result<UiSnapshot> apply(const fs::path& folder) {
    return apply_backup_dir(*state, folder, [this](EngineState&) { ++first_runs; });
  }

  std::vector<std::string> log_messages() const {
    std::vector<std::string> out;
    for (const auto& e : state->log().entries()) out.push_back(e.message);
    return out;
  }

  // Atomic so that a callback run from a task can count while the test's own thread reads or
  // resets it.
  std::atomic<int> first_runs{0};
};

TEST_F(FolderCommandsTest, ApplyingAFolderCreatesTestsStoresLogsAndStartsTheFirstRun) {
  start();
  const fs::path folder = dir / "new" / "deeper" / "Backups";
  // A download a stopped program left behind two levels below the folder.
  const fs::path part = folder / "octo" / "tool" / ".tool_main_2026-01-01_120000_aaaaaaa.zip.part";
  // The path is spelled out again as text and must stay equal to `part`; if the two differed, the
  // later check that the file is gone would pass without testing anything.
  dir.write("new/deeper/Backups/octo/tool/.tool_main_2026-01-01_120000_aaaaaaa.zip.part", "half");
  auto applied = apply(folder);
  ASSERT_TRUE(applied.ok()) << applied.error();
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_FALSE(fs::exists(folder / ".kestrin-test"));
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(settings().backup_dir, folder);
  EXPECT_THAT(test::read_file(state->paths().config_file), HasSubstr(folder.string()));
  EXPECT_EQ(log_messages().front(), "Backup-Ordner: " + folder.string());
  EXPECT_EQ(sink.count("snapshot"), 1u);
  // The count is final only once the tasks are idle; read earlier, it could still be 0.
  ASSERT_TRUE(state->tasks().wait_idle(std::chrono::seconds(5)));
  EXPECT_EQ(first_runs.load(), 1);
}

TEST_F(FolderCommandsTest, RefusedFoldersChangeNothing) {
  dir.write("file", "x");
  // A directory that bears the name of the test file makes the write fail even for root, whom
  // permission bits would not stop.
  fs::create_directories(dir / "probe-taken" / ".kestrin-test");  // the test file cannot be written there
  struct Case {
    const char* name;
    fs::path folder;
    bool english;
    std::string starts;
  };
  // Each refusal comes once per language. The byte 0xFF never occurs in valid UTF-8, so the last
  // folder cannot be kept as text.
  const Case cases[] = {
      {"under a regular file", dir / "file" / "sub", false, "Ordner konnte nicht angelegt werden: "},
      {"under a regular file, English", dir / "file" / "sub", true, "Couldn’t create the folder: "},
      {"not writable", dir / "probe-taken", false, "In diesen Ordner kann nicht geschrieben werden."},
      {"not writable, English", dir / "probe-taken", true, "Kestrin can’t write to this folder."},
      {"not UTF-8", dir / "bad\xff", false,
       "Der Ordnerpfad enthält Zeichen, die Kestrin nicht speichern kann."},
      {"not UTF-8, English", dir / "bad\xff", true,
       "The folder path contains characters Kestrin can’t store."},
  };
  AppConfig c;
  // With a folder already set, a refusal that cleared or replaced the setting would show.
  c.settings.backup_dir = dir / "old";
  start(std::move(c));
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    set_ui_english(tc.english);
    auto applied = apply(tc.folder);
    ASSERT_FALSE(applied.ok());
    EXPECT_THAT(applied.error(), StartsWith(tc.starts));
    EXPECT_EQ(settings().backup_dir, dir / "old");
    // Neither the log nor the sink is cleared between the cases, so one entry or event from an
    // earlier case would fail here too.
    EXPECT_TRUE(log_messages().empty());
    EXPECT_EQ(sink.count("snapshot"), 0u);
  }
  EXPECT_FALSE(fs::exists(dir / "bad\xff"));
  EXPECT_EQ(first_runs.load(), 0);
  // The system's own text follows the colon.
  set_ui_english(false);
  // StartsWith would also accept a message that ends at the colon; only the greater length shows
  // that a reason was added.
  EXPECT_GT(apply(dir / "file" / "sub").error().size(),
            std::string("Ordner konnte nicht angelegt werden: ").size());
}

TEST_F(FolderCommandsTest, FirstRunStartsUnlessAFolderWasSetAndARunIsActive) {
  struct Case {
    bool was_set;
    bool run_active;
    int runs;
  };
  // The four combinations show that an active run holds the first run back only if a folder was
  // set before: {false, true} still expects 1, {true, true} expects 0.
  for (const Case tc :
       {Case{false, false, 1}, Case{false, true, 1}, Case{true, false, 1}, Case{true, true, 0}}) {
    SCOPED_TRACE(::testing::Message() << "set " << tc.was_set << " active " << tc.run_active);
    AppConfig c;
    if (tc.was_set) c.settings.backup_dir = dir / "before";
    // Starting again drops the folder the previous case applied; otherwise the second case would
    // no longer count as unset.
    start(std::move(c));
    // The counter belongs to the fixture and outlives a start, so it is set back by hand.
    first_runs = 0;
    state->run.with([&](RunState& r) { r.running = tc.run_active; });
    ASSERT_TRUE(apply(dir / "chosen").ok());
    ASSERT_TRUE(state->tasks().wait_idle(std::chrono::seconds(5)));
    EXPECT_EQ(first_runs.load(), tc.runs);
    EXPECT_EQ(settings().backup_dir, dir / "chosen");
  }
}

TEST_F(FolderCommandsTest, ChooseBackupDirAsksFromTheProgramFolderAndAppliesTheChoice) {
  start();
  // Closed dialog: null, nothing set.
  EXPECT_EQ(answer("choose_backup_dir"), nullptr);
  ASSERT_EQ(desktop.dialogs().size(), 1u);
  EXPECT_EQ(desktop.dialogs()[0].dialog.title, "Backup-Ordner wählen");
  EXPECT_EQ(desktop.dialogs()[0].dialog.start_folder, state->paths().program_folder);
  EXPECT_FALSE(settings().backup_dir);

  // An answer serves one dialog. With none queued the dialog counts as closed, as in the call
  // above.
  desktop.queue_dialog_answer(DialogAnswer(std::optional<fs::path>(dir / "picked")));
  auto snapshot = answer("choose_backup_dir");
  EXPECT_EQ(snapshot["settings"]["backupDir"], (dir / "picked").string());
  EXPECT_EQ(settings().backup_dir, dir / "picked");

  // Now the dialog starts in the chosen folder; the shell's text for a location that is no local path is
  // the failure.
  desktop.queue_dialog_answer(fail(std::string("kein lokaler Pfad")));
  EXPECT_EQ(call("choose_backup_dir").error(), "kein lokaler Pfad");
  EXPECT_EQ(desktop.dialogs().back().dialog.start_folder, dir / "picked");
  ASSERT_TRUE(state->tasks().wait_idle(std::chrono::seconds(5)));
}

TEST_F(FolderCommandsTest, TheFirstFolderDialogStartsWhereTheSuggestionLies) {
  test::ScopedEnv env;
  // HOME leads into the test's folder so that the profile case never touches the real one, and
  // USERPROFILE is removed so that it cannot decide the place instead.
  env.set("HOME", (dir / "home").string()).unset("USERPROFILE");
  fs::create_directories(dir / "home");
  // portable or not → where the dialog starts: the suggestion's parent
  for (const auto& [portable, where] : {std::pair{true, dir / "program"}, std::pair{false, dir / "home"}}) {
    SCOPED_TRACE(portable ? "portable" : "in the profile");
    AppPaths paths = test::sandbox_paths(dir.path());
    paths.portable = portable;
    start({}, paths);
    EXPECT_EQ(answer("choose_backup_dir"), nullptr);
    EXPECT_EQ(desktop.dialogs().back().dialog.start_folder, where);
    // Checked against the suggestion itself, so that the dialog and the suggested folder cannot
    // drift apart.
    EXPECT_EQ(suggested_backup_folder(paths).parent_path(), where);
    ASSERT_TRUE(state->tasks().wait_idle(std::chrono::seconds(5)));
  }
}

TEST_F(FolderCommandsTest, UseSuggestedBackupDir) {
  start();
  auto snapshot = answer("use_suggested_backup_dir");
  EXPECT_EQ(snapshot["settings"]["backupDir"], snapshot["paths"]["suggestedBackupDir"]);
  EXPECT_TRUE(fs::is_directory(dir / "program" / "Backups"));
  ASSERT_TRUE(state->tasks().wait_idle(std::chrono::seconds(5)));
}

TEST_F(FolderCommandsTest, OpeningFolders) {
  start();
  EXPECT_EQ(call("open_backup_dir").error(), "Kein Backup-Ordner festgelegt.");
  set_ui_english(true);
  EXPECT_EQ(call("open_backup_dir").error(), "No backup folder set.");

  // A backup folder deleted meanwhile is made again and opened.
  state->config.with([&](AppConfig& c) { c.settings.backup_dir = dir / "gone"; });
  EXPECT_EQ(answer("open_backup_dir"), nullptr);
  EXPECT_TRUE(fs::is_directory(dir / "gone"));

  // Without mirrorDir the copies go to "Kopien" in the data folder; a failing opener is dropped there but
  // is the failure of the other two.
  desktop.fail("open", "kein Dateimanager");
  EXPECT_EQ(answer("open_mirror_dir"), nullptr);
  EXPECT_TRUE(fs::is_directory(state->paths().data_folder / "Kopien"));
  EXPECT_EQ(call("open_data_dir").error(), "kein Dateimanager");
  EXPECT_EQ(call("open_backup_dir").error(), "kein Dateimanager");
  std::vector<std::string> opened;
  // Failed attempts are recorded as well, which gives four entries: one success and three
  // failures. The two calls without a backup folder never got as far as the opener.
  for (const auto& c : desktop.calls_named("open")) opened.push_back(c.detail);
  EXPECT_THAT(opened, ::testing::ElementsAre((dir / "gone").string(),
                                             (state->paths().data_folder / "Kopien").string(),
                                             state->paths().data_folder.string(), (dir / "gone").string()));
}

TEST_F(FolderCommandsTest, ChooseMirrorDirStoresTheChoiceWithoutAnEvent) {
  start();
  // "Kopien" does not exist yet, so the dialog opens where the system chooses.
  EXPECT_EQ(answer("choose_mirror_dir"), nullptr);
  EXPECT_EQ(desktop.dialogs().back().dialog.title, "Ordner für die vollständigen Kopien");
  EXPECT_EQ(desktop.dialogs().back().dialog.start_folder, std::nullopt);

  desktop.queue_dialog_answer(DialogAnswer(std::optional<fs::path>(dir / "copies")));
  sink.clear();
  auto snapshot = answer("choose_mirror_dir");
  EXPECT_EQ(snapshot["settings"]["mirrorDir"], (dir / "copies").string());
  EXPECT_EQ(settings().mirror_dir, dir / "copies");
  // Choosing a mirror folder only stores it. The backup folder, by contrast, is created when it is
  // applied.
  EXPECT_FALSE(fs::exists(dir / "copies"));
  // The caller gets the new snapshot as the answer, and no event repeats it.
  EXPECT_EQ(sink.count("snapshot"), 0u);
  EXPECT_THAT(test::read_file(state->paths().config_file), HasSubstr((dir / "copies").string()));

  desktop.queue_dialog_answer(DialogAnswer(std::optional<fs::path>(dir / "bad\xff")));
  EXPECT_THAT(call("choose_mirror_dir").error(), StartsWith("Der Ordnerpfad enthält Zeichen"));
  EXPECT_EQ(settings().mirror_dir, dir / "copies");
}

}  // namespace
}  // namespace kestrin
