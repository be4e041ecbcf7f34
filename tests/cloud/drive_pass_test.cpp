// One repository to one Drive target, with the fake Google and a bare copy
// real git made.
#include "cloud/drive_pass.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>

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
  // Takes a copy of the repository out of the state and uploads to its target i. What the pass
  // learns (folder ids, last bundle, counts) is written to the state, so tests read it back
  // through target() and not from this copy. A test that wants changed settings must store them
  // before calling.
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
  // Spaces and dots at both ends go. The tab, the DEL byte and the two-byte control character
  // U+0085 each become one underscore, while ü, also two bytes, stays: the name is read by
  // character, not by byte.
  EXPECT_EQ(drive_safe_name(" ..tab\there\x7f\xc2\x85ü. "), "tab_here__ü");
  // Nothing is left here, so a caller needs a fallback; drive_level_name uses "_", as seen below.
  EXPECT_EQ(drive_safe_name(" ... "), "");
  const Timestamp t = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + std::chrono::hours{5} +
                      std::chrono::minutes{6} + std::chrono::seconds{7};
  // The name holds the time to the second, then the first seven characters of the commit. Two
  // bundles of one commit made in the same second would share a name, so tests below move the
  // clock between uploads.
  EXPECT_EQ(bundle_file_name("my-tool", "0123456789abcdef", t), "my-tool_2026-03-04_05-06-07_0123456.bundle");
  EXPECT_EQ(bundle_file_name("my:tool", "0123456789abcdef", t),
            drive_level_name("my:tool") + "_2026-03-04_05-06-07_0123456.bundle");

  // Level names: a name Drive takes as it is stands for itself; any other gets a mark of its own, and
  // no two names share one.
  EXPECT_EQ(drive_level_name("tool"), "tool");
  // Cleaning turns .github into github, so the result differs from the name and gets a mark. The
  // mark depends on the uncleaned name, which keeps it apart from a real github.
  EXPECT_EQ(drive_level_name(".github"), "github #554de3ac");
  // The flag forces a mark onto a name that would need none. The test of shared folders below
  // relies on it to leave the plain folder.
  EXPECT_EQ(drive_level_name("github", true), "github #5733c4f2");
  EXPECT_EQ(drive_level_name("..."), "_ #f7d93e17");
  EXPECT_EQ(drive_level_name("a:b").substr(0, 5), "a_b #");
  EXPECT_NE(drive_level_name("github #554de3ac"), "github #554de3ac")
      << "a name in the made form is made too";
  std::set<std::string> seen;
  // insert reports false for a name already in the set. Four of these clean to github, and a:b,
  // a?b and a_b look alike once cleaned, yet all ten must differ.
  for (const char* name :
       {".github", "github", "github.", " github", "github #554de3ac", "...", "_", "a:b", "a_b", "a?b"})
    EXPECT_TRUE(seen.insert(drive_level_name(name)).second) << name;
  struct Case {
    const char* file;
    std::optional<std::string> time;
  };
  // All are read as files of my:tool, whose cleaned prefix is my_tool. The commit part may be
  // absent, but the time must be whole, with an underscore between date and time, and prefix and
  // extension must match.
  for (const Case& c : std::vector<Case>{
           {"my_tool_2026-03-04_05-06-07_0123456.bundle", "2026-03-04_05-06-07"},
           {"my_tool_2026-03-04_05-06-07.bundle", "2026-03-04_05-06-07"},
           {"my_tool_2026-03-04_05-06-0.bundle", std::nullopt},
           {"my_tool_2026-03-04-05-06-07_x.bundle", std::nullopt},
           {"other_2026-03-04_05-06-07_0123456.bundle", std::nullopt},
           {"my_tool_2026-03-04_05-06-07_0123456.zip", std::nullopt},
       })
    EXPECT_EQ(parse_bundle_time(c.file, "my:tool"), c.time) << c.file;
  EXPECT_EQ(parse_bundle_time(bundle_file_name("my:tool", "0123456", t), "my:tool"), "2026-03-04_05-06-07");
  EXPECT_EQ(parse_bundle_time(bundle_file_name(".github", "0123456", t), "github"), std::nullopt);
  EXPECT_EQ(parse_bundle_time(bundle_file_name("github", "0123456", t), ".github"), "2026-03-04_05-06-07")
      << "named as before: only the folder tells whose it is";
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
  // for-each-ref sorts by ref name, so equal output means the same refs at the same objects, with
  // none lost or added.
  EXPECT_EQ(git_in(dir / "clone", {"for-each-ref", "--format=%(objectname) %(refname)"}),
            git_in(copy, {"for-each-ref", "--format=%(objectname) %(refname)"}));

  const DriveTarget t = target();
  EXPECT_EQ(t.last_bundle, bundle.name);
  // The fingerprint and the bundle name work together: a later pass skips the upload if the refs
  // give the same fingerprint and the named bundle is still live in Drive.
  EXPECT_EQ(t.last_refs, refs_fingerprint(copy));
  EXPECT_EQ(t.last_head, second);
  EXPECT_EQ(t.bundles, 1u);
  EXPECT_EQ(t.bytes, bundle.content.size());
  // The stored id is the repository's folder; Git and Releases lie below it. The account keeps the
  // id of the top folder.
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
  // The repacked bundle holds the same commit, so the clock has to move for its name to differ
  // from the trashed one.
  clock.advance(std::chrono::seconds(5));
  EXPECT_TRUE(pass_text().starts_with("Bündel "));
  EXPECT_EQ(google.uploads().size(), 2u);
  EXPECT_EQ(google.delete_attempts(), std::vector<std::string>{});
}

TEST_F(DrivePassTest, KeepsTheNewestAndTheProtectedBundle) {
  begin({drive_target("drive-1", 2)});
  seed_copy();
  ASSERT_TRUE(pass());
  // Read before last_bundle is overwritten below, so t still names the bundle that was really
  // uploaded.
  const DriveTarget t = target();
  // The state stores the repository folder's id, so the Git folder is reached as the parent of the
  // uploaded file.
  const std::string git_folder = google.item(files_below("Kestrin/octo/tool/Git/")[0].id)->parents[0];
  // Three older ones; the oldest is what the target names as its last upload, with the refs unchanged.
  old_bundle(git_folder, "tool_2019-01-01_00-00-00_9999999.bundle");
  old_bundle(git_folder, "tool_2020-01-01_00-00-00_aaaaaaa.bundle");
  old_bundle(git_folder, "tool_2021-01-01_00-00-00_bbbbbbb.bundle");
  old_bundle(git_folder, "tool_2022-01-01_00-00-00_ccccccc.bundle");
  old_bundle(git_folder, "notes.txt");
  state->config.with(
      [&](AppConfig& c) { c.repos[0].drive[0].last_bundle = "tool_2020-01-01_00-00-00_aaaaaaa.bundle"; });

  // With keep at 2, the fresh bundle and the 2022 one stay as the newest, and the 2020 one stays
  // because the target names it. That leaves 2019 and 2021 for the trash. notes.txt is no bundle
  // name, so it is neither counted nor touched.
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
  // Each slash in the owner makes a level, and each level is cleaned on its own, so .hidden gets
  // its mark while grp stays plain. The host is a level except for github.com, which is matched
  // without regard to case.
  for (const Case& c : std::vector<Case>{
           {"gitlab.example.org", "grp/sub", "app", "Kestrin/gitlab.example.org/grp/sub/app"},
           {"GitHub.com", "octo", "tool", "Kestrin/octo/tool"},
           {"gitlab.example.org", "grp/.hidden", "app",
            "Kestrin/gitlab.example.org/grp/hidden #28280da0/app"},
           {"github.com", "octo", "...", "Kestrin/octo/_ #f7d93e17"},  // the last, for what follows
       }) {
    RepoEntry repo = test::make_repo(c.owner, c.name, std::nullopt);
    repo.host = c.host;
    state.reset();
    begin({drive_target("drive-1")}, repo);
    // No copy is seeded, so the pass fails, but only after it made the folder chain and stored its
    // id. That is enough to check the path without uploading.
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
  // A new id proves that the stored one was checked and dropped. Reusing it would put uploads into
  // a folder that lies in the trash.
  EXPECT_NE(*target(repo_id).folder_id, old_folder);
  EXPECT_EQ(*account().root_id, root);
  // The product folder trashed (with what is in it): made again and stored.
  google.set_trashed(root, true);
  google.set_trashed(*target(repo_id).folder_id, true);
  (void)pass(repo_id);
  EXPECT_NE(*account().root_id, root);
  EXPECT_EQ(drive_path(*target(repo_id).folder_id), "Kestrin/octo/_ #f7d93e17");
}

// octo/.github (every organisation may have one) and octo/github on one account: their names clean to the
// same "github".
class SameCleanNameTest : public DrivePassTest {
 protected:
  // Sets up two repositories on one account, one target each with its own id, and a copy for both.
  // The second entry is pushed afterwards because begin takes a single repository.
  void begin_both(std::uint32_t keep) {
    RepoEntry dotted = test::make_repo("octo", ".github", std::nullopt);
    dotted.host = "github.com";
    begin({drive_target("drive-1", keep)}, dotted);
    RepoEntry plain = test::make_repo("octo", "github", std::nullopt);
    plain.host = "github.com";
    plain.remote.default_branch = "main";
    plain.drive = {drive_target("drive-2", keep)};
    state->config.with([&](AppConfig& c) { c.repos.push_back(plain); });
    seed_copy("octo", ".github");
    seed_copy("octo", "github");
  }
  std::string folder_of(const std::string& repo_id) const { return drive_path(*target(repo_id).folder_id); }
  // Lists paths as first parent plus name, so a test can tell from which folder something was
  // trashed. at(0) throws for an item without parents.
  std::vector<std::string> trashed() const {
    std::vector<std::string> out;
    for (const auto& item : google.items())
      if (item.trashed) out.push_back(drive_path(item.parents.at(0)) + "/" + item.name);
    return out;
  }
};

TEST_F(SameCleanNameTest, EachKeepsItsOwnFolderAndItsOwnBundles) {
  begin_both(1);
  for (int round = 0; round < 2; ++round)
    for (const char* id : {"octo/.github", "octo/github"}) {
      // Without a fingerprint the unchanged refs count as new, so each of the four passes packs a
      // bundle.
      state->config.with([&](AppConfig& c) { find_repo_entry(c.repos, id)->drive[0].last_refs.reset(); });
      clock.advance(std::chrono::seconds(2));
      ASSERT_TRUE(pass(id)) << id << ": " << pass_error(id);
    }

  const std::string dotted = folder_of("octo/.github"), plain = folder_of("octo/github");
  EXPECT_EQ(plain, "Kestrin/octo/github");
  EXPECT_EQ(dotted, "Kestrin/octo/" + drive_level_name(".github"));
  EXPECT_TRUE(dotted.starts_with("Kestrin/octo/github #")) << dotted;
  for (const auto& [id, folder] : {std::pair{"octo/.github", dotted}, std::pair{"octo/github", plain}}) {
    const auto kept = files_below(folder + "/Git/");
    ASSERT_EQ(kept.size(), 1u) << id;
    EXPECT_EQ(kept[0].name, target(id).last_bundle) << id;
    EXPECT_EQ(target(id).bundles, 1u) << id;
  }
  // What went to the trash is each one's own older bundle, from its own folder.
  const std::vector<std::string> gone = trashed();
  ASSERT_EQ(gone.size(), 2u);
  // The /Git/ part matters: "Kestrin/octo/github" alone is also the start of the marked folder's
  // path.
  EXPECT_EQ(std::count_if(gone.begin(), gone.end(),
                          [&](const std::string& g) { return g.starts_with(dotted + "/Git/"); }),
            1);
  EXPECT_EQ(std::count_if(gone.begin(), gone.end(),
                          [&](const std::string& g) { return g.starts_with(plain + "/Git/"); }),
            1);
}

TEST_F(SameCleanNameTest, TargetsThatShareAFolderMoveOutAndTrashNothingThere) {
  begin_both(1);
  // The state an earlier build left: both targets on one folder, each with its bundle in it, and a release
  // folder of one of them.
  const std::string root = google.add_folder("Kestrin");
  const std::string shared = google.add_folder("github", google.add_folder("octo", root));
  const std::string git = google.add_folder("Git", shared);
  const std::string dotted_bundle = google.add_file("github_2020-01-01_00-00-00_aaaaaaa.bundle", git, "a");
  const std::string plain_bundle = google.add_file("github_2021-01-01_00-00-00_bbbbbbb.bundle", git, "b");
  const std::string old_release = google.add_folder("v0", google.add_folder("Releases", shared));
  // Both targets get the same folder id and each its own last bundle. With keep at 1 and v1 saved,
  // the v0 release folder would be due for the trash if a pass cleaned up in the shared folder.
  state->config.with([&](AppConfig& c) {
    c.settings.drive_accounts[0].root_id = root;
    c.settings.backup_dir = backup();
    for (RepoEntry& r : c.repos) {
      r.drive[0].folder_id = shared;
      r.drive[0].last_bundle =
          r.name == "github" ? google.item(plain_bundle)->name : google.item(dotted_bundle)->name;
      r.rel.backup = true;
      r.rel.keep = 1;
      r.rel.saved["v1"].folder = "v1";
    }
  });

  ASSERT_TRUE(pass("octo/github")) << pass_error("octo/github");
  // One pass moved both.
  EXPECT_EQ(folder_of("octo/github"), "Kestrin/octo/" + drive_level_name("github", true));
  // The other repository has not had its pass yet, but its stored folder has changed as well, so
  // neither goes on pointing at the shared one.
  EXPECT_EQ(folder_of("octo/.github"), "Kestrin/octo/" + drive_level_name(".github", true));
  EXPECT_NE(folder_of("octo/github"), folder_of("octo/.github"));
  ASSERT_TRUE(pass("octo/.github")) << pass_error("octo/.github");
  EXPECT_EQ(folder_of("octo/.github"), "Kestrin/octo/" + drive_level_name(".github", true));
  for (const char* id : {"octo/.github", "octo/github"}) {
    EXPECT_EQ(files_below(folder_of(id) + "/Git/").size(), 1u) << id;
    EXPECT_EQ(target(id).bundles, 1u) << id;
  }

  EXPECT_EQ(trashed(), std::vector<std::string>{});
  EXPECT_FALSE(google.item(old_release)->trashed);
  EXPECT_EQ(files_below("Kestrin/octo/github/Git/").size(), 2u) << "the shared folder is left as it was";
  // Later passes stay in their own folders.
  ASSERT_TRUE(pass("octo/github"));
  EXPECT_EQ(folder_of("octo/github"), "Kestrin/octo/" + drive_level_name("github", true));
  EXPECT_EQ(trashed(), std::vector<std::string>{});
}

TEST_F(DrivePassTest, WarnsOnceWhenAlmostFullAndStopsWhenFull) {
  begin();
  seed_copy();
  auto quota = [&](const char* limit, const char* usage, const char* trash) {
    google.set_quota({{"limit", limit}, {"usage", usage}, {"usageInDriveTrash", trash}});
  };
  auto warnings = [&] { return desktop.calls_named("notify").size(); };
  // 90 % used gives the first warning. 86 % is lower but not below 85 %, so the account stays
  // marked as warned; 84 % clears the mark, and 95 % then warns a second time. The gap stops a
  // Drive hovering around the limit from warning again and again.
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
  // This leaves 100,000 bytes free. The fingerprint was reset above so that there is something to
  // upload. The trash figure, 5242880 bytes, is 5 × 1024 × 1024 and shows as 5,0 MB.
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

// The full Drive's text is the user's: its sizes take the decimal sign of its language.
TEST(DriveSpaceCheck, TheFullDrivesTextSpeaksOneLanguage) {
  // The language is global to the process, so it is put back at the end. EXPECT and not ASSERT
  // inside the loop keeps a failure from returning before that.
  const bool before = ui_english();
  const struct {
    bool english;
    const char* text;
  } cases[] = {
      {false,
       "Google Drive ist voll: noch 19,1 MB frei, diese Sicherung braucht 48,0 MB. Kestrin hat nichts "
       "hochgeladen und nichts gelöscht. Am schnellsten: den Drive-Papierkorb leeren (2,5 MB belegt)."},
      {true,
       "Google Drive is full: 19.1 MB free, this backup needs 48.0 MB. Kestrin uploaded nothing and "
       "deleted nothing. Quickest: empty the Drive trash (2.5 MB used)."},
  };
  for (const auto& c : cases) {
    set_ui_english(c.english);
    // Sizes count in steps of 1024: 20027801 / 1048576 is 19.1, 50331648 is exactly 48 and the
    // 2621440 in the trash is 2.5. The free bytes are given apart from the quota, which has no
    // limit here.
    DriveSpace space{20027801, DriveQuota{std::nullopt, 0, 2621440}};
    EXPECT_EQ(drive_space_check(space, 50331648, false), std::optional<std::string>(c.text));
  }
  set_ui_english(before);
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
  // The bundle goes up before the release files, so running out of space here costs a release file
  // and not the repository itself.
  ASSERT_EQ(sent.size(), 2u) << error;
  const auto bundle = files_below("Kestrin/octo/tool/Git/");
  ASSERT_EQ(bundle.size(), 1u);
  EXPECT_EQ(files_below("Kestrin/octo/tool/Releases/").at(0).name, "one.bin");
  // What is free after two uploads: the 4 MiB less the bundle and the 1.5 MiB file, so somewhat
  // under 2.5 MiB. The 2 MiB file would fit by itself, but with the 1 MiB margin it needs 3.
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
  // With keep at 2, old release folders go to the trash once two releases are saved; the last part
  // of the test depends on it.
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
  // The link points to a file outside the backup folder; following it would send private content
  // up.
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
  // Makes two saved releases, which reaches keep, so v0-old goes. v1 stays because the saved list
  // still names its folder.
  SavedRel two;
  two.folder = "v2";
  state->config.with([&](AppConfig& c) { c.repos[0].rel.saved["v2"] = two; });
  (void)pass();
  EXPECT_TRUE(google.item(stale)->trashed) << "trashed once saved holds keep";
  EXPECT_FALSE(google.item(google.item(sent[0].id)->parents[0])->trashed);
}

TEST_F(DrivePassTest, AReleaseFileSwappedForALinkAfterTheWalkIsNotSent) {
  RepoEntry repo = test::make_repo("octo", "tool", std::nullopt);
  repo.host = "github.com";
  repo.rel.backup = true;
  SavedRel one;
  one.folder = "v1";
  repo.rel.saved["v1"] = one;
  begin({drive_target("drive-1")}, repo);
  state->config.with([&](AppConfig& c) { c.settings.backup_dir = backup(); });
  seed_copy();
  const fs::path v1 = backup() / "octo" / "tool" / "Releases" / "v1";
  dir.write("backup/octo/tool/Releases/v1/a.bin", "first");
  dir.write("backup/octo/tool/Releases/v1/b.bin", "second");
  dir.write("secret.txt", "private");
  // While the first file goes up, the second is swapped for a link to something else.
  std::atomic<bool> swapped{false};
  google.intercept([&](const test::FakeRequest& r) -> std::optional<FakeReply> {
    // The POST that opens the upload of a.bin names it in its body. By then the release folders
    // were already walked, so b.bin is known as an ordinary file when it is swapped. exchange
    // keeps the swap to one time.
    if (r.method == "POST" && r.body.find("\"a.bin\"") != std::string::npos && !swapped.exchange(true)) {
      fs::remove(v1 / "b.bin");
      fs::create_symlink(dir / "secret.txt", v1 / "b.bin");
    }
    return std::nullopt;
  });

  const std::string text = pass_text();
  ASSERT_TRUE(swapped.load());
  EXPECT_TRUE(text.ends_with(", 1 Release-Datei(en)")) << text;
  std::vector<std::string> sent;
  for (const auto& f : files_below("Kestrin/octo/tool/Releases/")) sent.push_back(f.name + "=" + f.content);
  EXPECT_EQ(sent, std::vector<std::string>{"a.bin=first"});
  // Not even an upload was opened for b.bin, so the link is caught before the first request for
  // it.
  for (const auto& u : google.uploads()) EXPECT_NE(u.name, "b.bin");
}

TEST_F(DrivePassTest, RefreshesWithTheClientTheAccountWasConnectedWith) {
  begin();
  seed_copy();
  // The fake binds each refresh token to its client, as Google does.
  std::map<std::string, std::string> bound = {{test::kRefreshToken, test::kTestBuiltinId}};
  google.on_grant("refresh_token", [&](const std::map<std::string, std::string>& form) {
    grants.push_back(form);
    // operator[] gives an empty string for an unknown refresh token, which differs from a real
    // client id, so that is refused too.
    if (bound[form.at("refresh_token")] != form.at("client_id"))
      return FakeReply::json(R"({"error":"unauthorized_client"})", 401);
    return FakeReply::json(nlohmann::json{{"access_token", FakeGoogle::kAccessToken}}.dump());
  });
  // An own client loaded after the account was connected through the built-in one.
  state->config.with([](AppConfig& c) { c.settings.google_client_id = "own-1.apps.googleusercontent.com"; });
  (void)store_secret(state->secrets(), std::string(kGoogleClientSecretKey), std::string("own-secret"));
  EXPECT_TRUE(pass()) << pass_error();
  // The own client in the settings is ignored because the account is not marked own_client.
  // Refreshing with it would get the 401 above.
  EXPECT_EQ(grants.back().at("client_id"), test::kTestBuiltinId);

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  const std::string keyring =
      "Der Schlüsselbund des Systems ist gesperrt oder nicht erreichbar – bitte entsperren und erneut "
      "versuchen.";
  // The order matters. own_client, the services and the keyring are restored after each case, but
  // the removed own client id, the refusing grant handler, the deleted refresh token and the
  // cleared accounts stay, so the cases that break more come later.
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
    // A cached access token would let the pass go on without asking for a grant, and the fault
    // would not show.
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

TEST_F(DrivePassTest, ATokenRefusedBeforeItsTimeIsRenewedOnceAndTheRequestRepeated) {
  begin();
  seed_copy();
  ASSERT_TRUE(pass()) << pass_error();
  ASSERT_EQ(grants.size(), 1u);
  // Google ends the session long before the hour it announced; the refresh token still works.
  std::vector<std::string> handed_out = {"ya29.second", "ya29.third"};
  google.on_grant("refresh_token", [&](const std::map<std::string, std::string>& form) {
    grants.push_back(form);
    // The first pass left one grant and this one is already pushed, so size 2 gives index 0,
    // ya29.second, and size 3 gives ya29.third. A fourth would throw.
    const std::string token = handed_out.at(grants.size() - 2);
    return FakeReply::json(nlohmann::json{{"access_token", token}, {"expires_in", 3599}}.dump());
  });
  google.reject_access_token(FakeGoogle::kAccessToken);
  // The fake accepts ya29.second from here but is not told of ya29.third, so that one is refused
  // later on.
  google.accept_access_token("ya29.second");
  auto sent_with = [&](const std::string& token) {
    std::size_t n = 0;
    for (const auto& r : fakes.server.requests())
      if (r.header("Authorization") == "Bearer " + token) ++n;
    return n;
  };
  fakes.server.clear_requests();
  state->config.with([](AppConfig& c) { c.repos[0].drive[0].last_refs.reset(); });
  clock.advance(std::chrono::seconds(5));

  const std::string text = pass_text();
  EXPECT_TRUE(text.starts_with("Bündel ")) << text;
  EXPECT_EQ(grants.size(), 2u) << "one refresh";
  EXPECT_EQ(sent_with(FakeGoogle::kAccessToken), 1u) << "only the request that found it refused";
  EXPECT_GT(sent_with("ya29.second"), 3u);
  // The new token has to replace the refused one in the cache, or the next pass would be refused
  // again and spend another refresh.
  EXPECT_EQ(access_token_cache().usable(test::kDriveAccountId, clock.steady_now()), "ya29.second");

  // Refused again and the new one too: one refresh, then the reconnect text.
  google.reject_access_token("ya29.second");
  EXPECT_EQ(pass_error(), "Google-Zugang abgelaufen oder widerrufen – bitte das Drive-Konto neu verbinden.");
  // ya29.third was fetched and refused as well. The pass gives up there instead of refreshing in a
  // loop.
  EXPECT_EQ(grants.size(), 3u);
  // A refresh Google refuses stands as it is.
  google.on_grant("refresh_token", [&](const std::map<std::string, std::string>& form) {
    grants.push_back(form);
    return FakeReply::json(R"({"error":"invalid_grant"})", 400);
  });
  // Puts a refused token back with an hour to run, so the pass starts from the cache, is refused
  // and has to refresh. The text then is that of the failed grant, not of the refused request.
  access_token_cache().put(test::kDriveAccountId, "ya29.second", clock.steady_now() + std::chrono::hours(1));
  EXPECT_EQ(pass_error(),
            "Der Google-Zugang ist abgelaufen oder wurde widerrufen – bitte das Drive-Konto neu verbinden.");
  EXPECT_EQ(grants.size(), 4u);
}

TEST_F(DrivePassTest, AListingThatNeverEndsEndsThePass) {
  begin();
  seed_copy();
  std::atomic<int> pages{0};
  google.intercept([&](const test::FakeRequest& r) -> std::optional<FakeReply> {
    // Just the paged listings are answered here; other lookups go to the fake, so the folders are
    // made and the pass gets as far as listing one.
    if (r.method != "GET" || r.path() != "/drive/v3/files" ||
        r.target.find("nextPageToken") == std::string::npos)
      return std::nullopt;
    ++pages;
    // Each page names a further one, so following them without a cap would not end.
    return FakeReply::json(R"({"files":[{"id":"x","name":"x.txt"}],"nextPageToken":"more"})");
  });
  EXPECT_EQ(pass_error(), "Drive liefert die Liste des Ordners nicht zu Ende (mehr als 100 Seiten).");
  EXPECT_EQ(pages.load(), 100);
  EXPECT_TRUE(google.uploads().empty());
}

TEST_F(DrivePassTest, ANothingOnThisPcRepositoryNeedsACleanInterimCopy) {
  RepoEntry repo = test::make_repo("octo", "tool", std::nullopt);
  repo.host = "github.com";
  repo.no_local = true;
  repo.mirror.source_status = "error";
  repo.mirror.source_text = "Arbeitsort nicht erreichbar.";
  begin({drive_target("drive-1")}, repo);
  // Three causes in turn: the stored source text is shown if there is one, a general text if the
  // status is error without one, and with the status ok the copy itself is lacking, since none was
  // seeded.
  EXPECT_EQ(pass_error(), "Arbeitsort nicht erreichbar.");
  state->config.with([](AppConfig& c) { c.repos[0].mirror.source_text.reset(); });
  EXPECT_EQ(pass_error(), "Der Arbeitsort wurde nicht sauber geholt – nichts hochgeladen.");
  state->config.with([](AppConfig& c) { c.repos[0].mirror.source_status = "ok"; });
  EXPECT_EQ(pass_error(), "Der Zwischenstand fehlt – „Jetzt sichern“ holt den Arbeitsort und lädt ihn hoch.");
  EXPECT_TRUE(google.uploads().empty());
}

}  // namespace
}  // namespace kestrin
