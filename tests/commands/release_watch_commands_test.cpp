/*
 * Changes and runs the release watch of one repository by sending commands by name, with a fake
 * server in place of the forge. Each test calls start_with first, because the engine exists only
 * from then on. Storing settings can start a check in the background, so the tests wait for the
 * tasks to become idle before they judge requests or files. Results are read from the
 * configuration in memory, the saved file, the events to the page and the calls recorded by the
 * desktop.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/command_test_support.hpp"
#include "commands/release_commands.hpp"
#include "support/fake_server.hpp"
#include "support/patience.hpp"

namespace kestrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeReply;

const std::string kId = "octo/tool";
const std::string kCheck = "/repos/octo/tool/releases?per_page=30&page=1";

class ReleaseWatchCommandsTest : public test::CommandFixture {
 protected:
  // The server and network are members of this class and are destroyed before the base class. The
  // engine has to stop here, or a check still running could reach a server that is gone.
  ~ReleaseWatchCommandsTest() override { stop_engine(); }

  EngineState& start_with(bool backup_dir, RelWatch rel = {}) {
    // Without a branch the id is plain "octo/tool", which is what kId expects.
    RepoEntry repo = test::make_repo("octo", "tool", std::nullopt);
    repo.rel = std::move(rel);
    AppConfig config;
    config.repos = {repo};
    if (backup_dir) config.settings.backup_dir = backup();
    return start(std::move(config));
  }

  // Returns a copy, so a background check cannot change it while a test compares its fields. The
  // repository must be listed, as the lookup result is used unchecked.
  RelWatch rel() const { return state->find_repo(kId)->rel; }

  // Tells whether a check ran, by looking for its request for the first 30 releases.
  bool checked() const {
    for (const auto& r : server.requests())
      if (r.target == kCheck) return true;
    return false;
  }

  fs::path releases() const { return backup() / "octo" / "tool" / "Releases"; }

  test::FakeServer server;
  test::FakeNetwork net{server};
};

json watch(bool notify, bool backup, std::uint32_t keep, std::string kinds, std::string filter) {
  return {{"notify", notify}, {"backup", backup}, {"keep", keep}, {"kinds", kinds}, {"filter", filter}};
}

TEST_F(ReleaseWatchCommandsTest, SetReleaseWatchStoresTheChoicesWithinTheirLimits) {
  RelWatch before;
  before.error = "alt";
  start_with(true, before);
  server.on("GET", kCheck, FakeReply::json("[]"));
  struct Case {
    json settings;
    std::uint32_t keep;
    std::string kinds;
    std::string filter;
  };
  // The count is held between 1 and 100, so 0 becomes 1 and 500 becomes 100. "beta" is not a known
  // kind and turns into "stable". The filter loses the blanks at its ends but keeps the one after
  // the comma.
  const Case cases[] = {
      {watch(true, false, 0, "beta", "  *.exe  "), 1, "stable", "*.exe"},
      {watch(true, false, 500, "pre", ""), 100, "pre", ""},
      {watch(true, false, 7, "all", "linux, !*.sig"), 7, "all", "linux, !*.sig"},
      {watch(true, false, 3, "Stable", ""), 3, "stable", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call("set_release_watch", {{"id", kId}, {"settings", c.settings}}).value(), "null");
    const RelWatch now = rel();
    EXPECT_EQ(now.keep, c.keep) << c.settings;
    EXPECT_EQ(now.kinds, c.kinds) << c.settings;
    EXPECT_EQ(now.filter, c.filter) << c.settings;
    EXPECT_TRUE(now.notify);
    EXPECT_FALSE(now.backup);
  }
  // Checks started by the four calls must be over before the requests are cleared below, or a late
  // one would look like a check made with both choices off.
  EXPECT_TRUE(state->tasks().wait_idle(test::kPatience));
  EXPECT_EQ(json::parse(test::read_file(state->paths().config_file))["repos"][0]["rel"]["kinds"], "stable");
  // Each call sends one event, and the checks may add more, so only the lower bound is fixed.
  EXPECT_GE(sink.count("repo-updated"), 4u);

  // Both off: the last error goes and nothing is checked.
  server.clear_requests();
  state->config.with([](AppConfig& c) { c.repos[0].rel.error = "alt"; });
  ASSERT_TRUE(call("set_release_watch", {{"id", kId}, {"settings", watch(false, false, 3, "all", "")}}).ok());
  EXPECT_FALSE(rel().error.has_value());
  EXPECT_FALSE(rel().notify);
  // Without this wait, a check that was wrongly started might not have sent its request yet and
  // would go unnoticed.
  EXPECT_TRUE(state->tasks().wait_idle(test::kPatience));
  EXPECT_FALSE(checked());

  EXPECT_EQ(call("set_release_watch", {{"id", "octo/none"}, {"settings", watch(true, false, 3, "all", "")}})
                .error(),
            "Unbekanntes Repository.");
}

TEST_F(ReleaseWatchCommandsTest, NotifyOnlyChecksWithoutSavingFiles) {
  start_with(true);
  // A first check only learns what is there; a later one reports and would save.
  state->config.with([](AppConfig& c) {
    // With v1 already known, v2 is news to the check that follows.
    c.repos[0].rel.known = {"v1"};
    c.repos[0].rel.keep = 3;
  });
  server.on("GET", kCheck, FakeReply::json(R"([{"tag_name": "v2", "assets": [{"id": 5, "name": "app.zip",
      "size": 3, "url": "https://api.github.com/repos/octo/tool/releases/assets/5"}]}, {"tag_name": "v1"}])"));
  FakeReply file = FakeReply::text("new");
  file.content_type = "application/octet-stream";
  // The file is really on offer, so a check that tried to save it would succeed and leave a folder
  // behind.
  server.on("GET", "/repos/octo/tool/releases/assets/5", file);

  ASSERT_TRUE(call("set_release_watch", {{"id", kId}, {"settings", watch(true, false, 3, "all", "")}}).ok());
  // The command answers before its check has finished, so the result has to be waited for.
  ASSERT_TRUE(test::wait_for([&] { return rel().latest.has_value(); }));
  EXPECT_TRUE(state->tasks().wait_idle(test::kPatience));
  EXPECT_EQ(rel().latest->tag, "v2");
  EXPECT_FALSE(fs::exists(releases()));
  for (const auto& r : server.requests()) EXPECT_NE(r.target, "/repos/octo/tool/releases/assets/5");
}

TEST_F(ReleaseWatchCommandsTest, SavingFilesNeedsABackupFolder) {
  start_with(false);
  EXPECT_EQ(call("set_release_watch", {{"id", kId}, {"settings", watch(false, true, 3, "all", "")}}).error(),
            "Bitte zuerst einen Sicherungsordner festlegen (Einstellungen → Speicher).");
  set_ui_english(true);
  EXPECT_EQ(call("set_release_watch", {{"id", kId}, {"settings", watch(true, true, 3, "all", "")}}).error(),
            "Please choose a backup folder first (Settings → Storage).");
  // The refusal comes before anything is stored: settings, requests, events and the configuration
  // file are all untouched.
  EXPECT_EQ(rel(), RelWatch{});
  EXPECT_TRUE(state->tasks().wait_idle(test::kPatience));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(sink.events().empty());
  EXPECT_FALSE(fs::exists(state->paths().config_file));
}

TEST_F(ReleaseWatchCommandsTest, RelSettingsNeedsEveryKeyOnceWithItsKind) {
  start_with(true);
  json missing = watch(true, false, 3, "all", "");
  missing.erase("filter");
  json wrong = watch(true, false, 3, "all", "");
  // The helper takes an unsigned count, so the negative number has to be put in afterwards.
  wrong["keep"] = -1;
  for (const json& settings : {missing, wrong, json::array({true, false, 3, "all", ""}), json(nullptr)}) {
    CommandResult r = call("set_release_watch", {{"id", kId}, {"settings", settings}});
    ASSERT_FALSE(r.ok()) << settings;
    EXPECT_TRUE(r.error().starts_with("invalid args `settings` for command `set_release_watch`: "))
        << r.error();
  }
  // A json object holds a key only once, so the repeated field can be tested only by reading the
  // text directly.
  EXPECT_EQ(
      read_json<RelSettings>(
          R"({"notify": true, "backup": false, "keep": 3, "kinds": "all", "filter": "", "notify": false})")
          .error(),
      "duplicate field `notify`");
  EXPECT_EQ(rel(), RelWatch{});
}

TEST_F(ReleaseWatchCommandsTest, OpenReleaseDirOpensASavedReleaseOnlyByAPlainFolderName) {
  RelWatch with_saved;
  // Only "v1" is a plain name. "../../outside" climbs out of the folder, and joining a path with
  // the absolute "/etc" would replace it altogether, so both fall back to the Releases folder,
  // like an unknown tag or none.
  with_saved.saved["v1"].folder = "v1";
  with_saved.saved["evil"].folder = "../../outside";
  with_saved.saved["abs"].folder = "/etc";
  start_with(true, with_saved);
  struct Case {
    json tag;
    fs::path opened;
  };
  const Case cases[] = {
      {"v1", releases() / "v1"}, {nullptr, releases()}, {"v9", releases()},
      {"evil", releases()},      {"abs", releases()},
  };
  for (const Case& c : cases) {
    desktop.fail("open", "");
    EXPECT_EQ(call("open_release_dir", {{"id", kId}, {"tag", c.tag}}).value(), "null") << c.tag;
    EXPECT_EQ(desktop.calls_named("open").back().detail, c.opened.string()) << c.tag;
    // Nothing in this test creates these folders, so the command has to make them before opening.
    EXPECT_TRUE(fs::is_directory(c.opened));
  }
  EXPECT_FALSE(fs::exists(dir / "outside"));
  // A failing opener is not reported.
  desktop.fail("open", "no file manager");
  EXPECT_EQ(call("open_release_dir", {{"id", kId}, {"tag", nullptr}}).value(), "null");

  EXPECT_EQ(call("open_release_dir", {{"id", "octo/none"}, {"tag", nullptr}}).error(),
            "Unbekanntes Repository.");
  // The first engine's work must be finished before start_with replaces that engine.
  tasks.wait_idle(test::kPatience);
  start_with(false);
  set_ui_english(true);
  EXPECT_EQ(call("open_release_dir", {{"id", kId}, {"tag", "v1"}}).error(), "No backup folder set.");
}

TEST_F(ReleaseWatchCommandsTest, MarkReleasesSeenTakesTheNewestTag) {
  RelWatch known;
  known.latest = RelInfo{.tag = "v3"};
  known.seen = "v1";
  start_with(true, known);
  EXPECT_EQ(call("mark_releases_seen", {{"id", kId}}).value(), "null");
  EXPECT_EQ(rel().seen, "v3");
  ASSERT_EQ(sink.count("repo-updated"), 1u);
  // Seen and latest are now both v3, so the view no longer reports news.
  EXPECT_EQ(sink.named("repo-updated")[0].json()["rel"]["news"], false);

  // With no latest release there is no tag to take, so the old "v3" is cleared, in memory and in
  // the file.
  state->config.with([](AppConfig& c) { c.repos[0].rel.latest.reset(); });
  ASSERT_TRUE(call("mark_releases_seen", {{"id", kId}}).ok());
  EXPECT_FALSE(rel().seen.has_value());
  EXPECT_EQ(json::parse(test::read_file(state->paths().config_file))["repos"][0]["rel"]["seen"], nullptr);

  // An unknown id is no error for this command; the page is told to drop the row instead.
  ASSERT_TRUE(call("mark_releases_seen", {{"id", "octo/none"}}).ok());
  ASSERT_EQ(sink.count("repo-removed"), 1u);
  EXPECT_EQ(sink.named("repo-removed")[0].json(), "octo/none");
}

TEST_F(ReleaseWatchCommandsTest, ReleaseNowPassesTheChecksFailure) {
  start_with(true);
  server.on("GET", kCheck, FakeReply::json("[]"));
  EXPECT_EQ(call("release_now", {{"id", kId}}).value(), "null");
  server.on("GET", kCheck, FakeReply::json(R"({"message": "boom"})", 500));
  CommandResult r = call("release_now", {{"id", kId}});
  ASSERT_FALSE(r.ok());
  // The stored error is the same text the caller gets, so the page and the command agree.
  EXPECT_EQ(rel().error, r.error());
  EXPECT_EQ(call("release_now", {{"id", "octo/none"}}).error(), "Unbekanntes Repository.");
}

}  // namespace
}  // namespace kestrin
