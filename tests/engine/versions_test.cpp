/*
 * Checks how the stored versions of a repository are named, found again and thinned out on disk.
 * Host, owner and name give the folder; repository name, cleaned branch, local time and the start
 * of the commit give the file name, which parsing must turn back into the same parts or refuse.
 * Listing rests on both: it keeps the regular files whose parsed branch fits and sorts them newest
 * first. Pruning relies on that order, as it keeps the front of the list and deletes the rest.
 * Names hold local times, so tests that compare instants fix the time zone first. The last tests
 * cover the shortcut file and the removal of empty folders.
 */
#include "engine/versions.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "model/services.hpp"
#include "support/temp_dir.hpp"
#include "support/time_zone.hpp"

namespace kestrin {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::system_clock;

// Gives an instant that does not depend on the zone a test has set, so it can say what a local
// name must mean: 09:30 in Berlin in May is utc(2024, 5, 1, 7, 30, 0).
system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days{std::chrono::year{y} / mo / d} + std::chrono::hours(h) + std::chrono::minutes(mi) +
         seconds(s);
}

// Version times are local: each test fixes the zone so names map to known instants.
class VersionsOnDisk : public test::SandboxTest {
 protected:
  // Set before the test body runs and kept until the test ends; "093000" in a name is then 09:30
  // UTC with offset 0.
  test::ScopedTimeZone zone{"UTC0"};
};

// The public GitHub host gets no folder of its own, whatever its case, but a host that only
// resembles it does. A bad host gives no folder at all, while a bad owner segment or name is just
// skipped: "../x" becomes "x".
TEST(RepoBackupFolder, BuildsFromHostOwnerSegmentsAndName) {
  const fs::path root = "/backups";
  // Texts with a NUL inside are built with their length, since a plain literal would end at the
  // NUL.
  const struct {
    std::string host;
    std::string owner;
    std::string name;
    std::optional<fs::path> folder;
  } cases[] = {
      {"github.com", "octo", "app", root / "octo/app"},
      {"GitHub.COM", "octo", "app", root / "octo/app"},
      {"git.example.org", "group/sub", "app", root / "git.example.org/group/sub/app"},
      {"github.co", "octo", "app", root / "github.co/octo/app"},
      {"github.com.", "octo", "app", root / "github.com./octo/app"},
      // The host is refused rather than dropped: "." or ".." would land in another host's tree.
      {"github.com:8443", "octo", "app", std::nullopt},
      {"", "octo", "app", std::nullopt},
      {".", "octo", "app", std::nullopt},
      {"..", "octo", "app", std::nullopt},
      {"a/b", "octo", "app", std::nullopt},
      {"a\\b", "octo", "app", std::nullopt},
      {std::string("git\0lab", 7), "octo", "app", std::nullopt},
      // Owner segments and names that cannot be folder names are left out.
      {"git.example.org", "group//sub", "app", root / "git.example.org/group/sub/app"},
      {"git.example.org", "/group", "app", root / "git.example.org/group/app"},
      {"github.com", "../x", "app", root / "x/app"},
      {"github.com", "c:", "app", root / "app"},
      {"github.com", "a\\b/o", "app", root / "o/app"},
      {"github.com", "octo", "..", root / "octo"},
      {"github.com", "octo", std::string("a\0b", 3), root / "octo"},
      // With nothing left of owner and name there is no repository folder.
      {"github.com", "", "", std::nullopt},
      {"git.example.org", "..", ".", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repo_backup_folder(root, c.host, c.owner, c.name), c.folder)
        << c.host << " | " << c.owner << " | " << c.name;
  }
}

// The host without a folder of its own is the configured one: once it is "forge.test",
// "github.com" is a host like others and gets its folder.
TEST(RepoBackupFolder, LeavesOutTheConfiguredGithubHost) {
  const ServiceAddresses saved = services();
  ServiceAddresses local = saved;
  local.github_host = "forge.test";
  set_services(local);
  EXPECT_EQ(repo_backup_folder("/b", "Forge.Test", "octo", "app"), fs::path("/b/octo/app"));
  EXPECT_EQ(repo_backup_folder("/b", "github.com", "octo", "app"), fs::path("/b/github.com/octo/app"));
  // The addresses hold for the whole process and must be put back. The checks above are EXPECTs,
  // so this line is reached even when one of them fails.
  set_services(saved);
}

// Separators and reserved characters become "+", control characters "-", and a byte that is not
// UTF-8 becomes U+FFFD; other letters stay. The count goes by character: NEL has two bytes and
// gives one "-". Different branches can end up with the same part, as "a/b" and "a|b" would both
// give "a+b".
TEST(SanitizeBranch, ReplacesWhatFileNamesCannotHold) {
  const struct {
    std::string branch;
    std::string part;
  } cases[] = {
      {"feature/login", "feature+login"},
      {"release/1.0", "release+1.0"},
      {"a|b", "a+b"},
      {"\"*/:<>?\\|", "+++++++++"},
      {"a\tb", "a-b"},
      {std::string("a\0b", 3), "a-b"},
      {"x\x7f\xc2\x85y", "x--y"},  // DEL and the C1 control NEL
      {"größe-ñ-分支", "größe-ñ-分支"},
      {"a\xff", "a\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_branch_for_file_name(c.branch), c.part) << c.branch;
}

// Time, commit and ending have a fixed form, so all that stands between "app_" and the time is the
// branch, underscores included: "app_old_main_..." gives "old_main". The repository name and
// ".zip" must match in case, the commit must have exactly seven hex digits, and it is returned in
// lower case.
TEST(VersionName, IsReadBackOrRefused) {
  test::ScopedTimeZone zone(test::kBerlinRules);
  // 09:30 with an offset of 7200 seconds is 07:30 UTC. The January case has 3600, so the same
  // clock time there is 08:30 UTC.
  const LocalDateTime summer{utc(2024, 5, 1, 7, 30, 0), 7200};
  const struct {
    const char* file_name;
    std::optional<VersionName> parsed;
  } cases[] = {
      {"app_main_2024-05-01_093000_abc1234.zip", VersionName{"main", "abc1234", summer}},
      {"app_feature_x_2024-05-01_093000_ABC1234.zip", VersionName{"feature_x", "abc1234", summer}},
      {"app_old_main_2024-05-01_093000_abc1234.zip", VersionName{"old_main", "abc1234", summer}},
      {"app_main_2024-01-15_093000_abc1234.zip",
       VersionName{"main", "abc1234", {utc(2024, 1, 15, 8, 30, 0), 3600}}},
      {"app_main_2024-05-01_093000_abc1234.ZIP", std::nullopt},
      {"app_main_2024-05-01_093000_abc12345.zip", std::nullopt},
      {"app_main_2024-05-01_093000_abc123.zip", std::nullopt},
      {"app_main_2024-05-01_093000_abc123g.zip", std::nullopt},
      {"app__2024-05-01_093000_abc1234.zip", std::nullopt},
      {"App_main_2024-05-01_093000_abc1234.zip", std::nullopt},
      {"app-old_main_2024-05-01_093000_abc1234.zip", std::nullopt},
      {".app_main_2024-05-01_093000_abc1234.zip.part", std::nullopt},
      {"app_2024-05-01_093000_abc1234.zip", std::nullopt},
      {"2024-05-01_093000_abc1234.zip", std::nullopt},
      {"app_main_2024-02-30_093000_abc1234.zip", std::nullopt},
      {"app_main_2024-05-01_243000_abc1234.zip", std::nullopt},
      {"app_main_2024-5-1_093000_abc1234.zip", std::nullopt},
      {"app_main_2024-05-01-093000_abc1234.zip", std::nullopt},
      {"app_main_2024-05-01_093000_.zip", std::nullopt},
      // The hour skipped when summer time starts; the one repeated when it ends gives its first instant.
      {"app_main_2024-03-31_023000_abc1234.zip", std::nullopt},
      {"app_main_2024-10-27_023000_abc1234.zip",
       VersionName{"main", "abc1234", {utc(2024, 10, 27, 0, 30, 0), 7200}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version_file_name("app", c.file_name), c.parsed) << c.file_name;
}

TEST(VersionName, MadeFromLocalTimesRoundTrips) {
  test::ScopedTimeZone zone(test::kBerlinRules);
  const std::string commit = "ABCDEF0123456789abcdef0123456789abcdef01";
  // A summer time, a winter time whose local date is already the next day (00:59:59 on January
  // 16), the first pass of the repeated hour, and the first instant of summer time, 03:00 local.
  for (const auto instant : {utc(2024, 5, 1, 7, 30, 0), utc(2024, 1, 15, 23, 59, 59),
                             utc(2024, 10, 27, 0, 30, 0), utc(2024, 3, 31, 1, 0, 0)}) {
    const LocalDateTime created = to_local_date_time(instant);
    const std::string name = version_file_name("app", "feature/x", commit, created);
    const auto parsed = parse_version_file_name("app", name);
    ASSERT_TRUE(parsed.has_value()) << name;
    // The branch comes back in its cleaned form, "feature+x"; the slash cannot be recovered from
    // the name. The name keeps the commit's capitals, and parsing lowers them.
    EXPECT_EQ(*parsed, (VersionName{"feature+x", "abcdef0", created})) << name;
  }
  EXPECT_EQ(version_file_name("app", "feature/x", commit, to_local_date_time(utc(2024, 5, 1, 7, 30, 0))),
            "app_feature+x_2024-05-01_093000_ABCDEF0.zip");

  // Both instants of the repeated hour have one name; it reads back as the first of them.
  const LocalDateTime second_pass = to_local_date_time(utc(2024, 10, 27, 1, 30, 0));
  // 01:30 UTC is after the change, so 02:30 is shown with one hour's offset. An hour earlier,
  // 00:30 UTC was 02:30 as well, with two.
  EXPECT_EQ(second_pass.utc_offset_seconds, 3600);
  const std::string repeated = version_file_name("app", "main", "abc1234", second_pass);
  EXPECT_EQ(repeated, "app_main_2024-10-27_023000_abc1234.zip");
  EXPECT_EQ(parse_version_file_name("app", repeated)->created,
            (LocalDateTime{utc(2024, 10, 27, 0, 30, 0), 7200}));

  // The name shows the time's own offset, not the zone of the moment.
  zone.use("UTC0");
  // 07:30 UTC plus the stored 7200 seconds gives 093000 although the zone is now UTC. A commit
  // shorter than seven characters goes in whole, and such a name would not parse.
  EXPECT_EQ(version_file_name("app", "main", "abc", LocalDateTime{utc(2024, 5, 1, 7, 30, 0), 7200}),
            "app_main_2024-05-01_093000_abc.zip");
  // An empty branch leaves two underscores in a row, which the parser refuses.
  EXPECT_FALSE(parse_version_file_name("app", version_file_name("app", "", commit, second_pass)).has_value());
}

// Makes missing parent folders too. The content is only filler; tests care about the size. An
// ASSERT returns from the function it stands in, which is why this one returns nothing.
void write_file(const fs::path& path, std::size_t size) {
  fs::create_directories(path.parent_path());
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  const std::string bytes(size, 'z');
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

std::vector<std::string> names_of(const std::vector<VersionFile>& versions) {
  std::vector<std::string> names;
  for (const auto& v : versions) names.push_back(v.file_name);
  return names;
}

// Names must parse and belong to a regular file. The folder and the two links have valid names
// with the latest dates, so they would head the list if only the name counted.
TEST_F(VersionsOnDisk, ListsPlainFileVersionsOfTheBranchNewestFirst) {
  const fs::path folder = dir.path() / "octo" / "app";
  write_file(folder / "app_main_2024-05-01_093000_aaaaaaa.zip", 10);
  write_file(folder / "app_main_2024-06-01_093000_bbbbbbb.zip", 20);
  write_file(folder / "app_Main_2024-06-01_093000_CCCCCCC.zip", 30);  // equal time, greater name first
  write_file(folder / "app_main_2023-12-31_235959_ddddddd.zip", 40);
  write_file(folder / "app_feature+x_2024-07-01_093000_eeeeeee.zip", 50);
  write_file(folder / ".app_main_2024-08-01_093000_fffffff.zip.part", 60);
  write_file(folder / "app_main_2024-08-01_093000_fffffff.ZIP", 60);
  write_file(folder / "app-old_main_2024-08-01_093000_fffffff.zip", 60);
  write_file(folder / "Repository.url", 5);
  fs::create_directories(folder / "Releases");
  fs::create_directories(folder / "app_main_2024-09-01_093000_0000000.zip");
  fs::create_symlink(folder / "app_main_2024-05-01_093000_aaaaaaa.zip",
                     folder / "app_main_2024-10-01_093000_1111111.zip");
  fs::create_symlink("/nowhere", folder / "app_main_2024-11-01_093000_2222222.zip");

  // Host and branch are compared without regard to case: "Main" finds the files of "main" as well.
  const auto main = list_repo_versions(dir.path(), "GITHUB.com", "octo", "app", "Main");
  // The two files of June 1 have the same time, so the name decides: "m" sorts after "M" by byte
  // value, and the greater name comes first.
  EXPECT_EQ(names_of(main),
            (std::vector<std::string>{
                "app_main_2024-06-01_093000_bbbbbbb.zip", "app_Main_2024-06-01_093000_CCCCCCC.zip",
                "app_main_2024-05-01_093000_aaaaaaa.zip", "app_main_2023-12-31_235959_ddddddd.zip"}));
  ASSERT_EQ(main.size(), 4u);
  // The branch keeps the case of the file name, while the commit is lowered from "CCCCCCC".
  EXPECT_EQ(main[1], (VersionFile{"app_Main_2024-06-01_093000_CCCCCCC.zip",
                                  folder / "app_Main_2024-06-01_093000_CCCCCCC.zip", "Main", "ccccccc",
                                  LocalDateTime{utc(2024, 6, 1, 9, 30, 0), 0}, 30}));
  EXPECT_EQ(main[3].size, 40u);

  // The branch asked for is cleaned before it is compared, so "feature/x" finds "feature+x".
  const auto feature = list_repo_versions(dir.path(), "github.com", "octo", "app", "feature/x");
  EXPECT_EQ(names_of(feature), (std::vector<std::string>{"app_feature+x_2024-07-01_093000_eeeeeee.zip"}));
}

// The texts of a listed version are made valid UTF-8, with U+FFFD for a bad byte. The path must
// stay equal to the one written, or the file could not be opened through it.
TEST_F(VersionsOnDisk, ListsNamesThatAreNotUtf8UnderTheirExactPath) {
  const fs::path folder = dir.path() / "git.example.org" / "group" / "app";
  const LocalDateTime created = to_local_date_time(utc(2024, 5, 1, 9, 30, 0));
  const std::string raw = version_file_name("app", "b\xff", "abc1234", created);
  write_file(folder / raw, 7);
  // The bad byte stands inside the time, so this is no version of any branch; the last check would
  // find it under "main" otherwise.
  write_file(folder / "app_main_2024-05-01_0930\xff_abc1234.zip", 7);

  const auto versions = list_repo_versions(dir.path(), "git.example.org", "group", "app", "b\xff");
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].file_name, "app_b\xEF\xBF\xBD_2024-05-01_093000_abc1234.zip");
  EXPECT_EQ(versions[0].branch, "b\xEF\xBF\xBD");
  EXPECT_EQ(versions[0].path, folder / raw);
  EXPECT_TRUE(fs::is_regular_file(versions[0].path));
  EXPECT_TRUE(list_repo_versions(dir.path(), "git.example.org", "group", "app", "main").empty());
}

// A missing repository folder and a plain file in place of the backup folder both give an empty
// list, not an error.
TEST_F(VersionsOnDisk, NoListingWithoutAReadableFolder) {
  write_file(dir.path() / "octo" / "app" / "app_main_2024-05-01_093000_abc1234.zip", 1);
  write_file(dir.path() / "plain", 1);
  EXPECT_TRUE(list_repo_versions(dir.path(), "github.com", "octo", "other", "main").empty());
  EXPECT_TRUE(list_repo_versions(dir.path() / "plain", "github.com", "octo", "app", "main").empty());
  // A host "." or ".." appended unchecked would reach the public host's folder octo/app (or the folder
  // above the backup folder) and hand its versions to pruning.
  EXPECT_TRUE(list_repo_versions(dir.path(), ".", "octo", "app", "main").empty());
  EXPECT_TRUE(list_repo_versions(dir.path() / "x", "..", "octo", "app", "main").empty());
  // The same file is found under the right host, so the empty lists above are not due to a missing
  // file.
  EXPECT_EQ(list_repo_versions(dir.path(), "github.com", "octo", "app", "main").size(), 1u);
}

// At least one version stays even when keep is 0: of 3 stored, 2 are deleted. Only deletions that
// happen are counted: with 5 stored and 3 kept two are due, but if one of them has already
// vanished the result is 1.
TEST_F(VersionsOnDisk, PruneKeepsTheNewestAndCountsSuccessfulDeletions) {
  const struct {
    int stored;
    std::uint32_t keep;
    std::size_t deleted;
    bool one_vanishes;  // another job deleted one of the oldest first
  } cases[] = {
      {5, 3, 2, false}, {5, 3, 1, true},  {3, 5, 0, false},
      {3, 3, 0, false}, {3, 0, 2, false}, {1, 0, 0, false},
  };
  for (const auto& c : cases) {
    const fs::path folder = dir.path() / "octo" / "app";
    fs::remove_all(folder);
    for (int day = 1; day <= c.stored; ++day) {
      write_file(folder / ("app_main_2024-05-0" + std::to_string(day) + "_093000_abc1234.zip"), 1);
    }
    const auto versions = list_repo_versions(dir.path(), "github.com", "octo", "app", "main");
    ASSERT_EQ(versions.size(), static_cast<std::size_t>(c.stored));
    // The list is newest first, so the last entry is the oldest and among those to be deleted.
    if (c.one_vanishes) fs::remove(versions.back().path);

    EXPECT_EQ(prune_versions(versions, c.keep), c.deleted) << c.stored << " keep " << c.keep;
    // The same lower bound of one, worked out apart from the result: for 3 stored and keep 0 it is
    // min(3, max(0, 1)) = 1. What is left must be exactly that many entries from the front of the
    // earlier list.
    const std::size_t kept = std::min<std::size_t>(c.stored, std::max<std::uint32_t>(c.keep, 1));
    const auto left = list_repo_versions(dir.path(), "github.com", "octo", "app", "main");
    EXPECT_EQ(left, std::vector<VersionFile>(versions.begin(), versions.begin() + kept));
  }
}

// The list is built by hand, because a listing leaves folders out. The folder is empty, and
// fs::remove() would delete an empty folder as it does a file, so pruning has to check the type
// itself.
TEST_F(VersionsOnDisk, PruneNeverDeletesAFolder) {
  const fs::path folder = dir.path() / "app";
  fs::create_directories(folder / "old");
  write_file(folder / "new.zip", 1);
  const LocalDateTime t{};
  const std::vector<VersionFile> versions = {{"new.zip", folder / "new.zip", "main", "abc1234", t, 1},
                                             {"old", folder / "old", "main", "abc1234", t, 0}};
  EXPECT_EQ(prune_versions(versions, 1), 0u);
  EXPECT_TRUE(fs::is_directory(folder / "old"));
}

// The type is written as "struct stat" because a function has the same name.
struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

TEST_F(VersionsOnDisk, RepositoryUrlIsWrittenWithCrLfAndOnlyWhenItChanges) {
  const fs::path folder = dir.path() / "octo" / "app";
  const fs::path shortcut = folder / "Repository.url";
  const std::string url = "https://github.com/octo/app";

  // A missing folder is not created for the sake of the shortcut, and a file in its place is left
  // as it is.
  write_repository_url(folder, url);
  EXPECT_FALSE(fs::exists(folder));
  write_file(dir.path() / "file", 1);
  write_repository_url(dir.path() / "file", url);
  EXPECT_EQ(test::read_file(dir.path() / "file"), "z");

  fs::create_directories(folder);
  write_repository_url(folder, url);
  EXPECT_EQ(test::read_file(shortcut), "[InternetShortcut]\r\nURL=https://github.com/octo/app\r\n");

  // An unchanged shortcut keeps its file: every rewrite goes through a rename and gives a new inode.
  const ino_t first = stat_of(shortcut).st_ino;
  write_repository_url(folder, url);
  EXPECT_EQ(stat_of(shortcut).st_ino, first);

  // The whole content is compared, not just the address: plain line feeds here, and an extra empty
  // line below, each cause a rewrite.
  dir.write("octo/app/Repository.url", "[InternetShortcut]\nURL=https://github.com/octo/app\n");
  write_repository_url(folder, url);
  EXPECT_EQ(test::read_file(shortcut), "[InternetShortcut]\r\nURL=https://github.com/octo/app\r\n");

  dir.write("octo/app/Repository.url", "[InternetShortcut]\r\nURL=https://github.com/octo/app\r\n\r\n");
  write_repository_url(folder, url);
  EXPECT_EQ(test::read_file(shortcut), "[InternetShortcut]\r\nURL=https://github.com/octo/app\r\n");

  write_repository_url(folder, url + "/tree/dev");
  EXPECT_EQ(test::read_file(shortcut), "[InternetShortcut]\r\nURL=https://github.com/octo/app/tree/dev\r\n");

  // A rewrite goes through a second file that is renamed, and none of those may be left in the
  // folder.
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(folder)) entries.push_back(e.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{"Repository.url"});
}

// A folder that still holds something counts as success and stays, so callers can try without
// looking first. A missing folder and a path that is a file are errors, and the file is not
// deleted.
TEST_F(VersionsOnDisk, RemoveDirIfEmpty) {
  const fs::path empty = dir.path() / "empty";
  const fs::path holding = dir.path() / "holding";
  fs::create_directories(empty);
  fs::create_directories(holding);
  write_repository_url(holding, "https://example.org");
  write_file(dir.path() / "file", 1);

  EXPECT_TRUE(remove_dir_if_empty(empty).ok());
  EXPECT_FALSE(fs::exists(empty));

  EXPECT_TRUE(remove_dir_if_empty(holding).ok());
  EXPECT_TRUE(fs::exists(holding / "Repository.url"));

  const auto missing = remove_dir_if_empty(dir.path() / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

  EXPECT_FALSE(remove_dir_if_empty(dir.path() / "file").ok());
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "file"));
}

}  // namespace
}  // namespace kestrin
