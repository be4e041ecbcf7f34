/*
 * Checks what is read from a snapshot zip: the names at the top of the repository's folder and the
 * best-ranked README there, cut at a byte limit. The tests write an archive into a sandbox folder
 * and compare the result. No result at all means that the archive could not be read, while a
 * result without a README means that it was read but gave no usable one.
 */
#include "ai/snapshot_overview.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>

#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace kestrin {
namespace {

namespace fs = std::filesystem;
using test::ZipEntry;

class SnapshotOverviewTest : public test::SandboxTest {
 protected:
  // Each call replaces the same snapshot.zip, so a test can read several archives one after the
  // other.
  std::optional<SnapshotOverview> read(const std::vector<ZipEntry>& entries) {
    const fs::path zip = dir / "snapshot.zip";
    test::write_zip(zip, entries);
    return read_snapshot_overview(zip);
  }
};

TEST_F(SnapshotOverviewTest, TopLevelNamesAndReadmeOfTheRepositoryFolder) {
  const auto got = read({{"r-main/", ""},
                         {"r-main/README.md", "# r"},
                         {"r-main/src/a.c", "int a;"},
                         {"r-main/src/b.c", "int b;"},
                         {"r-main/docs/", ""},
                         {"stray-at-root.txt", "x"},
                         {"r-main/src/README.md", "not the top level"}});
  ASSERT_TRUE(got);
  // Sorted by bytes, so the capital R comes first and "docs/" moves ahead of "src/". The two files
  // in "src" give one entry, and the file outside "r-main" gives none.
  EXPECT_EQ(got->entries, (std::vector<std::string>{"README.md", "docs/", "src/"}));
  EXPECT_EQ(got->readme_name, "README.md");
  EXPECT_EQ(got->readme_text, "# r");
}

TEST(ReadmeRank, ByNameInAsciiLowerCase) {
  // Lower is better. Names that begin with "readme" but have no listed ending fall to 4 with ".md"
  // and to 5 otherwise, and a name that does not begin with it has no rank.
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {{"README.md", 0},
                                                                         {"readme.MARKDOWN", 1},
                                                                         {"Readme.txt", 2},
                                                                         {"README", 2},
                                                                         {"readme.rst", 3},
                                                                         {"README.org", 3},
                                                                         {"readme.adoc", 3},
                                                                         {"README-de.md", 4},
                                                                         {"readme_old", 5},
                                                                         {"README.html", 5},
                                                                         {"read.me", std::nullopt},
                                                                         {"docs.md", std::nullopt},
                                                                         {"XREADME.md", std::nullopt}};
  for (const auto& [name, rank] : cases) EXPECT_EQ(readme_rank(name), rank) << name;
}

TEST_F(SnapshotOverviewTest, BetterRankWinsAndTheFirstOfEqualRank) {
  // Readme.txt and README both have rank 2, so their order in the archive decides.
  const auto equal = read({{"r/Readme.txt", "first"}, {"r/README", "second"}, {"r/readme_old", "worse"}});
  ASSERT_TRUE(equal);
  EXPECT_EQ(equal->readme_name, "Readme.txt");
  EXPECT_EQ(equal->readme_text, "first");

  // Rank 0 beats the two of rank 2, although readme.md comes last.
  const auto better = read({{"r/Readme.txt", "first"}, {"r/README", "second"}, {"r/readme.md", "best"}});
  ASSERT_TRUE(better);
  EXPECT_EQ(better->readme_name, "readme.md");
  EXPECT_EQ(better->readme_text, "best");

  const auto none = read({{"r/docs/README.md", "in a folder"}, {"r/read.me", "no"}});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->readme_name);
  EXPECT_FALSE(none->readme_text);
}

TEST_F(SnapshotOverviewTest, HoldsTheFirst120NamesAndStillFindsALateReadme) {
  // Archive order is the reverse of byte order, so the first 120 met are n199 … n080.
  std::vector<ZipEntry> entries;
  for (int i = 199; i >= 0; --i) {
    char name[16];
    std::snprintf(name, sizeof name, "n%03d", i);
    entries.push_back({std::string("r/") + name, "x"});
    // The 151st entry, well past the 120 names held, so the README search must go on after the
    // list is full.
    if (i == 50) entries.push_back({"r/readme.txt", "late"});
  }
  const auto got = read(entries);
  ASSERT_TRUE(got);
  // The 120 names held are sorted and the first 60 of them are kept: n080 to n139. The smaller
  // names n000 to n079 came too late to be held.
  ASSERT_EQ(got->entries.size(), 60u);
  EXPECT_EQ(got->entries.front(), "n080");
  EXPECT_EQ(got->entries.back(), "n139");
  EXPECT_TRUE(std::is_sorted(got->entries.begin(), got->entries.end()));
  EXPECT_EQ(got->readme_name, "readme.txt");
  EXPECT_EQ(got->readme_text, "late");
}

TEST_F(SnapshotOverviewTest, ReadmeIsCutAtItsByteLimitAndACutCharacterBecomesReplacement) {
  // "ä" is two bytes and straddles the limit.
  std::string text(kReadmeMaxBytes - 1, 'a');
  text += "ä";
  text.resize(300'000, 'b');
  const auto got = read({{"r/README.md", text}});
  ASSERT_TRUE(got && got->readme_text);
  // One byte of room is left for the two of "ä". The half that was read becomes U+FFFD, which
  // takes three bytes, so the text ends up two bytes longer than the limit.
  EXPECT_EQ(*got->readme_text, std::string(kReadmeMaxBytes - 1, 'a') + "\xEF\xBF\xBD");
}

TEST_F(SnapshotOverviewTest, OnlyTheReadmeLimitIsInflated) {
  // 64 MiB of zeros shrink to a small archive, so its size on disk says little about what reading
  // it whole would take.
  const auto got = read({{"r/README.md", std::string(64u << 20, '\0')}});
  ASSERT_TRUE(got && got->readme_text);
  EXPECT_EQ(got->readme_text->size(), kReadmeMaxBytes);
  EXPECT_EQ(got->readme_text->find_first_not_of('\0'), std::string::npos);
}

TEST_F(SnapshotOverviewTest, EncryptedReadmeGivesTheEntriesWithoutReadme) {
  // AES depends on how libzip was built. The 1 asks whether it can encrypt, which writing this
  // archive needs.
  if (!zip_encryption_method_supported(ZIP_EM_AES_256, 1)) GTEST_SKIP() << "libzip without AES";
  const auto got = read({{"r/README.md", "secret", true, true}, {"r/src/main.c", "int main;"}});
  ASSERT_TRUE(got);
  // A zip keeps its names readable even when the contents are encrypted, so the list is complete
  // and only the README is lacking.
  EXPECT_EQ(got->entries, (std::vector<std::string>{"README.md", "src/"}));
  EXPECT_FALSE(got->readme_name);
  EXPECT_FALSE(got->readme_text);
}

TEST_F(SnapshotOverviewTest, WhatIsNoWholeArchiveGivesNone) {
  EXPECT_FALSE(read_snapshot_overview(dir / "missing.zip"));
  EXPECT_FALSE(read_snapshot_overview(dir.write("text.zip", "this is no archive")));

  test::write_zip(dir / "whole.zip", {{"r/README.md", "# r"}, {"r/a.c", "a"}, {"r/b.c", "b"}});
  std::string bytes = test::read_file(dir / "whole.zip");
  // Shows that the archive is readable as written, so the failure below comes from the cut alone.
  ASSERT_TRUE(read_snapshot_overview(dir / "whole.zip"));
  // Cut inside the central directory: its end record is gone.
  bytes.resize(bytes.size() - 40);
  EXPECT_FALSE(read_snapshot_overview(dir.write("cut.zip", bytes)));
}

}  // namespace
}  // namespace kestrin
