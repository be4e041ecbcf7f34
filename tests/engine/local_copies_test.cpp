/*
 * Checks where local copies and staging files are placed, and that clean-up takes away just what
 * belongs to it. A repository with no_local set gets its copy in the interim folder under the
 * cache; others go to the program's data folder or to a chosen mirror_dir. The tests lay out real
 * files, folders and links in a temporary folder, call one function and look at what is left.
 * Files holding "mine" or "kept" are the ones that have to survive.
 */
#include "engine/local_copies.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "support/engine_fixture.hpp"

namespace kestrin {
namespace {
namespace fs = std::filesystem;

class LocalCopiesTest : public test::EngineFixture {
 protected:
  RepoEntry repo(std::string host, std::string owner, std::string name, bool no_local = false) {
    RepoEntry r = test::make_repo(owner, name);
    r.host = std::move(host);
    r.no_local = no_local;
    return r;
  }
  // Both roots are spelled out by hand, so the results are compared with fixed paths and not with
  // what the engine computes.
  fs::path interim() const { return dir / "cache" / "kestrin" / "Kestrin-Zwischenstand"; }
  fs::path copies() const { return dir / "program" / "Kestrin-Daten" / "Kopien"; }
};

TEST_F(LocalCopiesTest, CopyPathsFollowHostOwnerPathAndName) {
  EngineState& s = start({});
  EXPECT_EQ(interim_folder(s), interim());
  // An owner with slashes becomes nested folders on host "h" but is refused for github.com. The
  // colon before a port turns into an underscore, and a part that would climb out with ".." gives
  // no path at all.
  struct Case {
    RepoEntry repo;
    bool wiki;
    std::optional<fs::path> expected;
  } cases[] = {
      {repo("h", "a/b", "c"), false, copies() / "h" / "a" / "b" / "c.git"},
      {repo("h", "a/b", "c"), true, copies() / "h" / "a" / "b" / "c.wiki.git"},
      {repo("github.com", "octo", "tool", true), false, interim() / "github.com" / "octo" / "tool.git"},
      {repo("git.example.org:8443", "team", "app"), false,
       copies() / "git.example.org_8443" / "team" / "app.git"},
      {repo("github.com", "..", "tool"), false, std::nullopt},
      {repo("github.com", "octo", "../../x"), false, std::nullopt},
      {repo("h/../..", "a", "b"), false, std::nullopt},
      {repo("github.com", "a/b", "c"), false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(local_copy_path(s, c.repo, c.wiki), c.expected)
        << c.repo.host << " " << c.repo.owner << " " << c.repo.name;
  }
  // The staging folder lies under the same root as the copies it serves; true picks the interim
  // root.
  EXPECT_EQ(mirror_temp_folder(s, true), interim() / "_tmp");
  EXPECT_EQ(mirror_temp_folder(s, false), copies() / "_tmp");

  // A chosen folder replaces the root for kept copies only, interim copies stay where they were.
  // The running state picks the change up on the next call.
  s.config.with([&](AppConfig& c) { c.settings.mirror_dir = dir / "chosen"; });
  EXPECT_EQ(local_copy_path(s, repo("h", "a", "c")), dir / "chosen" / "h" / "a" / "c.git");
  EXPECT_EQ(local_copy_path(s, repo("h", "a", "c", true)), interim() / "h" / "a" / "c.git");
  EXPECT_EQ(mirror_temp_folder(s, false), dir / "chosen" / "_tmp");
}

TEST_F(LocalCopiesTest, RemovingAnInterimCopyTakesItsWikiAndEmptiedParentsButNotTheInterimFolder) {
  EngineState& s = start({});
  const RepoEntry gone = repo("gitlab.com", "group/sub", "app", true);
  dir.write("cache/kestrin/Kestrin-Zwischenstand/gitlab.com/group/sub/app.git/HEAD", "x");
  dir.write("cache/kestrin/Kestrin-Zwischenstand/gitlab.com/group/sub/app.wiki.git/HEAD", "x");
  dir.write("cache/kestrin/Kestrin-Zwischenstand/gitlab.com/group/other.git/HEAD", "x");
  dir.write("program/Kestrin-Daten/Kopien/gitlab.com/group/sub/app.git/HEAD", "kept");

  // Both app.git and app.wiki.git go, which empties "sub", so that goes too. "group" still holds
  // other.git and ends the climb. The copy of the same name under the data folder is left alone.
  remove_interim_copy(s, gone);
  EXPECT_FALSE(fs::exists(interim() / "gitlab.com" / "group" / "sub"));
  EXPECT_TRUE(fs::exists(interim() / "gitlab.com" / "group" / "other.git" / "HEAD"));
  EXPECT_EQ(dir.read("program/Kestrin-Daten/Kopien/gitlab.com/group/sub/app.git/HEAD"), "kept");

  // Now "group" and "gitlab.com" run empty one after the other, and the climb ends at the interim
  // folder itself.
  remove_interim_copy(s, repo("gitlab.com", "group", "other", true));
  EXPECT_FALSE(fs::exists(interim() / "gitlab.com"));
  EXPECT_TRUE(fs::is_directory(interim()));

  // A repository kept on this PC has no interim copy to remove.
  RepoEntry kept = gone;
  kept.no_local = false;
  remove_interim_copy(s, kept);
  EXPECT_EQ(dir.read("program/Kestrin-Daten/Kopien/gitlab.com/group/sub/app.git/HEAD"), "kept");
}

TEST_F(LocalCopiesTest, RemovingAnInterimCopyFollowsNoLink) {
  EngineState& s = start({});
  dir.write("elsewhere/octo/tool.git/HEAD", "mine");
  fs::create_directories(interim());
  // The host folder is a link, so the path of the copy leads to real files elsewhere. A plain
  // recursive delete on that path would take them.
  fs::create_directory_symlink(dir / "elsewhere", interim() / "github.com");
  remove_interim_copy(s, repo("github.com", "octo", "tool", true));
  EXPECT_EQ(dir.read("elsewhere/octo/tool.git/HEAD"), "mine");
  EXPECT_TRUE(fs::is_symlink(interim() / "github.com"));
}

TEST_F(LocalCopiesTest, StagingFilesAreMadeExclusivelyAndGoWithTheirHolder) {
  const fs::path tmp = dir / "tmp";
  fs::create_directories(tmp);
  // A fixed time makes the prefix predictable: the milliseconds since the epoch, 1718000000123.
  const auto now = std::chrono::system_clock::time_point{std::chrono::milliseconds{1'718'000'000'123}};
  auto listing = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  {
    // Slash and colon become underscores, while spaces and brackets stay. The inner block matters:
    // both holders end with it, and their files have to be gone afterwards.
    auto first = create_staging_file(tmp, now, "a/b:c (1).zip");
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_EQ(first->path(), tmp / "1718000000123-a_b_c (1).zip");
    // The same name in the same millisecond: a fresh name with the same prefix, and the first is untouched.
    ASSERT_EQ(::write(first->fd(), "held", 4), 4);
    auto second = create_staging_file(tmp, now, "a/b:c (1).zip");
    ASSERT_TRUE(second.ok()) << second.error().message();
    const std::string name = second->path().filename().string();
    EXPECT_TRUE(name.starts_with("1718000000123-")) << name;
    EXPECT_TRUE(name.ends_with("-a_b_c (1).zip")) << name;
    // The second name has eight more characters and a dash, 36 bytes instead of 27. Those eight
    // are not predictable, so only the length is compared.
    EXPECT_EQ(name.size(), std::string("1718000000123-12345678-a_b_c (1).zip").size());
    EXPECT_EQ(dir.read("tmp/1718000000123-a_b_c (1).zip"), "held");
    EXPECT_EQ(listing().size(), 2u);
  }
  EXPECT_TRUE(listing().empty());

  // A long name is cut at a character boundary, so the whole fits in 255 bytes.
  std::string long_name;
  // 200 characters of two bytes each make 400 bytes. The prefix takes 14, which leaves room for
  // 120 whole characters and a name of 254 bytes; cutting at byte 255 would split a character.
  for (int i = 0; i < 200; ++i) long_name += "ä";
  for (int round = 0; round < 2; ++round) {
    auto staged = create_staging_file(tmp, now, long_name);
    ASSERT_TRUE(staged.ok()) << staged.error().message();
    const std::string name = staged->path().filename().string();
    EXPECT_LE(name.size(), 255u);
    EXPECT_GE(name.size(), 253u);
    EXPECT_TRUE(is_valid_utf8(name));
    // The first name is taken, so the prefix grows to 23 bytes and at most 116 characters fit.
    // Both files go at the end of the round, so the next round finds the names free again.
    auto again = create_staging_file(tmp, now, long_name);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_LE(again->path().filename().string().size(), 255u);
    EXPECT_TRUE(is_valid_utf8(again->path().filename().string()));
  }
  // A folder that cannot be one gives the system's error.
  dir.write("plain", "");
  // The parent is a plain file, so the system refuses to create anything below it.
  auto refused = create_staging_file(dir / "plain", now, "a.zip");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), std::errc::not_a_directory);
}

TEST_F(LocalCopiesTest, OnlyWhatJobsLeaveInTheStagingFolderIsRemoved) {
  const fs::path tmp = dir / "copies" / "_tmp";
  dir.write("copies/_tmp/1718000000000-app.zip", "cut off");
  dir.write("copies/_tmp/1718000000000-1a2b3c4d-app.zip", "cut off too");
  dir.write("copies/_tmp/kestrin-bundle-a1B2c3/repo.bundle", "half");
  dir.write("copies/_tmp/notes.txt", "mine");
  dir.write("copies/_tmp/old/1718000000000-app.zip", "mine");
  dir.write("copies/_tmp/kestrin-bundle-a1B2c/x", "mine");  // five characters only
  dir.write("copies/_tmp/-app.zip", "mine");
  dir.write("copies/_tmp/2024/a", "mine");
  // Digits and a dash are not enough for a folder: that pattern counts for files and links
  // directly in the staging folder.
  fs::create_directories(tmp / "123-folder");
  dir.write("elsewhere/target.zip", "mine");
  dir.write("elsewhere/bundle/keep", "mine");
  fs::create_symlink(dir / "elsewhere" / "target.zip", tmp / "1718000000001-link.zip");
  fs::create_directory_symlink(dir / "elsewhere" / "bundle", tmp / "kestrin-bundle-zzzzzz");

  // Gone are the two files with a digit prefix, the bundle folder with a six-character ending and
  // both links. The links are removed themselves, their targets stay, and "old" is not searched
  // although it holds a matching name.
  remove_staging_leftovers(tmp);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"-app.zip", "123-folder", "2024", "kestrin-bundle-a1B2c",
                                            "notes.txt", "old"}));
  EXPECT_EQ(dir.read("copies/_tmp/old/1718000000000-app.zip"), "mine");
  EXPECT_EQ(dir.read("elsewhere/target.zip"), "mine");
  EXPECT_EQ(dir.read("elsewhere/bundle/keep"), "mine");

  // A staging folder that is a link is not entered.
  fs::remove_all(dir / "copies");
  dir.write("elsewhere/1718000000000-app.zip", "mine");
  fs::create_directories(dir / "copies");
  // The name inside would match, so the file survives only if the link is noticed before the
  // folder is listed.
  fs::create_directory_symlink(dir / "elsewhere", tmp);
  remove_staging_leftovers(tmp);
  EXPECT_EQ(dir.read("elsewhere/1718000000000-app.zip"), "mine");
}

}  // namespace
}  // namespace kestrin
