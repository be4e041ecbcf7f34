// One repository to one Drive target, with the fake Google and a bare copy
// real git made.
#include "cloud/drive_pass.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "drive_test_support.hpp"
#include "engine/local_copies.hpp"
#include "model/text.hpp"

namespace kestrin {
namespace {

namespace fs = std::filesystem;
using test::drive_target;
using test::FakeGoogle;
using test::FakeReply;
using test::git_in;

class DrivePassTest : public test::DriveFixture {
 protected:
  Result<std::string, UploadFailure> pass(const std::string& repo_id = "octo/tool", std::size_t i = 0) {
    const RepoEntry repo = *state->find_repo(repo_id);
    return drive_upload_target(*state, repo, repo.drive.at(i), cancel);
  }
  std::string pass_text(const std::string& repo_id = "octo/tool") {
    auto r = pass(repo_id);
    return r ? *r : "failed: " + r.error().text;
  }
  std::string pass_error(const std::string& repo_id = "octo/tool") {
    auto r = pass(repo_id);
    return r ? "succeeded: " + *r : r.error().text;
  }
  // A file of the given name in the Git folder, as if uploaded earlier.
  void old_bundle(const std::string& git_folder, const std::string& name) {
    google.add_file(name, git_folder, "old");
  }
  std::vector<std::string> upload_names() const {
    std::vector<std::string> out;
    for (const auto& u : google.uploads()) out.push_back(u.name);
    return out;
  }

  CancelToken cancel;
};

TEST(DriveNames, SafeNamesBundleNamesAndTheirTimes) {
  EXPECT_EQ(drive_safe_name("a<b>c:d\"e/f\\g|h?i*j"), "a_b_c_d_e_f_g_h_i_j");
  EXPECT_EQ(drive_safe_name(" ..tab\there\x7f\xc2\x85ü. "), "tab_here__ü");
  EXPECT_EQ(drive_safe_name(" ... "), "");
  const Timestamp t = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + std::chrono::hours{5} +
                      std::chrono::minutes{6} + std::chrono::seconds{7};
  EXPECT_EQ(bundle_file_name("my:tool", "0123456789abcdef", t), "my_tool_2026-03-04_05-06-07_0123456.bundle");
  EXPECT_EQ(bundle_file_name("...", "", t), "_2026-03-04_05-06-07_.bundle");
  struct Case {
    const char* file;
    std::optional<std::string> time;
  };
  for (const Case& c : std::vector<Case>{
           {"my_tool_2026-03-04_05-06-07_0123456.bundle", "2026-03-04_05-06-07"},
           {"my_tool_2026-03-04_05-06-07.bundle", "2026-03-04_05-06-07"},
           {"my_tool_2026-03-04_05-06-0.bundle", std::nullopt},
           {"my_tool_2026-03-04-05-06-07_x.bundle", std::nullopt},
           {"other_2026-03-04_05-06-07_0123456.bundle", std::nullopt},
           {"my_tool_2026-03-04_05-06-07_0123456.zip", std::nullopt},
       })
    EXPECT_EQ(parse_bundle_time(c.file, "my:tool"), c.time) << c.file;
}

TEST_F(DrivePassTest, BacksUpTheCopyOnceAndAgainOnlyWhenItsBundleIsGone) {
  begin();
  const fs::path copy = seed_copy();
  ASSERT_EQ(local_copy_path(*state, *state->find_repo("octo/tool")), copy);

  const std::string text = pass_text();
  auto bundles = files_below("Kestrin/octo/tool/Git/");
  ASSERT_EQ(bundles.size(), 1u) << text;
  const test::FakeDriveItem bundle = bundles.front();
  EXPECT_EQ(text, "Bündel " + format_size(bundle.content.size()) + " hochgeladen");
  EXPECT_TRUE(bundle.name.starts_with("tool_") &&
              bundle.name.ends_with("_" + second.substr(0, 7) + ".bundle"))
      << bundle.name << ": named after the followed branch's head";
  // What Drive holds is a whole bundle of exactly the copy's refs.
  dir.write("fetched.bundle", bundle.content);
  git_in(std::nullopt, {"bundle", "verify", (dir / "fetched.bundle").string()});
  git_in(std::nullopt,
         {"clone", "--quiet", "--mirror", (dir / "fetched.bundle").string(), (dir / "clone").string()});
  EXPECT_EQ(git_in(dir / "clone", {"for-each-ref", "--format=%(objectname) %(refname)"}),
            git_in(copy, {"for-each-ref", "--format=%(objectname) %(refname)"}));

  const DriveTarget t = target();
  EXPECT_EQ(t.last_bundle, bundle.name);
  EXPECT_EQ(t.last_refs, refs_fingerprint(copy));
  EXPECT_EQ(t.last_head, second);
  EXPECT_EQ(t.bundles, 1u);
  EXPECT_EQ(t.bytes, bundle.content.size());
  ASSERT_TRUE(t.folder_id);
  EXPECT_EQ(drive_path(*t.folder_id), "Kestrin/octo/tool");
  ASSERT_TRUE(account().root_id);
  EXPECT_EQ(drive_path(*account().root_id), "Kestrin");
  EXPECT_TRUE(fs::is_empty(mirror_temp_folder(*state, false))) << "the staged bundle left with its folder";
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].at("client_id"), test::kTestBuiltinId);
  EXPECT_EQ(grants[0].at("refresh_token"), test::kRefreshToken);

  // Unchanged: no session at all.
  state->config.with([&](AppConfig& c) { c.repos[0].drive[0] = t; });
  EXPECT_EQ(pass_text(), "Unverändert – nichts hochzuladen");
  EXPECT_EQ(google.uploads().size(), 1u);
  EXPECT_EQ(grants.size(), 1u) << "the access token was kept";

  // The bundle trashed by hand: packed again although the refs are the same.
  google.set_trashed(bundle.id, true);
  clock.advance(std::chrono::seconds(5));
  EXPECT_TRUE(pass_text().starts_with("Bündel "));
  EXPECT_EQ(google.uploads().size(), 2u);
  EXPECT_EQ(google.delete_attempts(), std::vector<std::string>{});
}

TEST_F(DrivePassTest, KeepsTheNewestAndTheProtectedBundle) {
  begin({drive_target("drive-1", 2)});
  seed_copy();
  ASSERT_TRUE(pass());
  const DriveTarget t = target();
  const std::string git_folder = google.item(files_below("Kestrin/octo/tool/Git/")[0].id)->parents[0];
  // Three older ones; the oldest is what the target names as its last upload, with the refs unchanged.
  old_bundle(git_folder, "tool_2019-01-01_00-00-00_9999999.bundle");
  old_bundle(git_folder, "tool_2020-01-01_00-00-00_aaaaaaa.bundle");
  old_bundle(git_folder, "tool_2021-01-01_00-00-00_bbbbbbb.bundle");
  old_bundle(git_folder, "tool_2022-01-01_00-00-00_ccccccc.bundle");
  old_bundle(git_folder, "notes.txt");
  state->config.with(
      [&](AppConfig& c) { c.repos[0].drive[0].last_bundle = "tool_2020-01-01_00-00-00_aaaaaaa.bundle"; });

  EXPECT_EQ(pass_text(), "2 ältere in den Drive-Papierkorb");
  std::vector<std::string> left;
  for (const auto& f : files_below("Kestrin/octo/tool/Git/")) left.push_back(f.name);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left,
            (std::vector<std::string>{"notes.txt", "tool_2020-01-01_00-00-00_aaaaaaa.bundle",
                                      "tool_2022-01-01_00-00-00_ccccccc.bundle", t.last_bundle.value()}));
  EXPECT_EQ(target().bundles, 3u) << "the newest two and the protected one";
  EXPECT_EQ(google.delete_attempts(), std::vector<std::string>{});
}

TEST_F(DrivePassTest, FolderLevelsFollowHostAndOwnerAndRebuildWhatWasTrashed) {
  struct Case {
    const char* host;
    const char* owner;
    const char* name;
    const char* path;
  };
  for (const Case& c : std::vector<Case>{
           {"gitlab.example.org", "grp/sub", "app", "Kestrin/gitlab.example.org/grp/sub/app"},
           {"GitHub.com", "octo", "tool", "Kestrin/octo/tool"},
           {"github.com", "octo", "...", "Kestrin/octo/_"},
       }) {
    RepoEntry repo = test::make_repo(c.owner, c.name, std::nullopt);
    repo.host = c.host;
    state.reset();
    begin({drive_target("drive-1")}, repo);
    EXPECT_EQ(pass_error(repo.id),
              "Noch keine lokale Kopie – Kestrin holt sie beim nächsten Lauf (oder „Jetzt sichern“).")
        << c.path;
    auto folder = target(repo.id).folder_id;
    ASSERT_TRUE(folder) << c.path;
    EXPECT_EQ(drive_path(*folder), c.path);
  }

  // The repository folder trashed: the chain is walked again, the product folder kept.
  const std::string repo_id = "octo/...";
  const std::string old_folder = *target(repo_id).folder_id;
  const std::string root = *account().root_id;
  google.set_trashed(old_folder, true);
  (void)pass(repo_id);
  EXPECT_NE(*target(repo_id).folder_id, old_folder);
  EXPECT_EQ(*account().root_id, root);
  // The product folder trashed (with what is in it): made again and stored.
  google.set_trashed(root, true);
  google.set_trashed(*target(repo_id).folder_id, true);
  (void)pass(repo_id);
  EXPECT_NE(*account().root_id, root);
  EXPECT_EQ(drive_path(*target(repo_id).folder_id), "Kestrin/octo/_");
}

TEST_F(DrivePassTest, WarnsOnceWhenAlmostFullAndStopsWhenFull) {
  begin();
  seed_copy();
  auto quota = [&](const char* limit, const char* usage, const char* trash) {
    google.set_quota({{"limit", limit}, {"usage", usage}, {"usageInDriveTrash", trash}});
  };
  auto warnings = [&] { return desktop.calls_named("notify").size(); };
  quota("1000000000", "900000000", "0");
  ASSERT_TRUE(pass());
  EXPECT_EQ(warnings(), 1u);
  EXPECT_TRUE(account().quota_warned);
  EXPECT_EQ(account().quota_usage, 900000000u);
  (void)pass();
  quota("1000000000", "860000000", "0");
  (void)pass();
  EXPECT_EQ(warnings(), 1u) << "silent until below 85 %";
  quota("1000000000", "840000000", "0");
  (void)pass();
  EXPECT_FALSE(account().quota_warned);
  quota("1000000000", "950000000", "0");
  (void)pass();
  EXPECT_EQ(warnings(), 2u);

  // Full: nothing sent, the trash named.
  state->config.with([](AppConfig& c) { c.repos[0].drive[0].last_refs.reset(); });
  const std::size_t sessions = google.uploads().size();
  quota("1000000000", "999900000", "5242880");
  const std::string error = pass_error();
  EXPECT_TRUE(error.starts_with("Google Drive ist voll: noch " + format_size(100000) +
                                " frei, diese Sicherung braucht "))
      << error;
  EXPECT_TRUE(
      error.ends_with(" Kestrin hat nichts hochgeladen und nichts gelöscht. Am schnellsten: den "
                      "Drive-Papierkorb leeren (5,0 MB belegt)."))
      << error;
  EXPECT_EQ(google.uploads().size(), sessions);
}

TEST_F(DrivePassTest, AReleaseFileThatNoLongerFitsAfterAnEarlierOneIsNotSent) {
  RepoEntry repo = test::make_repo("octo", "tool", std::nullopt);
  repo.host = "github.com";
  repo.rel.backup = true;
  for (const char* tag : {"v1", "v2"}) {
    SavedRel saved;
    saved.folder = tag;
    repo.rel.saved[tag] = saved;
  }
  begin({drive_target("drive-1")}, repo);
  state->config.with([&](AppConfig& c) { c.settings.backup_dir = backup(); });
  seed_copy();
  constexpr std::uint64_t kMiB = 1024 * 1024;
  // 4 MiB free: the bundle and the first file (1.5 MiB, with the 1 MiB margin) fit; the second (2 MiB)
  // would fit into what was free at the start, but no longer into what the first one left.
  dir.write("backup/octo/tool/Releases/v1/one.bin", std::string(3 * kMiB / 2, 'a'));
  dir.write("backup/octo/tool/Releases/v2/two.bin", std::string(2 * kMiB, 'b'));
  google.set_quota({{"limit", std::to_string(100 * kMiB)},
                    {"usage", std::to_string(96 * kMiB)},
                    {"usageInDriveTrash", "0"}});

  const std::string error = pass_error();
  std::vector<std::string> sent;
  for (const auto& file : files_below("Kestrin/")) sent.push_back(file.name);
  ASSERT_EQ(sent.size(), 2u) << error;
  const auto bundle = files_below("Kestrin/octo/tool/Git/");
  ASSERT_EQ(bundle.size(), 1u);
  EXPECT_EQ(files_below("Kestrin/octo/tool/Releases/").at(0).name, "one.bin");
  const std::uint64_t left = 4 * kMiB - bundle[0].content.size() - 3 * kMiB / 2;
  EXPECT_EQ(error, "Google Drive ist voll: noch " + format_size(left) +
                       " frei, eine Release-Datei braucht 2,0 MB. Das Git-Bündel ist gesichert, die übrigen "
                       "Release-Dateien wurden nicht hochgeladen.");
  EXPECT_EQ(target().last_bundle, bundle[0].name) << "the bundle is recorded";
}

TEST_F(DrivePassTest, UploadsReleaseFilesOnceAndNeverThroughALink) {
  RepoEntry repo = test::make_repo("octo", "tool", std::nullopt);
  repo.host = "github.com";
  repo.rel.backup = true;
  repo.rel.keep = 2;
  SavedRel one;
  one.folder = "v1";
  repo.rel.saved["v1"] = one;
  SavedRel sneaky;
  sneaky.folder = "../../outside";
  repo.rel.saved["v0"] = sneaky;
  AppConfig unused;
  begin({drive_target("drive-1")}, repo);
  state->config.with([&](AppConfig& c) { c.settings.backup_dir = backup(); });
  seed_copy();
  const fs::path rel = backup() / "octo" / "tool" / "Releases";
  dir.write("backup/octo/tool/Releases/v1/tool.tar.gz", "tarball");
  dir.write("backup/octo/tool/Releases/v1/tool.zip.part", "half");
  dir.write("secret.txt", "private");
  fs::create_symlink(dir / "secret.txt", rel / "v1" / "linked.txt");
  dir.write("outside/evil.bin", "nope");

  const std::string text = pass_text();
  EXPECT_TRUE(text.ends_with(", 1 Release-Datei(en)")) << text;
  auto sent = files_below("Kestrin/octo/tool/Releases/");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(drive_path(sent[0].id), "Kestrin/octo/tool/Releases/v1/tool.tar.gz");
  EXPECT_EQ(sent[0].content, "tarball");

  // Same name and size: skipped. An old release folder in Drive stays while fewer than keep are saved.
  const std::string releases_folder = google.item(google.item(sent[0].id)->parents[0])->parents[0];
  const std::string stale = google.add_folder("v0-old", releases_folder);
  state->config.with([](AppConfig& c) { c.repos[0].rel.saved.erase("v0"); });
  EXPECT_EQ(pass_text(), "Unverändert – nichts hochzuladen");
  EXPECT_FALSE(google.item(stale)->trashed);
  SavedRel two;
  two.folder = "v2";
  state->config.with([&](AppConfig& c) { c.repos[0].rel.saved["v2"] = two; });
  (void)pass();
  EXPECT_TRUE(google.item(stale)->trashed) << "trashed once saved holds keep";
  EXPECT_FALSE(google.item(google.item(sent[0].id)->parents[0])->trashed);
}

TEST_F(DrivePassTest, RefreshesWithTheClientTheAccountWasConnectedWith) {
  begin();
  seed_copy();
  // The fake binds each refresh token to its client, as Google does.
  std::map<std::string, std::string> bound = {{test::kRefreshToken, test::kTestBuiltinId}};
  google.on_grant("refresh_token", [&](const std::map<std::string, std::string>& form) {
    grants.push_back(form);
    if (bound[form.at("refresh_token")] != form.at("client_id"))
      return FakeReply::json(R"({"error":"unauthorized_client"})", 401);
    return FakeReply::json(nlohmann::json{{"access_token", FakeGoogle::kAccessToken}}.dump());
  });
  // An own client loaded after the account was connected through the built-in one.
  state->config.with([](AppConfig& c) { c.settings.google_client_id = "own-1.apps.googleusercontent.com"; });
  (void)store_secret(state->secrets(), std::string(kGoogleClientSecretKey), std::string("own-secret"));
  EXPECT_TRUE(pass()) << pass_error();
  EXPECT_EQ(grants.back().at("client_id"), test::kTestBuiltinId);

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  const std::string keyring =
      "Der Schlüsselbund des Systems ist gesperrt oder nicht erreichbar – bitte entsperren und erneut "
      "versuchen.";
  const std::vector<Case> cases = {
      {"own client gone",
       [&] {
         state->config.with([](AppConfig& c) {
           c.settings.drive_accounts[0].own_client = true;
           c.settings.google_client_id.reset();
         });
       },
       "Der eigene Google-Zugang dieses Drive-Kontos fehlt – bitte die Datei erneut laden oder das Konto neu "
       "verbinden."},
      {"no built-in client",
       [&] {
         ServiceAddresses s = services();
         s.google_client_id.clear();
         set_services(s);
       },
       "Dieses Kestrin hat keinen eingebauten Google-Zugang – bitte das Drive-Konto mit einem eigenen Zugang "
       "neu verbinden."},
      {"refresh token revoked",
       [&] {
         google.on_grant("refresh_token", [](const std::map<std::string, std::string>&) {
           return FakeReply::json(R"({"error":"invalid_grant"})", 400);
         });
       },
       "Der Google-Zugang ist abgelaufen oder wurde widerrufen – bitte das Drive-Konto neu verbinden."},
      {"keyring locked", [&] { store.set_unavailable(true); }, keyring},
      {"no refresh token",
       [&] {
         (void)store_secret(state->secrets(), "drive:" + std::string(test::kDriveAccountId), std::nullopt);
       },
       "Für dieses Drive-Konto fehlt der Zugang – bitte neu verbinden."},
      {"account removed",
       [&] { state->config.with([](AppConfig& c) { c.settings.drive_accounts.clear(); }); },
       "Das Google-Drive-Konto ist nicht mehr verbunden."},
  };
  for (const Case& c : cases) {
    const ServiceAddresses saved = services();
    access_token_cache().remove(test::kDriveAccountId);
    c.arrange();
    EXPECT_EQ(pass_error(), c.error) << c.name;
    set_services(saved);
    store.set_unavailable(false);
    state->config.with([](AppConfig& c) {
      if (!c.settings.drive_accounts.empty()) c.settings.drive_accounts[0].own_client = false;
    });
  }
}

TEST_F(DrivePassTest, ANothingOnThisPcRepositoryNeedsACleanInterimCopy) {
  RepoEntry repo = test::make_repo("octo", "tool", std::nullopt);
  repo.host = "github.com";
  repo.no_local = true;
  repo.mirror.source_status = "error";
  repo.mirror.source_text = "Arbeitsort nicht erreichbar.";
  begin({drive_target("drive-1")}, repo);
  EXPECT_EQ(pass_error(), "Arbeitsort nicht erreichbar.");
  state->config.with([](AppConfig& c) { c.repos[0].mirror.source_text.reset(); });
  EXPECT_EQ(pass_error(), "Der Arbeitsort wurde nicht sauber geholt – nichts hochgeladen.");
  state->config.with([](AppConfig& c) { c.repos[0].mirror.source_status = "ok"; });
  EXPECT_EQ(pass_error(), "Der Zwischenstand fehlt – „Jetzt sichern“ holt den Arbeitsort und lädt ihn hoch.");
  EXPECT_TRUE(google.uploads().empty());
}

}  // namespace
}  // namespace kestrin
