// The headless start in a sandbox: a program folder of its own (so the data
// folder is the portable one beside it) and a HOME of its own.
#include "engine/startup.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "forge/forge_requests.hpp"
#include "support/fake_clock.hpp"
#include "support/recording_desktop.hpp"
#include "support/recording_sink.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kestrin {
namespace {
namespace fs = std::filesystem;

class StartupTest : public test::SandboxTest {
 protected:
  void SetUp() override {
    env->set("HOME", (dir / "home").string())
        .set("TZ", "CET-1CEST,M3.5.0,M10.5.0/3")
        .unset("XDG_CONFIG_HOME")
        .set("XDG_CACHE_HOME", (dir / "cache").string())
        .unset("KESTRIN_TRESOR");
    tzset();
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "program");
    set_program_folder_override(dir / "program");
  }
  void TearDown() override {
    set_program_folder_override(std::nullopt);
    env.reset();
    tzset();
  }

  fs::path data() const { return dir / "program" / "Kestrin-Daten"; }
  std::shared_ptr<EngineState> start(std::vector<std::string> args = {}) {
    desktop.emplace(std::move(args));
    auto started = start_headless({sink, *desktop, store, clock});
    EXPECT_TRUE(started.ok());
    return started ? started.value() : nullptr;
  }
  std::vector<std::string> messages(const EngineState& s) {
    std::vector<std::string> out;
    for (const LogEntry& e : s.log().entries()) out.push_back(e.level + " " + e.message);
    return out;
  }

  std::optional<test::ScopedEnv> env{std::in_place};
  test::FakeClock clock;
  test::RecordingSink sink;
  std::optional<test::RecordingDesktop> desktop;
  MemorySecretStore store;
};

TEST_F(StartupTest, FirstStartWritesTheDefaultsAndTheStartLine) {
  store.put(*secret_entry("ai_api_key"), "sk-earlier");
  auto state = start();
  EXPECT_EQ(state->paths().data_folder, data());
  EXPECT_TRUE(state->paths().portable);
  EXPECT_EQ(state->client().options().read_timeout, engine_client_options().read_timeout);
  EXPECT_EQ(test::read_file(data() / "config.json"),
            test::read_file(test::fixture_path("state/defaults.expected.json")));
  EXPECT_EQ(state->settings_snapshot().ai_api_key, Secret::of("sk-earlier"));
  EXPECT_EQ(messages(*state), std::vector<std::string>{"info Kestrin 2.1.0 gestartet"});
  EXPECT_EQ(test::read_file(data() / "activity.log"), "2026-01-01 01:00:00 [info] Kestrin 2.1.0 gestartet\n");
  EXPECT_EQ(sink.count("log"), 1u);
}

TEST_F(StartupTest, NoClientStopsTheStartBeforeAnythingIsWritten) {
  desktop.emplace();
  auto started = start_headless({sink, *desktop, store, clock}, [] {
    return Result<std::shared_ptr<HttpClient>, std::string>(fail(std::string("curl_share_init failed")));
  });
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "HTTP-Client konnte nicht erstellt werden");
  EXPECT_FALSE(fs::exists(data()));
  EXPECT_TRUE(sink.events().empty());
}

TEST_F(StartupTest, ExistingFileIsNotRewrittenAtStart) {
  const std::string text = R"({"settings": {"githubToken": "ghp_plain", "githubUser": {"login": "Octo"}}})";
  fs::create_directories(data());
  { std::ofstream(data() / "config.json") << text; }
  auto state = start({"--minimized"});
  EXPECT_EQ(test::read_file(data() / "config.json"), text);
  EXPECT_EQ(messages(*state), std::vector<std::string>{"info Kestrin 2.1.0 gestartet (im Hintergrund)"});

  // The legacy token became an account in memory; the file gains it, and the
  // store the token, at the next save.
  Settings s = state->settings_snapshot();
  ASSERT_EQ(s.accounts.size(), 1u);
  EXPECT_EQ(s.accounts[0].id, "github.com:octo");
  EXPECT_EQ(s.github_token, Secret::of("ghp_plain"));
  ASSERT_TRUE(save_config(*state).ok());
  EXPECT_EQ(store.get(*secret_entry("konto:github.com:octo")), "ghp_plain");
  EXPECT_EQ(store.get(*secret_entry("github_token")), "ghp_plain");
  const std::string saved = test::read_file(data() / "config.json");
  EXPECT_EQ(saved.find("ghp_plain"), std::string::npos);
  EXPECT_NE(saved.find("\"id\": \"github.com:octo\""), std::string::npos);
}

TEST_F(StartupTest, LinesOnTheStateFileComeAfterTheRotation) {
  struct Case {
    const char* name;
    bool copy_blocked;
    std::string first_line;  // level and start of the message
  } cases[] = {
      {"copy made", false, "warn „"},
      {"copy blocked", true, "info Kestrin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    fs::create_directories(data());
    { std::ofstream(data() / "config.json") << "{broken"; }
    { std::ofstream(data() / "activity.log") << std::string(2'097'153, 'a'); }
    if (c.copy_blocked) fs::create_directories(data() / "config.json.defekt-20260101-010000" / "in-the-way");

    auto state = start();
    EXPECT_EQ(fs::file_size(data() / "activity.old.log"), 2'097'153u);
    auto lines = messages(*state);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind(c.first_line, 0), 0u) << lines.back();  // oldest last
    EXPECT_EQ(lines.front(), "info Kestrin 2.1.0 gestartet");
    const std::string log_text = test::read_file(data() / "activity.log");
    EXPECT_EQ(log_text.find("aaaa"), std::string::npos);
    if (!c.copy_blocked) {
      EXPECT_NE(lines.back().find("config.json.defekt-20260101-010000"), std::string::npos);
      EXPECT_EQ(test::read_file(data() / "config.json.defekt-20260101-010000"), "{broken");
      ASSERT_TRUE(save_config(*state).ok());
      continue;
    }
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_FALSE(save_config(*state).ok());
    EXPECT_FALSE(save_config(*state).ok());
    lines = messages(*state);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines.front().rfind("error Einstellungen konnten nicht gespeichert werden: ", 0), 0u);
    EXPECT_NE(lines.front().find((data() / "config.json").string()), std::string::npos);
    EXPECT_EQ(test::read_file(data() / "config.json"), "{broken");
  }
}

TEST_F(StartupTest, PartialDownloadsLeftInTheBackupFolderAreRemoved) {
  const fs::path repo = dir / "backup" / "octo" / "tool";
  fs::create_directories(repo);
  const std::string part = ".tool_main_2026-01-02_120000_aaaaaaa.zip.part";
  { std::ofstream(repo / part) << "cut"; }
  { std::ofstream(repo / "notes.zip.part") << "mine"; }
  fs::create_directories(data());
  {
    std::ofstream(data() / "config.json")
        << R"({"settings": {"backupDir": ")" + (dir / "backup").string() + R"("}})";
  }
  auto state = start();
  EXPECT_FALSE(fs::exists(repo / part));
  EXPECT_TRUE(fs::exists(repo / "notes.zip.part"));
}

TEST_F(StartupTest, InterimCopiesLeftFromAnEarlierRunAreRemoved) {
  const fs::path interim = dir / "cache" / "kestrin" / "Kestrin-Zwischenstand";
  dir.write("cache/kestrin/Kestrin-Zwischenstand/github.com/octo/tool.git/HEAD", "ref: refs/heads/main\n");
  auto state = start();
  EXPECT_EQ(state->paths().interim_folder, interim);
  EXPECT_FALSE(fs::exists(fs::symlink_status(interim)));
}

TEST_F(StartupTest, AnInterimFolderThatIsALinkGoesWithoutItsTarget) {
  const fs::path interim = dir / "cache" / "kestrin" / "Kestrin-Zwischenstand";
  dir.write("elsewhere/keep.txt", "mine");
  fs::create_directories(interim.parent_path());
  fs::create_directory_symlink(dir / "elsewhere", interim);
  auto state = start();
  EXPECT_FALSE(fs::exists(fs::symlink_status(interim)));
  EXPECT_EQ(dir.read("elsewhere/keep.txt"), "mine");
}

}  // namespace
}  // namespace kestrin
