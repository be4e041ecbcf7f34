#include "mirror/release_copy.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace kestrin {
namespace {

ForgeRelease fixed_release() {
  ForgeRelease r;
  r.id = 42;
  r.tag = "v1.0";
  r.name = "Kestrin 1.0";
  r.body = "Erste Ausgabe\nmit Umlauten: äöü";
  r.published = "2026-01-01T00:00:00Z";
  r.assets = {{"b.zip", 20, "https://x/b", 1}, {"a.tar.gz", std::nullopt, "https://x/a", 2}};
  return r;
}

// The values were computed outside the program (64-bit FNV-1a from
// 0x14650fb0739d0383 over "Kestrin 1.0\x01Erste Ausgabe\nmit Umlauten:
// äöü\x01false\x01a.tar.gz:0,b.zip:20"); fingerprints stored by earlier
// versions must keep matching.
TEST(ReleaseFingerprint, IsTheStoredHashOfNameBodyFlagAndFiles) {
  ForgeRelease r = fixed_release();
  EXPECT_EQ(release_fingerprint(r), "e114716d8257be9b");
  std::reverse(r.assets.begin(), r.assets.end());
  r.tag = "another tag";
  r.id = 7;
  r.published.reset();
  r.assets[0].url = "https://elsewhere";
  EXPECT_EQ(release_fingerprint(r), "e114716d8257be9b");
  r.prerelease = true;
  EXPECT_EQ(release_fingerprint(r), "933121c74415a88e");
  EXPECT_EQ(fmt::format("{:016x}", release_hash("")), "14650fb0739d0383");
}

TEST(NextChangedRelease, YieldsWhatTheBackupLacksOrHoldsOld) {
  ForgeRelease a = fixed_release();
  a.tag = "a";
  ForgeRelease big = a;
  big.tag = "big";
  big.assets.push_back({"huge.iso", kReleaseFileLimit + 1, "https://x/h", 3});
  ForgeRelease b = a;
  b.tag = "b";
  const TextMap stored = {{"a", release_fingerprint(a)}, {"big", release_fingerprint(big)}, {"b", "0"}};
  ForgeRelease a_held = a;
  a_held.assets.pop_back();  // lacks a.tar.gz, whose size is unknown
  const std::vector<ForgeRelease> source = {a, big, b};

  // A release with a file over the limit is complete without it; a stale fingerprint is changed.
  std::vector<ForgeRelease> backup = {a, big, b};
  EXPECT_EQ(next_changed_release(source, 0, stored, backup), 2u);
  EXPECT_EQ(next_changed_release(source, 3, stored, backup), std::nullopt);
  // A file missing by name, a release missing by tag.
  backup = {a_held};
  EXPECT_EQ(next_changed_release(source, 0, stored, backup), 0u);
  EXPECT_EQ(next_changed_release(source, 1, stored, backup), 1u);
  // Without a stored fingerprint.
  backup = {a, big};
  EXPECT_EQ(next_changed_release(source, 0, {}, backup), 0u);
}

TEST(GitlabPackageNames, KeepToWhatGitlabAccepts) {
  const std::vector<std::pair<std::string, std::string>> versions = {
      {"v1..2/beta", "v1._2_beta"}, {"ä1", "_1"},  {"", "0"}, {".", "0"}, {"...", "._."},
      {"1.0+b_2-x", "1.0+b_2-x"},   {"v 1", "v_1"}};
  for (const auto& [tag, version] : versions) EXPECT_EQ(gitlab_package_version(tag), version) << tag;

  const std::vector<std::pair<std::string, std::string>> files = {
      {"app.zip", "app.zip"},
      {"my app (x64).zip", "my_app__x64_-23c0eac0.zip"},
      {"app (x64).zip", "app__x64_-e612fab4.zip"},
      {"app [x64].zip", "app__x64_-557a93f8.zip"},
      {"...", "datei-14ac5950"},
      {"ä", "_-99850500"},
      {".hidden", ".hidden"},
  };
  for (const auto& [name, file] : files) EXPECT_EQ(gitlab_package_file(name), file) << name;
}

}  // namespace
}  // namespace kestrin
