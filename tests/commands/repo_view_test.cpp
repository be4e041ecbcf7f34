// Repository views over a small backup folder: the status word, the versions
// of the followed branch, the backup summary and the target and release views.
#include "commands/repo_view.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "engine/backup_targets.hpp"
#include "support/engine_fixture.hpp"

namespace kestrin {
namespace {
using namespace std::chrono;
using nlohmann::json;

constexpr const char* kHead = "abc1234def5678abc1234def5678abc1234def56";

class RepoViewTest : public test::EngineFixture {
 protected:
  void SetUp() override {
    // Octo/app: two versions of main, one of dev (its sha written in upper
    // case), a download in progress and a folder named like a version.
    put_file("Octo/app/app_main_2026-01-01_100000_abc1234.zip", 10);
    put_file("Octo/app/app_main_2025-12-01_100000_0000000.zip", 5);
    put_file("Octo/app/app_dev_2026-01-02_100000_ABCDEF0.zip", 7);
    put_file("Octo/app/.app_main_2026-01-05_100000_1111111.zip.part", 3);
    std::filesystem::create_directories(backup() / "Octo/app/app_main_2026-01-09_100000_fffffff.zip");
  }

  AppConfig with_backup(std::vector<RepoEntry> repos) const {
    AppConfig c;
    c.settings.backup_dir = backup();
    c.repos = std::move(repos);
    return c;
  }

  json view_of(const RepoEntry& repo, const Settings& settings) {
    return json::parse(write_repo_view(build_repo_view(*state, repo, settings)));
  }
  json view_of(const RepoEntry& repo) {
    start(with_backup({repo}));
    return view_of(repo, state->settings_snapshot());
  }
};

MirrorTarget mirror_target(std::string status, bool paused = false) {
  MirrorTarget t;
  t.id = "t1";
  t.account = "gitlab.com:backup";
  t.namespace_ = "ns";
  t.name = "app";
  t.status = std::move(status);
  t.paused = paused;
  return t;
}

DriveTarget drive_target(std::string status, bool paused = false) {
  DriveTarget d;
  d.id = "drive-1";
  d.account = "google:me@example.com";
  d.status = std::move(status);
  d.paused = paused;
  return d;
}

TEST_F(RepoViewTest, StatusWordAndVersions) {
  struct Case {
    const char* name;
    std::function<void(RepoEntry&)> set;
    const char* status;
    std::vector<std::string> shas;  // of the listed versions, newest first
  } cases[] = {
      {"newest version's 7 digits begin the remote head",
       [](RepoEntry& r) { r.remote.sha = kHead; },
       "current",
       {"abc1234", "0000000"}},
      {"remote head in upper case",
       [](RepoEntry& r) { r.remote.sha = "ABC1234DEF5678ABC1234DEF5678ABC1234DEF56"; },
       "outdated",
       {"abc1234", "0000000"}},
      {"remote head of only 6 characters",
       [](RepoEntry& r) { r.remote.sha = "abc123"; },
       "outdated",
       {"abc1234", "0000000"}},
      {"upper-case sha in the file name is read lower-cased",
       [](RepoEntry& r) {
         r.branch = "dev";
         r.remote.sha = "abcdef0123";
       },
       "current",
       {"abcdef0"}},
      {"another branch has no versions",
       [](RepoEntry& r) {
         r.branch = "other";
         r.remote.sha = kHead;
       },
       "missing",
       {}},
      {"default branch of the remote is followed",
       [](RepoEntry& r) {
         r.branch.reset();
         r.remote.default_branch = "main";
         r.remote.sha = kHead;
       },
       "current",
       {"abc1234", "0000000"}},
      {"no remote head yet", [](RepoEntry&) {}, "unknown", {"abc1234", "0000000"}},
      {"a remote error wins",
       [](RepoEntry& r) {
         r.remote.sha = kHead;
         r.remote.error = "Keine Verbindung";
       },
       "error",
       {"abc1234", "0000000"}},
      {"watch-only without a head",
       [](RepoEntry& r) { r.watch_only = true; },
       "unknown",
       {"abc1234", "0000000"}},
      {"watch-only, nothing seen yet",
       [](RepoEntry& r) {
         r.watch_only = true;
         r.remote.sha = kHead;
       },
       "seen",
       {"abc1234", "0000000"}},
      {"watch-only with news",
       [](RepoEntry& r) {
         r.watch_only = true;
         r.seen_sha = "0000000000";
         r.remote.sha = kHead;
       },
       "new",
       {"abc1234", "0000000"}},
      {"watch-only with a remote error",
       [](RepoEntry& r) {
         r.watch_only = true;
         r.remote.sha = kHead;
         r.remote.error = "x";
       },
       "error",
       {"abc1234", "0000000"}},
      {"watch-only and Nothing on this PC follow watch-only",
       [](RepoEntry& r) {
         r.watch_only = r.no_local = true;
         r.remote.sha = kHead;
       },
       "seen",
       {"abc1234", "0000000"}},
      {"Nothing on this PC: versions listed, status from the targets",
       [](RepoEntry& r) {
         r.no_local = true;
         r.remote.sha = kHead;
       },
       "outdated",
       {"abc1234", "0000000"}},
      {"Nothing on this PC with a target holding the head",
       [](RepoEntry& r) {
         r.no_local = true;
         r.remote.sha = "ffffffffff";
         MirrorTarget t = mirror_target("ok");
         t.last_refs["refs/heads/main"] = "ffffffffff";
         r.targets.push_back(t);
       },
       "current",
       {"abc1234", "0000000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RepoEntry repo = test::make_repo("Octo", "app");
    c.set(repo);
    const json v = view_of(repo);
    EXPECT_EQ(v["status"], c.status);
    std::vector<std::string> shas;
    for (const json& f : v["versions"]) shas.push_back(f["sha"]);
    EXPECT_EQ(shas, c.shas);
  }
}

TEST_F(RepoViewTest, VersionObjectsFolderAndSize) {
  RepoEntry repo = test::make_repo("Octo", "app");
  repo.remote.sha = kHead;
  const json v = view_of(repo);
  ASSERT_EQ(v["versions"].size(), 2u);
  EXPECT_EQ(v["versions"][0],
            (json{{"fileName", "app_main_2026-01-01_100000_abc1234.zip"},
                  {"path", (backup() / "Octo/app/app_main_2026-01-01_100000_abc1234.zip").string()},
                  {"sha", "abc1234"},
                  {"created", "2026-01-01T10:00:00+01:00"},
                  {"size", 10}}));
  EXPECT_EQ(v["localSize"], 15);
  EXPECT_EQ(v["folder"], (backup() / "Octo/app").string());
  EXPECT_EQ(v["rel"]["folder"], (backup() / "Octo/app/Releases").string());
  EXPECT_EQ(v["activity"], (json{{"kind", "idle"}}));
  EXPECT_EQ(v["key"], "github.com:octo/app");
  EXPECT_EQ(v["htmlUrl"], "https://github.com/Octo/app/tree/main");
  EXPECT_FALSE(v["news"].get<bool>());
  EXPECT_TRUE(v["compareUrl"].is_null());
  EXPECT_TRUE(v["mirrorStatus"].is_null());
}

TEST_F(RepoViewTest, WithoutABackupFolderNothingIsListed) {
  RepoEntry repo = test::make_repo("Octo", "app");
  repo.remote.sha = kHead;
  start(AppConfig{.repos = {repo}});
  const json v = view_of(repo, state->settings_snapshot());
  EXPECT_EQ(v["status"], "missing");
  EXPECT_TRUE(v["versions"].empty());
  EXPECT_EQ(v["localSize"], 0);
  EXPECT_TRUE(v["folder"].is_null());
  EXPECT_TRUE(v["rel"]["folder"].is_null());
}

TEST_F(RepoViewTest, FolderNamedWithInvalidUtf8IsShownWithReplacementCharacters) {
  const std::filesystem::path bad = dir / "Sicherung\xff";
  std::filesystem::create_directories(bad / "Octo/app");
  { std::ofstream(bad / "Octo/app/app_main_2026-01-01_100000_abc1234.zip") << "zip"; }
  RepoEntry repo = test::make_repo("Octo", "app");
  repo.remote.sha = kHead;
  AppConfig c;
  c.settings.backup_dir = bad;
  c.repos = {repo};
  start(std::move(c));
  const std::string text = write_repo_view(build_repo_view(*state, repo, state->settings_snapshot()));
  const json v = json::parse(text);  // valid UTF-8, or parsing throws
  const std::string shown = (dir / "Sicherung\xef\xbf\xbd").string();
  EXPECT_EQ(v["folder"], shown + "/Octo/app");
  EXPECT_EQ(v["versions"][0]["path"], shown + "/Octo/app/app_main_2026-01-01_100000_abc1234.zip");
  EXPECT_EQ(v["status"], "current");
}

TEST_F(RepoViewTest, MirrorStatusSummarisesTheActiveTargets) {
  struct Case {
    const char* name;
    std::vector<MirrorTarget> targets;
    std::vector<DriveTarget> drive;
    std::optional<std::string> source_status;
    std::optional<std::string> expected;
  } cases[] = {
      {"no targets, even with a missing source", {}, {}, "missing", std::nullopt},
      {"attention outranks error", {mirror_target("error"), mirror_target("attention")}, {}, {}, "attention"},
      {"error outranks pending", {mirror_target("")}, {drive_target("error")}, {}, "error"},
      {"an empty status is pending", {mirror_target("")}, {}, {}, "pending"},
      {"all paused", {mirror_target("error", true)}, {drive_target("ok", true)}, {}, "paused"},
      {"a rewound source outranks paused targets", {mirror_target("ok", true)}, {}, "rewound", "attention"},
      {"a shrunk source", {mirror_target("ok")}, {}, "shrunk", "attention"},
      {"paused failures do not count",
       {mirror_target("ok"), mirror_target("error", true)},
       {drive_target("ok")},
       "ok",
       "ok"},
      {"an unknown word counts as done", {mirror_target("weird")}, {}, {}, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RepoEntry repo = test::make_repo("Octo", "app");
    repo.targets = c.targets;
    repo.drive = c.drive;
    repo.mirror.source_status = c.source_status;
    EXPECT_EQ(mirror_status(repo), c.expected);
  }
}

TEST_F(RepoViewTest, TargetsHoldHeadOnlyWhenEveryActiveTargetHoldsIt) {
  auto holding = [](std::string sha) {
    MirrorTarget t = mirror_target("ok");
    t.last_refs["refs/heads/main"] = std::move(sha);
    return t;
  };
  auto drive_holding = [](std::string sha) {
    DriveTarget d = drive_target("ok");
    d.last_head = std::move(sha);
    return d;
  };
  struct Case {
    const char* name;
    std::vector<MirrorTarget> targets;
    std::vector<DriveTarget> drive;
    bool expected;
  } cases[] = {
      {"no targets", {}, {}, false},
      {"only paused targets", {mirror_target("ok", true)}, {}, false},
      {"mirror and Drive hold it", {holding("h1")}, {drive_holding("h1")}, true},
      {"a paused stale target does not count",
       {holding("h1"),
        [&] {
          MirrorTarget t = holding("old");
          t.paused = true;
          return t;
        }()},
       {},
       true},
      {"Drive behind", {holding("h1")}, {drive_holding("old")}, false},
      {"mirror not ok",
       {[&] {
         MirrorTarget t = holding("h1");
         t.status = "error";
         return t;
       }()},
       {},
       false},
      {"another branch's ref",
       {[] {
         MirrorTarget t = mirror_target("ok");
         t.last_refs["refs/heads/dev"] = "h1";
         return t;
       }()},
       {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RepoEntry repo = test::make_repo("Octo", "app");
    repo.targets = c.targets;
    repo.drive = c.drive;
    EXPECT_EQ(targets_hold_head(repo, "h1"), c.expected);
  }
  RepoEntry no_branch = test::make_repo("Octo", "app", std::nullopt);
  no_branch.targets = {holding("h1")};
  EXPECT_FALSE(targets_hold_head(no_branch, "h1"));
}

TEST_F(RepoViewTest, TargetViewsWithAndWithoutTheirAccounts) {
  Account gitlab;
  gitlab.id = "gitlab.com:backup";
  gitlab.forge = ForgeKind::gitlab;
  gitlab.host = "gitlab.com";
  gitlab.login = "backup";
  gitlab.token = Secret::of("glpat-secret");

  MirrorTarget t = mirror_target("");
  t.releases = {{"v1", "f1"}, {"v2", "f2"}};
  for (int i = 0; i < 30; ++i) t.history.push_back({std::nullopt, i % 2 == 0, "run " + std::to_string(i)});

  const json connected = json::parse(write_json_compact(build_target_view(t, {gitlab})).value());
  EXPECT_EQ(connected["accountLabel"], "backup \u00B7 GitLab");
  EXPECT_EQ(connected["forge"], "gitlab");
  EXPECT_EQ(connected["webUrl"], "https://gitlab.com/ns/app");
  EXPECT_EQ(connected["status"], "pending");
  EXPECT_EQ(connected["releases"], 2);
  ASSERT_EQ(connected["history"].size(), 12u);
  EXPECT_EQ(connected["history"][0]["text"], "run 0");
  EXPECT_EQ(connected["history"][11]["text"], "run 11");

  const json removed = json::parse(write_json_compact(build_target_view(t, {})).value());
  EXPECT_EQ(removed["accountLabel"], "gitlab.com:backup");
  EXPECT_EQ(removed["forge"], "github");
  EXPECT_EQ(removed["host"], "");
  EXPECT_EQ(removed["webUrl"], "https:///ns/app");

  DriveAccount me;
  me.id = "google:me@example.com";
  me.email = "me@example.com";
  me.quota_limit = 100;
  DriveTarget d = drive_target("");
  d.account = "google:google:me@example.com";
  d.history = t.history;
  const json gone = json::parse(write_json_compact(build_drive_target_view(d, {me})).value());
  EXPECT_EQ(gone["email"], "me@example.com");
  EXPECT_EQ(gone["status"], "");
  EXPECT_TRUE(gone["quotaLimit"].is_null());
  EXPECT_TRUE(gone["webUrl"].is_null());
  EXPECT_EQ(gone["history"].size(), 30u);
  d.account = me.id;
  d.folder_id = "F1";
  const json known = json::parse(write_json_compact(build_drive_target_view(d, {me})).value());
  EXPECT_EQ(known["quotaLimit"], 100);
  EXPECT_EQ(known["webUrl"], "https://drive.google.com/drive/folders/F1");
}

TEST_F(RepoViewTest, SavedReleasesLatestFirstAndNews) {
  RelWatch rel;
  const Timestamp feb = sys_days{2026y / February / 1};
  rel.saved["a"] = {"A", "stable", "2026-01-01T00:00:00Z", std::nullopt, "a", {"x.zip"}, 1};
  rel.saved["b"] = {"B", "stable", std::nullopt, feb, "b", {"x.zip", "y.zip"}, 2};
  rel.saved["c"] = {"C", "pre", std::nullopt, std::nullopt, "c", {}, 4};
  rel.saved["d"] = {"D", "stable", "2026-01-01T00:00:00Z", std::nullopt, "d", {}, 8};
  ReleaseView v = build_release_view(rel, std::nullopt);
  std::vector<std::string> order;
  for (const auto& s : v.saved) order.push_back(s.tag);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "d", "c"}));
  EXPECT_EQ(v.saved[0].files, 2u);
  EXPECT_EQ(v.saved_bytes, 15u);

  struct Case {
    const char* name;
    bool notify, backup;
    std::optional<std::string> seen;
    bool latest, news;
  } cases[] = {
      {"nothing watched", false, false, "v0", true, false},
      {"backup, nothing seen", false, true, std::nullopt, true, true},
      {"notify, seen the latest", true, false, "v2", true, false},
      {"notify, seen an older one", true, false, "v1", true, true},
      {"no latest release", true, true, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelWatch r;
    r.notify = c.notify;
    r.backup = c.backup;
    r.seen = c.seen;
    if (c.latest) r.latest = RelInfo{"v2", "Two", "stable", std::nullopt};
    EXPECT_EQ(build_release_view(r, std::nullopt).news, c.news);
  }
}

TEST_F(RepoViewTest, ActivityAndAnalysisAreReadAtBuildTime) {
  RepoEntry repo = test::make_repo("Octo", "app");
  start(with_backup({repo}));
  state->set_repo_activity(repo.id,
                           RepoDownloading{42, std::nullopt, std::numeric_limits<double>::infinity()});
  state->analyzing.with([&](std::unordered_set<std::string>& ids) { ids.insert(repo.id); });
  const std::string text = write_repo_view(build_repo_view(*state, repo, state->settings_snapshot()));
  EXPECT_NE(text.find(R"("activity":{"kind":"downloading","received":42,"total":null,"speed":null})"),
            std::string::npos)
      << text;
  EXPECT_TRUE(json::parse(text)["analyzing"].get<bool>());
}

}  // namespace
}  // namespace kestrin
