// The headless start in a sandbox: a program folder of its own (so the data
// folder is the portable one beside it) and a HOME of its own.
#include "engine/startup.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "engine/repo_jobs.hpp"
#include "forge/forge_requests.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_server.hpp"
#include "support/forge_archive.hpp"
#include "support/recording_desktop.hpp"
#include "support/recording_sink.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kestrin {
namespace {
namespace fs = std::filesystem;

// Each test gets a program folder, HOME and cache of its own below dir, and hands start() the same
// sink, store and clock every time. A test can therefore start twice and see what the first run
// left in the folder and in the store.
class StartupTest : public test::SandboxTest {
 protected:
  // The environment, the zone and the program folder belong to the whole process, so they must be
  // in place before start() runs, and TearDown() has to undo them.
  void SetUp() override {
    env->set("HOME", (dir / "home").string())
        .set("TZ", "CET-1CEST,M3.5.0,M10.5.0/3")
        .unset("XDG_CONFIG_HOME")
        .set("XDG_CACHE_HOME", (dir / "cache").string())
        .unset("KESTRIN_TRESOR");
    // The C library keeps the zone it last read, so a changed TZ counts for certain only after
    // tzset(). With these rules a January time is one hour ahead of UTC.
    tzset();
    fs::create_directories(dir / "home");
    // Beside the program, so the start runs portable.
    fs::create_directories(data());
    set_program_folder_override(dir / "program");
  }
  // env ends before tzset() is called, so the zone is read again from the TZ that holds after the
  // test. The other order would leave the sandbox's zone set for later tests.
  void TearDown() override {
    set_program_folder_override(std::nullopt);
    env.reset();
    tzset();
  }

  fs::path data() const { return dir / "program" / "Kestrin-Daten"; }
  // Expects the start to succeed and gives nullptr if it does not. emplace() destroys the desktop
  // of an earlier start, so a test that starts again first lets go of the earlier state.
  std::shared_ptr<EngineState> start(std::vector<std::string> args = {}) {
    desktop.emplace(std::move(args));
    auto started = start_headless({sink, *desktop, store, clock});
    EXPECT_TRUE(started.ok());
    return started ? started.value() : nullptr;
  }
  // Joins level and message and leaves out the time. The order stays that of the log, newest
  // first.
  std::vector<std::string> messages(const EngineState& s) {
    std::vector<std::string> out;
    for (const LogEntry& e : s.log().entries()) out.push_back(e.level + " " + e.message);
    return out;
  }

  // Optional so that TearDown() can end it before the fixture itself goes; std::in_place makes it
  // at once, so SetUp() can already use it.
  std::optional<test::ScopedEnv> env{std::in_place};
  test::FakeClock clock;
  test::RecordingSink sink;
  std::optional<test::RecordingDesktop> desktop;
  // Outlives every state a test starts, which is how a token saved by one start is still there for
  // the next.
  MemorySecretStore store;
};

TEST_F(StartupTest, FirstStartWritesTheDefaultsAndTheStartLine) {
  // Stored before the start, since the start is what reads the store: the key must show up in the
  // settings even though there is no config.json yet.
  store.put(*secret_entry("ai_api_key"), "sk-earlier");
  auto state = start();
  EXPECT_EQ(state->paths().data_folder, data());
  EXPECT_TRUE(state->paths().portable);
  EXPECT_EQ(state->client().options().read_timeout, engine_client_options().read_timeout);
  // Compared as whole text, so a changed default or a different layout of the JSON needs the
  // fixture changed as well.
  EXPECT_EQ(test::read_file(data() / "config.json"),
            test::read_file(test::fixture_path("state/defaults.expected.json")));
  EXPECT_EQ(state->settings_snapshot().ai_api_key, Secret::of("sk-earlier"));
  EXPECT_EQ(messages(*state), std::vector<std::string>{"info Kestrin 2.1.0 gestartet"});
  // The clock stands at midnight UTC, and the log writes local time: 00:00 UTC is 01:00 in CET.
  EXPECT_EQ(test::read_file(data() / "activity.log"), "2026-01-01 01:00:00 [info] Kestrin 2.1.0 gestartet\n");
  EXPECT_EQ(sink.count("log"), 1u);
}

// The second argument takes the place of the usual way to make the client. Its own error text is
// not passed on: the caller gets one fixed message.
TEST_F(StartupTest, NoClientStopsTheStartBeforeAnythingIsWritten) {
  desktop.emplace();
  auto started = start_headless({sink, *desktop, store, clock}, [] {
    return Result<std::shared_ptr<HttpClient>, std::string>(fail(std::string("curl_share_init failed")));
  });
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "HTTP-Client konnte nicht erstellt werden");
  // SetUp() made this folder empty, so a config.json or activity.log written before the client was
  // made would show here.
  EXPECT_TRUE(fs::is_empty(data()));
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
  // The id is the host, a colon and the login in lower case: "Octo" becomes "github.com:octo".
  EXPECT_EQ(s.accounts[0].id, "github.com:octo");
  EXPECT_EQ(s.github_token, Secret::of("ghp_plain"));
  // Saving puts the token into the store under the account's key and the old one, and only the
  // account without its token goes into the file.
  ASSERT_TRUE(save_config(*state).ok());
  EXPECT_EQ(store.get(*secret_entry("konto:github.com:octo")), "ghp_plain");
  EXPECT_EQ(store.get(*secret_entry("github_token")), "ghp_plain");
  const std::string saved = test::read_file(data() / "config.json");
  EXPECT_EQ(saved.find("ghp_plain"), std::string::npos);
  EXPECT_NE(saved.find("\"id\": \"github.com:octo\""), std::string::npos);
}

// The log starts one byte above 2 MiB (2 * 1024 * 1024 + 1), so the start moves it to
// activity.old.log. What the start says about the broken config.json must land in the new log and
// not be moved away with the old one.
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
    // The cases share one data folder. remove_all() is needed because the blocked case puts a
    // folder with content there.
    for (const auto& e : fs::directory_iterator(data())) fs::remove_all(e.path());
    { std::ofstream(data() / "config.json") << "{broken"; }
    { std::ofstream(data() / "activity.log") << std::string(2'097'153, 'a'); }
    // A folder that is not empty takes the name the copy would get, so the copy cannot be made.
    // The name holds the clock's local time, 01:00:00 on 2026-01-01.
    if (c.copy_blocked) fs::create_directories(data() / "config.json.defekt-20260101-010000" / "in-the-way");

    auto state = start();
    // Exactly the old size: no line was added to the big log before it was moved.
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
    // Without a copy the broken file is the only one there is, so saving is refused and the file
    // stays as it was. Two failed saves add a single error line: one line from the start plus one
    // makes two.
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

// Only a name built like a hidden version file with ".part" at its end is removed. A user's own
// "notes.zip.part" in the same folder stays.
TEST_F(StartupTest, PartialDownloadsLeftInTheBackupFolderAreRemoved) {
  const fs::path repo = dir / "backup" / "octo" / "tool";
  fs::create_directories(repo);
  const std::string part = ".tool_main_2026-01-02_120000_aaaaaaa.zip.part";
  { std::ofstream(repo / part) << "cut"; }
  { std::ofstream(repo / "notes.zip.part") << "mine"; }
  fs::create_directories(data());
  {
    // The folder has to be in the config before the start, because the start does the clearing and
    // learns from there where backups are.
    std::ofstream(data() / "config.json")
        << R"({"settings": {"backupDir": ")" + (dir / "backup").string() + R"("}})";
  }
  auto state = start();
  EXPECT_FALSE(fs::exists(repo / part));
  EXPECT_TRUE(fs::exists(repo / "notes.zip.part"));
}

// Base64 makes 4 characters of every 3 bytes begun: "oauth2:tok-legacy" has 17 bytes, so 4 * (19 /
// 3) = 24. EVP_EncodeBlock() adds a NUL, which falls on the string's own terminator.
std::string basic_auth(const std::string& user_and_password) {
  std::string out(4 * ((user_and_password.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                  reinterpret_cast<const unsigned char*>(user_and_password.data()),
                  static_cast<int>(user_and_password.size()));
  return "Basic " + out;
}

// Earlier versions stored the token before they knew its user. Such a token makes no account, and it is
// still the one credential for that host's private repositories: neither the start nor a save may lose it.
TEST_F(StartupTest, LegacyTokenWithoutUserOrAccountIsKept) {
  struct Case {
    const char* setting;
    const char* key;
    std::string host, repo_id, refs, auth_user;
  } cases[] = {
      {"githubToken", "github_token", "github.com", "octo/secret", "/octo/secret.git/info/refs",
       "x-access-token"},
      {"gitlabToken", "gitlab_token", "gitlab.com", "gitlab.com:grp/secret", "/grp/secret.git/info/refs",
       "oauth2"},
  };
  test::FakeServer server;
  test::FakeNetwork net(server);
  server.on("GET", "/*", test::FakeReply::json("{}"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    server.on("GET", c.refs + "?service=git-upload-pack",
              test::FakeReply::text(test::ref_advertisement({{"main", std::string(40, 'a')}}, "main")),
              c.host);
    // Only the GitLab id carries its host: cutting 10 + 1 characters from "gitlab.com:grp/secret"
    // leaves "grp/secret", while "octo/secret" is used as it is.
    const std::string slash =
        c.repo_id.find(':') == std::string::npos ? c.repo_id : c.repo_id.substr(c.host.size() + 1);
    const std::string owner = slash.substr(0, slash.find('/')), name = slash.substr(slash.find('/') + 1);
    for (const auto& e : fs::directory_iterator(data())) fs::remove_all(e.path());
    {
      std::ofstream(data() / "config.json")
          << R"({"settings": {")" << c.setting << R"(": "tok-legacy"}, "repos": [{"id": ")" << c.repo_id
          << R"(", "host": ")" << c.host << R"(", "owner": ")" << owner << R"(", "name": ")" << name
          << R"(", "addedAt": "2026-01-01T00:00:00Z"}]})";
    }
    auto state = start();
    ASSERT_TRUE(save_config(*state).ok());
    EXPECT_EQ(store.get(*secret_entry(c.key)), "tok-legacy");
    EXPECT_EQ(test::read_file(data() / "config.json").find("tok-legacy"), std::string::npos);

    // The next start reads it back from the store, and keeps it there too.
    state.reset();
    // The file no longer holds the token, so this start can get it only from the store.
    state = start();
    ASSERT_TRUE(save_config(*state).ok());
    EXPECT_EQ(store.get(*secret_entry(c.key)), "tok-legacy");

    server.clear_requests();
    update_one_repo(*state, c.repo_id, UpdateMode::CheckOnly);
    // Stays false when no request reaches the refs path, so a check that never asks the host fails
    // too.
    bool sent = false;
    for (const auto& r : server.requests())
      if (r.path() == c.refs) sent = r.header("authorization") == basic_auth(c.auth_user + ":tok-legacy");
    EXPECT_TRUE(sent);
    EXPECT_EQ(state->find_repo(c.repo_id)->remote.error, std::nullopt);
  }
}

// A store that cannot be read looks like one without tokens. A save in that state must still
// succeed, and must not delete the token it could not see.
TEST_F(StartupTest, UnreachableKeyringIsSaidOnceAndDeletesNothing) {
  store.put(*secret_entry("github_token"), "ghp_kept");
  store.set_unavailable(true);
  auto state = start();
  EXPECT_EQ(messages(*state), (std::vector<std::string>{
                                  "info Kestrin 2.1.0 gestartet",
                                  "warn Der Schlüsselbund des Systems ist nicht erreichbar – gespeicherte "
                                  "Zugangsschlüssel werden in dieser Sitzung nicht verwendet."}));
  ASSERT_TRUE(save_config(*state).ok());
  store.set_unavailable(false);
  EXPECT_EQ(store.get(*secret_entry("github_token")), "ghp_kept");

  // A store that answers says nothing.
  state.reset();
  state = start();
  EXPECT_EQ(messages(*state), std::vector<std::string>{"info Kestrin 2.1.0 gestartet"});
}

TEST_F(StartupTest, InterimCopiesLeftFromAnEarlierRunAreRemoved) {
  const fs::path interim = dir / "cache" / "kestrin" / "Kestrin-Zwischenstand";
  dir.write("cache/kestrin/Kestrin-Zwischenstand/github.com/octo/tool.git/HEAD", "ref: refs/heads/main\n");
  auto state = start();
  EXPECT_EQ(state->paths().interim_folder, interim);
  // symlink_status() looks at the name itself, so a link left behind would count as existing even
  // if its target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(interim)));
}

TEST_F(StartupTest, AnInterimFolderThatIsALinkGoesWithoutItsTarget) {
  const fs::path interim = dir / "cache" / "kestrin" / "Kestrin-Zwischenstand";
  dir.write("elsewhere/keep.txt", "mine");
  // Only the parent is made, as the link needs the last name to be free.
  fs::create_directories(interim.parent_path());
  fs::create_directory_symlink(dir / "elsewhere", interim);
  auto state = start();
  EXPECT_FALSE(fs::exists(fs::symlink_status(interim)));
  EXPECT_EQ(dir.read("elsewhere/keep.txt"), "mine");
}

// What goes is a zip with a number and a dash before its name, and a "kestrin-bundle-" folder with
// its content. A link with such a name goes as well, but the file it points to stays.
TEST_F(StartupTest, FilesAJobLeftInTheStagingFolderGoAndTheUsersStay) {
  const fs::path tmp = data() / "Kopien" / "_tmp";
  dir.write("program/Kestrin-Daten/Kopien/_tmp/1718000000000-app.zip", "cut off");
  dir.write("program/Kestrin-Daten/Kopien/_tmp/kestrin-bundle-a1B2c3/tool.bundle", "half");
  dir.write("program/Kestrin-Daten/Kopien/_tmp/notes.txt", "mine");
  dir.write("program/Kestrin-Daten/Kopien/_tmp/old/keep", "mine");
  dir.write("elsewhere/target.zip", "mine");
  fs::create_symlink(dir / "elsewhere" / "target.zip", tmp / "1718000000001-app.zip");
  auto state = start();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp)) left.push_back(e.path().filename().string());
  // A directory is listed in no fixed order.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"notes.txt", "old"}));
  EXPECT_EQ(dir.read("elsewhere/target.zip"), "mine");
}

}  // namespace
}  // namespace kestrin
