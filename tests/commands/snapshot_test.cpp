// The page snapshot: a golden text for a small state, the masking of secrets,
// and the command that answers it.
#include "commands/snapshot.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "commands/command_table.hpp"
#include "support/engine_fixture.hpp"

namespace kestrin {
namespace {
using namespace std::chrono;
using nlohmann::json;

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

class SnapshotTest : public test::EngineFixture {
 protected:
  // One repository with a current version, a mirror target on a connected
  // account and a Drive target; every secret kind set somewhere.
  AppConfig small_state() const {
    const Timestamp t0 = sys_days{2026y / January / 1} + 250ms;
    AppConfig c;
    Settings& s = c.settings;
    s.backup_dir = backup();
    s.auto_check = false;
    s.window = WindowGeom{1280, 800, 10, 20, true};
    s.github_token = Secret::of("ghp_snapshotsecret");
    s.gitlab_token = Secret::unknown();
    s.ai_api_key = Secret::absent();
    s.github_user = GhUser{"octo", "Octo", std::nullopt};
    Account a;
    a.id = "gitlab.com:backup";
    a.forge = ForgeKind::gitlab;
    a.host = "gitlab.com";
    a.login = "backup";
    a.added_at = t0;
    a.token = Secret::of("glpat-accountsecret");
    s.accounts = {a};
    DriveAccount d;
    d.id = "google:me@example.com";
    d.email = "me@example.com";
    d.quota_limit = 1000;
    s.drive_accounts = {d};

    RepoEntry r = test::make_repo("Octo", "app");
    r.remote.sha = "abc1234def5678abc1234def5678abc1234def56";
    r.remote.checked_at = t0;
    MirrorTarget t;
    t.id = "t1";
    t.account = a.id;
    t.namespace_ = "backup";
    t.name = "app";
    t.status = "ok";
    t.history = {{t0, true, "2 Refs geschrieben"}};
    r.targets = {t};
    DriveTarget dt;
    dt.id = "drive-1";
    dt.account = d.id;
    dt.status = "ok";
    r.drive = {dt};
    c.repos = {r};
    return c;
  }
};

TEST_F(SnapshotTest, GoldenTextForASmallState) {
  put_file("Octo/app/app_main_2026-01-01_100000_abc1234.zip", 10);
  start(small_state());
  state->next_check.set(sys_days{2026y / March / 1});  // ignored while automatic checks are off
  const std::string text = replace_all(write_snapshot(get_snapshot(*state)), dir.path().string(), "{dir}");
  const std::string golden = test::read_file(test::fixture_path("snapshot/small.expected.json"));
  EXPECT_EQ(text + "\n", golden) << text;
  for (const char* secret : {"ghp_snapshotsecret", "glpat-accountsecret"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST_F(SnapshotTest, SecretsTravelOnlyAsTheMask) {
  struct Case {
    const char* name;
    Secret secret;
    json shown;
  } cases[] = {
      {"set", Secret::of("sk-ant-123"), "********"},
      {"absent", Secret::absent(), nullptr},
      {"unknown", Secret::unknown(), nullptr},
      {"blank", Secret::of("  "), nullptr},
  };
  start(AppConfig{});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state->config.with([&](AppConfig& a) {
      a.settings.github_token = a.settings.gitlab_token = a.settings.ai_api_key = c.secret;
    });
    const std::string text = write_snapshot(get_snapshot(*state));
    const json settings = json::parse(text)["settings"];
    for (const char* key : {"githubToken", "gitlabToken", "aiApiKey"})
      EXPECT_EQ(settings[key], c.shown) << key;
    EXPECT_EQ(text.find("sk-ant-123"), std::string::npos);
  }
  EXPECT_EQ(kSecretMask, "********");
}

TEST_F(SnapshotTest, PathsThatAreNotUtf8NeverFailTheSnapshot) {
  AppConfig c;
  c.settings.backup_dir = dir / "Sicherung\xff";
  c.settings.mirror_dir = dir / "Kopien\xfe";
  c.repos = {test::make_repo("Octo", "app")};
  start(std::move(c));
  const json s = json::parse(write_snapshot(get_snapshot(*state)));
  EXPECT_EQ(s["settings"]["backupDir"], (dir / "Sicherung\xef\xbf\xbd").string());
  EXPECT_EQ(s["settings"]["mirrorDir"], (dir / "Kopien\xef\xbf\xbd").string());
  EXPECT_EQ(s["repos"][0]["folder"], (dir / "Sicherung\xef\xbf\xbd/Octo/app").string());
}

TEST_F(SnapshotTest, EmptyStateAndAFailingAutostartQuestion) {
  desktop.fail("autostart_enabled", "kein Zugriff");
  start(AppConfig{});
  const json s = json::parse(write_snapshot(get_snapshot(*state)));
  EXPECT_TRUE(s["repos"].empty());
  EXPECT_FALSE(s["autostartActive"].get<bool>());
  EXPECT_EQ(s["nextCheckAt"], "2026-01-01T00:00:00Z");  // no full check yet: due now
  EXPECT_EQ(s["paths"]["suggestedBackupDir"], (dir / "program/Backups").string());
  EXPECT_EQ(s["settings"].size(), 41u);
}

TEST_F(SnapshotTest, TheCommandAnswersTheSnapshot) {
  start(AppConfig{.repos = {test::make_repo("Octo", "app")}});
  const Dispatcher dispatcher(make_command_table(), CommandServices{.engine = state.get()});
  std::optional<CommandResult> answer;
  dispatcher.dispatch("get_snapshot", nullptr, Responder([&](CommandResult r) { answer = std::move(r); }));
  ASSERT_TRUE(answer && answer->ok());
  EXPECT_EQ(json::parse(answer->value())["repos"][0]["id"], "octo/app#main");
}

}  // namespace
}  // namespace kestrin
