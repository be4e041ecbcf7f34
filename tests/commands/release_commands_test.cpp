/*
 * Lists a repository's releases and downloads single release files, with HTTP answered by a fake
 * server and the folder choice by a recording desktop. The fixture builds an engine with one
 * repository and registers the replies; a test queues a dialog answer, runs the operation and then
 * looks at the result and the files on disk. The answer has to be queued before the call that
 * opens the dialog, since without one the dialog counts as cancelled. The last test sends both
 * operations through the command table and a task runner instead of calling them directly.
 */
#include "commands/release_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "commands/command_table.hpp"
#include "commands/location_dialog.hpp"
#include "engine/engine_state.hpp"
#include "engine/task_runner.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_server.hpp"
#include "support/patience.hpp"
#include "support/recording_desktop.hpp"
#include "support/recording_sink.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kestrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeReply;

const std::string kId = "octo/tool";
const std::string kAll = "/repos/octo/tool/releases?per_page=100&page=1";

class ReleaseCommandsTest : public test::SandboxTest {
 protected:
  ReleaseCommandsTest() {
    // The Downloads folder is looked up below the home directory, so HOME points into the
    // temporary folder and the start folder expected by the dialog checks becomes predictable.
    env.set("HOME", dir.path().string()).unset("USERPROFILE");
    AppConfig config;
    RepoEntry repo;
    repo.id = kId;
    repo.owner = "octo";
    repo.name = "tool";
    // An entry under the tag is enough for the listing to report v1 as saved.
    repo.rel.saved["v1"] = SavedRel{};
    config.repos.push_back(repo);
    AppPaths paths;
    paths.data_folder = dir / "data";
    paths.config_file = dir / "data" / "config.json";
    paths.log_file = dir / "data" / "activity.log";
    fs::create_directories(paths.data_folder);
    state = std::make_unique<EngineState>(paths, config, EngineServices{sink, desktop, store, clock},
                                          HttpClient::create().value());
    fs::create_directories(downloads);
    // The three releases go from complete to bare. v1-beta says it is no prerelease but is still
    // listed as "pre", so the tag counts too; README has no size and v1 only a tag, which gives
    // the null and empty values in the listing.
    server.on("GET", kAll, FakeReply::json(R"([
      {"tag_name": "v2", "name": "Two", "body": "b", "published_at": "2024-02-01T00:00:00Z",
       "assets": [{"id": 5, "name": "app.zip", "size": 3, "url": "https://api.github.com/repos/octo/tool/releases/assets/5"},
                  {"id": 6, "name": "README", "url": "https://api.github.com/repos/octo/tool/releases/assets/6"}]},
      {"tag_name": "v1-beta", "prerelease": false},
      {"tag_name": "v1"}])"));
    FakeReply file = FakeReply::text("new");
    file.content_type = "application/octet-stream";
    server.on("GET", "/repos/octo/tool/releases/assets/5", file);
    server.on("GET", "/repos/octo/tool/releases/assets/6", file);
  }

  // Directory iteration has no fixed order, hence the sorting. It goes by character code: capitals
  // come before small letters and a space before a dot, so "app (2).zip" precedes "app.part".
  std::vector<std::string> entries(const fs::path& folder) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  test::ScopedEnv env;
  test::FakeServer server;
  test::FakeNetwork net{server};
  test::FakeClock clock;
  test::RecordingSink sink;
  test::RecordingDesktop desktop;
  MemorySecretStore store;
  // Declared after the sink, desktop, store and clock it works with, so it is destroyed before
  // them.
  std::unique_ptr<EngineState> state;
  fs::path downloads = dir / "Downloads";
  fs::path chosen = dir / "chosen";
};

TEST_F(ReleaseCommandsTest, ListReleasesShape) {
  auto listed = list_releases(*state, kId);
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(
      *listed,
      R"([{"tag":"v2","name":"Two","body":"b","kind":"stable","assets":[{"name":"app.zip","size":3},)"
      R"({"name":"README","size":null}],"published":"2024-02-01T00:00:00Z","saved":false},)"
      R"({"tag":"v1-beta","name":"","body":"","kind":"pre","assets":[],"published":null,"saved":false},)"
      R"({"tag":"v1","name":"","body":"","kind":"stable","assets":[],"published":null,"saved":true}])");

  // Registering the same target again replaces the earlier reply, which lets one test go from a
  // full list to an empty one and then to a server error.
  server.on("GET", kAll, FakeReply::json("[]"));
  EXPECT_EQ(list_releases(*state, kId).value(), "[]");
  EXPECT_EQ(list_releases(*state, "octo/none").error(), "Repository unbekannt");
  server.on("GET", kAll, FakeReply::json(R"({"message": "x"})", 500));
  EXPECT_FALSE(list_releases(*state, kId).ok());
}

TEST_F(ReleaseCommandsTest, DownloadNeverTouchesFilesAlreadyInTheFolder) {
  fs::create_directories(chosen);
  auto put = [&](const std::string& name, const std::string& content) {
    std::FILE* f = std::fopen((chosen / name).c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  };
  put("app.zip", "mine");
  // A user's file may carry the very name a partial download would be likely to take. It has to
  // keep its content, and no other part file may remain beside it.
  put("app.part", "my own part file");
  desktop.queue_dialog_answer(std::optional<fs::path>(chosen));
  auto stored = download_release_asset(*state, desktop, kId, "v2", "app.zip");
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(*stored, chosen / "app (2).zip");
  EXPECT_EQ(entries(chosen), (std::vector<std::string>{"app (2).zip", "app.part", "app.zip"}));
  EXPECT_EQ(test::read_file(chosen / "app.zip"), "mine");
  EXPECT_EQ(test::read_file(chosen / "app.part"), "my own part file");
  EXPECT_EQ(test::read_file(chosen / "app (2).zip"), "new");
  EXPECT_EQ(state->log().entries().at(0).message,
            "Release-Datei geladen: " + (chosen / "app (2).zip").string());

  auto dialogs = desktop.dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].kind, "pick_folder");
  EXPECT_EQ(dialogs[0].dialog.title, "Wohin soll die Datei?");
  EXPECT_EQ(dialogs[0].dialog.start_folder, downloads);

  // The next one takes the next number; a name without extension counts the same way.
  desktop.queue_dialog_answer(std::optional<fs::path>(chosen));
  // app.zip and "app (2).zip" are both taken by now, so counting goes on to 3.
  EXPECT_EQ(download_release_asset(*state, desktop, kId, "v2", "app.zip").value(), chosen / "app (3).zip");
  put("README", "mine");
  desktop.queue_dialog_answer(std::optional<fs::path>(chosen));
  EXPECT_EQ(download_release_asset(*state, desktop, kId, "v2", "README").value(), chosen / "README (2)");
  EXPECT_EQ(entries(chosen), (std::vector<std::string>{"README", "README (2)", "app (2).zip", "app (3).zip",
                                                       "app.part", "app.zip"}));
}

TEST_F(ReleaseCommandsTest, CancelledMissingOrFailedDownloads) {
  // Cancelled: nothing is asked of the forge.
  EXPECT_EQ(download_release_asset(*state, desktop, kId, "v2", "app.zip").value(), std::nullopt);
  // A dialog that fails is treated like a cancelled one: the result is a success without a path,
  // not an error.
  desktop.queue_dialog_answer(fail(std::string("not a local path")));
  EXPECT_EQ(download_release_asset(*state, desktop, kId, "v2", "app.zip").value(), std::nullopt);
  EXPECT_TRUE(server.requests().empty());

  // The folder must exist even though nothing is stored in it, because listing a missing directory
  // at the end would throw.
  fs::create_directories(chosen);
  // Tag and file name are both matched with their letter case: "V2" does not find v2, nor
  // "App.zip" app.zip.
  for (auto [tag, name] : {std::pair{"V2", "app.zip"}, std::pair{"v2", "App.zip"}}) {
    desktop.queue_dialog_answer(std::optional<fs::path>(chosen));
    EXPECT_EQ(download_release_asset(*state, desktop, kId, tag, name).error(), "Datei nicht gefunden");
  }
  desktop.queue_dialog_answer(std::optional<fs::path>(chosen));
  EXPECT_EQ(download_release_asset(*state, desktop, "octo/none", "v2", "app.zip").error(),
            "Repository unbekannt");

  server.on("GET", "/repos/octo/tool/releases/assets/5", FakeReply::json(R"({"message": "gone"})", 404));
  desktop.queue_dialog_answer(std::optional<fs::path>(chosen));
  EXPECT_EQ(download_release_asset(*state, desktop, kId, "v2", "app.zip").error(),
            "Datei app.zip nicht ladbar (HTTP 404)");
  // The failed request leaves neither an empty target nor a partial file behind.
  EXPECT_TRUE(entries(chosen).empty());
}

TEST_F(ReleaseCommandsTest, LocationDialogStartsOnlyInAFolderThatExists) {
  // A start folder that does not exist is left out and the dialog opens all the same. With no
  // answer queued the result is empty.
  EXPECT_EQ(ask_location_dialog(desktop, "Titel", dir / "missing"), std::nullopt);
  desktop.queue_dialog_answer(std::optional<fs::path>(chosen));
  // The chosen folder has not been created in this test; the answer is passed on without a check
  // that it exists.
  EXPECT_EQ(ask_location_dialog(desktop, "Titel", downloads), chosen);
  auto dialogs = desktop.dialogs();
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[0].dialog.start_folder, std::nullopt);
  EXPECT_EQ(dialogs[1].dialog.start_folder, downloads);
  EXPECT_EQ(dialogs[1].dialog.title, "Titel");
  EXPECT_TRUE(dialogs[1].dialog.filters.empty());
}

TEST_F(ReleaseCommandsTest, BothRunAsTaskCommandsThroughTheTable) {
  TaskRunner runner;
  const Dispatcher d(make_command_table({.get_snapshot = [](CommandContext&) { return null_answer(); }}),
                     CommandServices{state.get(), &desktop, &sink, &runner});
  // Runs one command to its end. The responder may be called on a runner thread, hence the mutex,
  // and it refers to locals of this lambda, so the wait must be over before they go out of scope.
  // Exactly one answer is expected per command.
  auto call = [&](std::string_view command, const std::string& args) {
    std::mutex mu;
    std::vector<CommandResult> results;
    d.dispatch(command, nlohmann::json::parse(args), Responder([&](CommandResult r) {
                 std::lock_guard lock(mu);
                 results.push_back(std::move(r));
               }));
    EXPECT_TRUE(runner.wait_idle(test::kPatience));
    std::lock_guard lock(mu);
    EXPECT_EQ(results.size(), 1u);
    return results.empty() ? CommandResult(fail(std::string("unanswered"))) : results[0];
  };
  EXPECT_TRUE(call("list_releases", R"({"id": "octo/tool"})").value().starts_with(R"([{"tag":"v2")"));
  // No dialog answer is queued, so this is the cancelled case, which reaches the caller as JSON
  // null and not as an error.
  EXPECT_EQ(call("download_release_asset", R"({"id": "octo/tool", "tag": "v2", "name": "app.zip"})").value(),
            "null");
  fs::create_directories(chosen);
  desktop.queue_dialog_answer(std::optional<fs::path>(chosen));
  EXPECT_EQ(call("download_release_asset", R"({"id": "octo/tool", "tag": "v2", "name": "app.zip"})").value(),
            nlohmann::json((chosen / "app.zip").string()).dump());
  // Without a name the arguments are refused, so no dialog answer is needed.
  EXPECT_FALSE(call("download_release_asset", R"({"id": "octo/tool", "tag": "v2"})").ok());
}

}  // namespace
}  // namespace kestrin
