#include "engine/local_copies.hpp"

#include <gtest/gtest.h>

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
  fs::path interim() const { return dir / "cache" / "kestrin" / "Kestrin-Zwischenstand"; }
  fs::path copies() const { return dir / "program" / "Kestrin-Daten" / "Kopien"; }
};

TEST_F(LocalCopiesTest, CopyPathsFollowHostOwnerPathAndName) {
  EngineState& s = start({});
  EXPECT_EQ(interim_folder(s), interim());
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
  EXPECT_EQ(mirror_temp_folder(s, true), interim() / "_tmp");
  EXPECT_EQ(mirror_temp_folder(s, false), copies() / "_tmp");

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

  remove_interim_copy(s, gone);
  EXPECT_FALSE(fs::exists(interim() / "gitlab.com" / "group" / "sub"));
  EXPECT_TRUE(fs::exists(interim() / "gitlab.com" / "group" / "other.git" / "HEAD"));
  EXPECT_EQ(dir.read("program/Kestrin-Daten/Kopien/gitlab.com/group/sub/app.git/HEAD"), "kept");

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
  fs::create_directory_symlink(dir / "elsewhere", interim() / "github.com");
  remove_interim_copy(s, repo("github.com", "octo", "tool", true));
  EXPECT_EQ(dir.read("elsewhere/octo/tool.git/HEAD"), "mine");
  EXPECT_TRUE(fs::is_symlink(interim() / "github.com"));
}

}  // namespace
}  // namespace kestrin
