/*
 * Exports and imports the repository list through the command table, with queued dialog answers
 * standing in for the user. Export is compared byte for byte with the expected file, and the
 * folder is searched for leftovers. Import is followed from the chosen file through the lookups on
 * the fake server to the config, the log, the events and the recorded download job. Repositories
 * have to be served and the dialog answer queued before the command is sent. The refusal tests
 * also check that nothing was changed on the way.
 */
#include "commands/list_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <nlohmann/json.hpp>

#include "commands/command_test_support.hpp"
#include "engine/add_test_support.hpp"
#include "support/patience.hpp"

namespace kestrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::make_repo;

// 2026-03-04 23:30:00.5 UTC is already the 5th in Berlin.
const Timestamp kExportTime = Timestamp{std::chrono::seconds{1'772'667'000}} + 500ms;

// A DialogAnswer is built either from an optional path, as here, or from fail() with the shell's
// text.
DialogAnswer chosen(const fs::path& path) { return std::optional<fs::path>(path); }

// Sorted because directory_iterator promises no order. Folders, FIFOs and dot files are listed
// too, so a forgotten temporary file shows up whatever its name.
std::vector<std::string> entries_of(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class ListCommandsTest : public test::CommandFixture {
 protected:
  // Members are destroyed before the base class, so the engine has to stop here, while the fake
  // server, the network and the job recorder still exist. Left to the base, running work could
  // reach objects that are gone.
  ~ListCommandsTest() override { stop_engine(); }

  // Set before any start, so that the export's timestamp and the suggested file name are the same
  // on each run.
  ListCommandsTest() { clock.set(kExportTime); }

  // The backup folder decides whether an import leads to downloads: without one, repositories are
  // added but no job starts.
  AppConfig config_with(std::vector<RepoEntry> repos, bool with_backup_dir = false) {
    AppConfig config;
    config.repos = std::move(repos);
    if (with_backup_dir) config.settings.backup_dir = backup();
    return config;
  }

  // Writes `content` as the chosen file and imports it.
  CommandResult import_file(const std::string& content, const std::string& name = "list.json") {
    // The answer has to be queued before the call, which takes it as soon as it opens the dialog.
    desktop.queue_dialog_answer(chosen(dir.write(name, content)));
    return call("import_list");
  }

  std::vector<std::string> log_messages() const {
    std::vector<std::string> out;
    for (const LogEntry& e : state->log().entries()) out.push_back(e.message);
    return out;
  }

  // Fits only tests that start without repositories, since it expects the list to be empty. The
  // absent config file shows that nothing was saved, because starting alone does not write one.
  void expect_untouched() {
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(state->config.copy().repos.empty());
    EXPECT_FALSE(fs::exists(state->paths().config_file));
    EXPECT_TRUE(state->log().entries().empty());
    EXPECT_TRUE(sink.events().empty());
  }

  // The network is built on the server and so has to be declared after it; it is then also
  // destroyed first.
  test::FakeServer server;
  test::FakeNetwork net{server};
  test::ListJobRecorder jobs;
};

TEST_F(ListCommandsTest, ExportWritesEveryRepositoryWithSortedKeys) {
  // Between them the four entries cover a missing branch, a paused and a watch-only repository, an
  // owner with a subgroup on another host, and a title taken from the AI details.
  RepoEntry plain = make_repo("octo", "tool", std::nullopt);
  plain.paused = true;
  RepoEntry branch = make_repo("octo", "app", "dev");
  branch.watch_only = true;
  RepoEntry gitlab = make_repo("grp/sub", "proj", "release/1");
  gitlab.host = "gitlab.com";
  RepoEntry titled = make_repo("octo", "lib", std::nullopt);
  titled.ai = AiInfo{.title = "Bibliothek"};
  start(config_with({plain, branch, gitlab, titled}));
  const fs::path path = dir / "out.json";
  desktop.queue_dialog_answer(chosen(path));

  EXPECT_EQ(answer("export_list"), json(path.string()));
  // Only the keys are sorted; the repositories keep the order of the config, tool before app. The
  // link depends on the host: a branch follows "/tree/" on github.com but "/-/tree/" on
  // gitlab.com, the slash in "release/1" stays as it is, and without a branch the link ends at the
  // name.
  EXPECT_EQ(test::read_file(path), R"({
  "exported": "2026-03-04T23:30:00.500Z",
  "kestrin": "liste",
  "repos": [
    {
      "branch": null,
      "host": "github.com",
      "name": "tool",
      "owner": "octo",
      "paused": true,
      "title": null,
      "url": "https://github.com/octo/tool",
      "watchOnly": false
    },
    {
      "branch": "dev",
      "host": "github.com",
      "name": "app",
      "owner": "octo",
      "paused": false,
      "title": null,
      "url": "https://github.com/octo/app/tree/dev",
      "watchOnly": true
    },
    {
      "branch": "release/1",
      "host": "gitlab.com",
      "name": "proj",
      "owner": "grp/sub",
      "paused": false,
      "title": null,
      "url": "https://gitlab.com/grp/sub/proj/-/tree/release/1",
      "watchOnly": false
    },
    {
      "branch": null,
      "host": "github.com",
      "name": "lib",
      "owner": "octo",
      "paused": false,
      "title": "Bibliothek",
      "url": "https://github.com/octo/lib",
      "watchOnly": false
    }
  ],
  "version": 1
})");
  EXPECT_EQ(log_messages(), std::vector<std::string>{"Liste exportiert: " + path.string()});

  const auto dialogs = desktop.dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].kind, "save_file");
  EXPECT_EQ(dialogs[0].dialog.title, "Liste exportieren");
  // The suggested name takes the Berlin date, the 5th, while "exported" inside the file stays in
  // UTC and says the 4th.
  EXPECT_EQ(dialogs[0].dialog.suggested_name, "kestrin-liste-2026-03-05.json");
  ASSERT_EQ(dialogs[0].dialog.filters.size(), 1u);
  EXPECT_EQ(dialogs[0].dialog.filters[0].name, "Kestrin");
  EXPECT_EQ(dialogs[0].dialog.filters[0].patterns, std::vector<std::string>{"*.json"});
  EXPECT_FALSE(dialogs[0].dialog.start_folder.has_value());
}

TEST_F(ListCommandsTest, ExportReplacesTheOldFileOrLinkWhole) {
  start(config_with({}));
  // Far longer than the new content, so that writing over it without cutting it off would leave
  // x's behind the closing brace.
  const fs::path path = dir.write("out.json", std::string(10'000, 'x'));
  desktop.queue_dialog_answer(chosen(path));
  ASSERT_TRUE(call("export_list").ok());
  EXPECT_EQ(test::read_file(path),
            "{\n  \"exported\": \"2026-03-04T23:30:00.500Z\",\n  \"kestrin\": \"liste\",\n  \"repos\": [],\n"
            "  \"version\": 1\n}");

  // A link at the path is replaced by the file; what it pointed to stays as it was.
  const fs::path elsewhere = dir.write("elsewhere.json", "mine");
  const fs::path link = dir / "link.json";
  fs::create_symlink(elsewhere, link);
  desktop.queue_dialog_answer(chosen(link));
  ASSERT_TRUE(call("export_list").ok());
  // symlink_status looks at the link itself; status would follow it and could not tell a link from
  // a file.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(link)));
  // Both exports have the same bytes because the test's clock stands still between them.
  EXPECT_EQ(test::read_file(link), test::read_file(path));
  EXPECT_EQ(test::read_file(elsewhere), "mine");
  EXPECT_EQ(entries_of(dir.path()),
            (std::vector<std::string>{"elsewhere.json", "link.json", "out.json", "program"}));
}

TEST_F(ListCommandsTest, ExportFailuresKeepWhatWasThereAndLeaveNoTemporaryFile) {
  start(config_with({make_repo("octo", "tool")}));
  const fs::path plain = dir.write("plain", "keep");
  fs::create_directories(dir / "folder");
  // A rename would simply put the file in the FIFO's place, so only a look at the kind of the
  // target can refuse it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const std::string not_regular = "Die Datei konnte nicht geschrieben werden: keine gewöhnliche Datei";
  struct Case {
    fs::path path;
    std::string error_start;
    std::string error_end;
  };
  // 300 bytes are more than the 255 that Linux file systems commonly allow for one name. An empty
  // error_end matches any message, since each string ends with the empty one.
  const Case cases[] = {
      {plain / "list.json", "Die Datei konnte nicht geschrieben werden: Not a directory", ""},
      // The temporary file is made and written; only the move to the over-long name fails.
      {dir / std::string(300, 'n'), "Die Datei konnte nicht geschrieben werden: ", ": File name too long"},
      {dir / "folder", not_regular, ""},
      {dir / "fifo", not_regular, ""},
  };
  for (const Case& c : cases) {
    desktop.queue_dialog_answer(chosen(c.path));
    CommandResult r = call("export_list");
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
    EXPECT_TRUE(r.error().ends_with(c.error_end)) << r.error();
  }
  EXPECT_EQ(test::read_file(plain), "keep");
  EXPECT_TRUE(fs::is_empty(dir / "folder"));
  // Looked at once after all the cases: a temporary file left by any of them would be an extra
  // name here.
  EXPECT_EQ(entries_of(dir.path()), (std::vector<std::string>{"fifo", "folder", "plain", "program"}));
  EXPECT_TRUE(state->log().entries().empty());

  set_ui_english(true);
  desktop.queue_dialog_answer(chosen(dir / "folder"));
  EXPECT_EQ(call("export_list").error(), "Couldn\u2019t write the file: not a regular file");
}

TEST_F(ListCommandsTest, ClosedOrLostDialogs) {
  start(config_with({make_repo("octo", "tool")}));
  // Closed: null, and no trace.
  EXPECT_EQ(call("export_list").value(), "null");
  EXPECT_EQ(call("import_list").value(), "null");
  // A choice that is no local path: the shell's text.
  desktop.queue_dialog_answer(fail(std::string("not a local file")));
  EXPECT_EQ(call("export_list").error(), "not a local file");
  EXPECT_TRUE(state->log().entries().empty());
  EXPECT_TRUE(sink.events().empty());

  // The shell drops the dialog without answering.
  for (const char* command : {"import_list", "export_list"}) {
    // Held back so that the command is still waiting when its dialog is dropped. The drop is
    // polled because the command may not have reached the dialog yet; it counts once exactly one
    // held answer was dropped.
    desktop.hold_answers(true);
    auto pending = send(command);
    ASSERT_TRUE(test::wait_for([&] { return desktop.drop_held() == 1; }, 5s)) << command;
    // get() would block for good on a future that is never fulfilled; this check turns such a hang
    // into a failure.
    ASSERT_EQ(pending.wait_for(test::kPatience), std::future_status::ready) << command;
    EXPECT_EQ(pending.get().error(), "channel closed") << command;
  }
  const auto dialogs = desktop.dialogs();
  // Two closed dialogs, one with the shell's text and two dropped ones make five. Index 1 is the
  // import that was closed.
  ASSERT_EQ(dialogs.size(), 5u);
  EXPECT_EQ(dialogs[1].kind, "open_file");
  EXPECT_EQ(dialogs[1].dialog.title, "Liste importieren");
  EXPECT_EQ(dialogs[1].dialog.filters[0].name, "Kestrin");
  // Import also offers *.txt, as a plain text with links is accepted too, while export only offers
  // *.json.
  EXPECT_EQ(dialogs[1].dialog.filters[0].patterns, (std::vector<std::string>{"*.json", "*.txt"}));
  EXPECT_TRUE(dialogs[1].dialog.suggested_name.empty());
}

TEST_F(ListCommandsTest, ImportTakesTheFlagsOfTheFirstEntryWithTheSameLink) {
  for (const char* path : {"octo/tool", "octo/app", "octo/lib"}) test::serve_repo(server, "github.com", path);
  // With a backup folder set the import also starts its download job, which the end of the test
  // looks at.
  start(config_with({}, true));
  // The second entry for octo/tool has both flags off and must lose to the first. "GitHub.com"
  // differs from the web link only in case and still counts as the same link.
  CommandResult r = import_file(R"({"kestrin": "liste", "version": 1, "repos": [
    {"url": "https://github.com/octo/tool", "paused": true, "watchOnly": true, "title": "ignored"},
    {"url": "https://github.com/octo/tool", "paused": false, "watchOnly": false},
    {"url": "github.com/octo/app", "paused": true},
    {"url": "https://GitHub.com/octo/lib", "watchOnly": true}
  ]})");
  ASSERT_TRUE(r.ok()) << r.error();
  // The lookups run side by side, so the order of adding is that of their answers.
  const std::vector<std::string> all = {"octo/app", "octo/lib", "octo/tool"};
  json result = json::parse(*r);
  auto added = result["added"].get<std::vector<std::string>>();
  std::sort(added.begin(), added.end());
  EXPECT_EQ(added, all);
  EXPECT_EQ(result["duplicates"], json::array());
  EXPECT_EQ(result["failed"], json::array());

  // The comparison lets the whole map be checked at once, so a missing or extra repository fails
  // as well as a wrong flag.
  struct Flags {
    bool paused, watch_only;
    bool operator==(const Flags&) const = default;
  };
  std::map<std::string, Flags> flags;
  for (const RepoEntry& repo : state->config.copy().repos) flags[repo.id] = {repo.paused, repo.watch_only};
  // The app's entry names it in another form than its web link, so it keeps the defaults.
  EXPECT_EQ(flags,
            (std::map<std::string, Flags>{
                {"octo/app", {false, false}}, {"octo/lib", {false, true}}, {"octo/tool", {true, true}}}));

  // Even the add step's own first view of a repository carries its flags.
  const auto updates = sink.named("repo-updated");
  ASSERT_EQ(updates.size(), 6u);  // the add step's three, then the import's three
  for (const auto& update : updates) {
    const json view = update.json();
    // Only octo/tool has both flags away from their defaults, so a view sent before the flags were
    // applied would show up here.
    if (view["id"] != "octo/tool") continue;
    EXPECT_EQ(view["paused"], true);
    EXPECT_EQ(view["watchOnly"], true);
  }
  for (const json& saved : json::parse(test::read_file(state->paths().config_file))["repos"])
    EXPECT_EQ(saved["watchOnly"], saved["id"] != "octo/app") << saved["id"];
  EXPECT_EQ(log_messages().front(), "3 Repositories aus einer Liste importiert");
  const auto calls = jobs.calls();
  // One job takes all the new repositories together; there is not one per repository.
  ASSERT_EQ(calls.size(), 1u);
  auto job_ids = calls[0].ids;
  std::sort(job_ids.begin(), job_ids.end());
  EXPECT_EQ(job_ids, all);
  EXPECT_EQ(calls[0].trigger, ListJobTrigger::import);
}

TEST_F(ListCommandsTest, AFileThatIsNoListIsPlainTextWithoutFlags) {
  test::serve_repo(server, "github.com", "octo/tool");
  // The first four each break the list form in one way: a key given twice, no "url", text after
  // the JSON, a flag that is no boolean. The last is a bare link. The link is found in each of
  // them, but "paused" must have no effect.
  const char* const texts[] = {
      R"({"repos": [{"url": "https://github.com/octo/tool", "url": "x", "paused": true}]})",
      R"({"repos": [{"link": "https://github.com/octo/tool", "paused": true}]})",
      R"({"repos": [{"url": "https://github.com/octo/tool", "paused": true}]} and more)",
      R"({"repos": [{"url": "https://github.com/octo/tool", "paused": "yes"}]})",
      "https://github.com/octo/tool\n",
  };
  for (const char* text : texts) {
    // Tasks of the previous round may still use the state that start() is about to replace, so
    // they have to finish first.
    tasks.wait_idle(test::kPatience);
    start(config_with({}));
    CommandResult r = import_file(text, "list.txt");
    ASSERT_TRUE(r.ok()) << text << ": " << r.error();
    EXPECT_EQ(json::parse(*r)["added"], json::array({"octo/tool"})) << text;
    const auto repos = state->config.copy().repos;
    ASSERT_EQ(repos.size(), 1u) << text;
    EXPECT_FALSE(repos[0].paused) << text;
    EXPECT_FALSE(repos[0].watch_only) << text;
    EXPECT_EQ(log_messages().front(), "1 Repository aus einer Liste importiert") << text;
    // No backup folder: added, but nothing downloads.
    EXPECT_TRUE(jobs.calls().empty());
  }
}

TEST_F(ListCommandsTest, AnEmptyFileOrListGivesTheAddStepsOwnRefusal) {
  for (const char* text : {"", R"({"repos": []})"}) {
    tasks.wait_idle(test::kPatience);
    start(config_with({}));
    CommandResult r = import_file(text);
    // The command itself succeeds; the refusal is an entry under "failed", with the empty text as
    // its input.
    ASSERT_TRUE(r.ok()) << r.error();
    const json result = json::parse(*r);
    ASSERT_EQ(result["failed"].size(), 1u) << text;
    EXPECT_EQ(result["failed"][0]["input"], "") << text;
    EXPECT_TRUE(result["failed"][0]["message"].get<std::string>().starts_with("Das sieht nicht nach"));
    expect_untouched();
  }
}

TEST_F(ListCommandsTest, AnImportOfKnownRepositoriesChangesNothing) {
  test::serve_repo(server, "github.com", "octo/tool");
  // The backup folder is set on purpose: without it, the absence of a job below would say nothing
  // about known repositories.
  start(config_with({make_repo("octo", "tool", std::nullopt)}, true));
  CommandResult r = import_file(R"({"repos": [{"url": "https://github.com/octo/tool", "paused": true}]})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(json::parse(*r)["duplicates"], json::array({"octo/tool"}));
  // The file asks for paused, but flags are applied only to repositories that the import itself
  // adds.
  EXPECT_FALSE(state->config.copy().repos[0].paused);
  EXPECT_FALSE(fs::exists(state->paths().config_file));
  EXPECT_TRUE(state->log().entries().empty());
  EXPECT_TRUE(sink.events().empty());
  EXPECT_TRUE(jobs.calls().empty());
}

TEST_F(ListCommandsTest, ImportRefusesBeforeAnyChange) {
  // Served so that an import which slipped past the checks would really add the repository and be
  // noticed at the end.
  test::serve_repo(server, "github.com", "octo/tool");
  const std::string link = "octo/tool";
  // Fills up with spaces to exactly `size` bytes. The size must not be below the length of the
  // link, or the unsigned subtraction wraps round to a huge count.
  auto padded = [&](std::size_t size) { return link + std::string(size - link.size(), ' '); };
  start(config_with({}));

  fs::create_directories(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const std::string too_large = "Die Datei ist zu groß für eine Liste.";
  const std::string not_regular = "Die Datei konnte nicht gelesen werden: keine gewöhnliche Datei";
  struct Case {
    fs::path path;
    std::string error;
  };
  // The first file holds a usable link, so only its size, one byte over the limit, can refuse it.
  // 0xE9 is a letter in Latin-1 but opens a three-byte sequence in UTF-8, which is cut off here.
  // ED A0 80 would stand for the surrogate U+D800, which UTF-8 does not allow.
  const Case cases[] = {
      {dir.write("over.txt", padded(kMaxListFileBytes + 1)), too_large},
      {dir.write("latin1.txt", link + " caf\xE9"),
       "Die Datei konnte nicht gelesen werden: kein gültiger UTF-8-Text"},
      {dir.write("surrogate.txt", link + " \xED\xA0\x80"),
       "Die Datei konnte nicht gelesen werden: kein gültiger UTF-8-Text"},
      // Refused at once: opening a FIFO without a writer does not wait for one.
      {dir / "fifo", not_regular},
      {dir / "folder", not_regular},
      {dir / "missing.json", "No such file or directory"},
  };
  for (const Case& c : cases) {
    desktop.queue_dialog_answer(chosen(c.path));
    EXPECT_EQ(call("import_list").error(), c.error) << c.path;
  }
  set_ui_english(true);
  desktop.queue_dialog_answer(chosen(dir / "latin1.txt"));
  EXPECT_EQ(call("import_list").error(), "Couldn\u2019t read the file: not valid UTF-8 text");
  desktop.queue_dialog_answer(chosen(dir / "over.txt"));
  EXPECT_EQ(call("import_list").error(), "The file is too large to be a list.");
  expect_untouched();
}

TEST_F(ListCommandsTest, AFileOfExactlyTheLimitIsRead) {
  test::serve_repo(server, "github.com", "octo/tool");
  start(config_with({}));
  const std::string link = "octo/tool";
  // Nine bytes of link and the rest spaces add up to the limit itself. Together with the refusal
  // of one byte more, this fixes the boundary as inclusive.
  CommandResult r = import_file(link + std::string(kMaxListFileBytes - link.size(), ' '), "big.txt");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(json::parse(*r)["added"], json::array({"octo/tool"}));
}

TEST(FileReadErrorText, WrapsAFailureAndPassesTheTextThrough) {
  // A text that was read comes back unchanged; a failure stays a failure and gets the sentence put
  // in front of the system's reason.
  EXPECT_EQ(file_read_error_text(std::string("text")).value(), "text");
  EXPECT_EQ(file_read_error_text(fail(std::string("Input/output error"))).error(),
            "Die Datei konnte nicht gelesen werden: Input/output error");
}

}  // namespace
}  // namespace kestrin
