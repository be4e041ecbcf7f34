/*
 * Feeds tables of release names, filters and releases through the helpers that turn release data
 * into file names and notes, and compares exact results. Name building and the path check are tied
 * together: whatever the two name functions return must pass is_single_path_component. Filter
 * strings go through split_patterns first, and its lower-cased patterns are what filter_takes
 * receives. The notes test switches the shared interface language and has to switch it back.
 */
#include "forge/release_files.hpp"

#include <gtest/gtest.h>

#include "model/text.hpp"

namespace kestrin {
namespace {

TEST(ReleaseNames, FolderAndFileNamesStayInsideTheirFolder) {
  struct Case {
    std::string raw, folder, file;
  };
  // File names keep characters that folder names lose: "v1@home#1" becomes "v1_home_1" as a folder
  // but stays as it is for a file. Names that are empty or just dots take a fallback word, even
  // "...", which the path check itself would accept.
  const std::vector<Case> cases = {
      {"1.0/beta", "1.0_beta", "1.0_beta"},
      {"???", "___", "___"},
      {"", "release", "datei"},
      {".", "release", "datei"},
      {"..", "release", "datei"},
      {"...", "release", "datei"},
      {"1.0+build", "1.0+build", "1.0+build"},
      {"a:b.zip", "a_b.zip", "a_b.zip"},
      {"v2 (final) ünï", "v2 (final) ünï", "v2 (final) ünï"},
      {"x\\y|z*\"<>", "x_y_z____", "x_y_z____"},
      {"tab\there\x7f", "tab_here_", "tab_here_"},
      {"v1@home#1", "v1_home_1", "v1@home#1"},
      {"../..", ".._..", ".._.."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(release_folder_name(c.raw), c.folder);
    EXPECT_EQ(release_file_name(c.raw), c.file);
    EXPECT_TRUE(is_single_path_component(release_folder_name(c.raw)));
    EXPECT_TRUE(is_single_path_component(release_file_name(c.raw)));
  }
  // The length argument keeps the NUL inside "a\0b"; built from the literal alone, the string
  // would end at "a".
  for (const std::string& bad :
       std::vector<std::string>{"", ".", "..", "a/b", "a\\b", std::string("a\0b", 3), "/"})
    EXPECT_FALSE(is_single_path_component(bad)) << bad;
  for (std::string good : {"v1", "...", ".hidden", "1.0 (2)"}) EXPECT_TRUE(is_single_path_component(good));
}

TEST(ReleaseNames, SanitizeNameKeepsParenthesesAndBlanksButNotPlus) {
  EXPECT_EQ(sanitize_name("app (2).zip"), "app (2).zip");
  EXPECT_EQ(sanitize_name("app+x/y.zip"), "app_x_y.zip");
  EXPECT_EQ(sanitize_name("Ärger 1.0.tar.gz"), "Ärger 1.0.tar.gz");
}

TEST(ReleaseFilter, PatternsAndMatching) {
  EXPECT_EQ(split_patterns(" Windows, *.EXE;\n!sha256 ,, ;\u00a0"),
            (std::vector<std::string>{"windows", "*.exe", "!sha256"}));
  EXPECT_TRUE(split_patterns(" , ;\n ").empty());
  EXPECT_EQ(split_patterns("ÄPP"), std::vector<std::string>{"äpp"});

  struct Glob {
    std::string pattern, name;
    bool match;
  };
  const std::vector<Glob> globs = {
      {"*.zip", "app.zip", true},
      {"?.zip", "a.zip", true},
      {"?.zip", "ab.zip", false},
      {"?", "ä", false},
      {"??", "ä", true},
      {"*", "", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"*.tar.gz", "x.tar.gz.sig", false},
      {"*a*a*a*a*b", std::string(60, 'a'), false},
      {"app", "app.zip", false},
  };
  for (const auto& g : globs) EXPECT_EQ(glob_match(g.pattern, g.name), g.match) << g.pattern << " " << g.name;

  struct Take {
    std::string filter, name;
    bool taken;
  };
  // A pattern without wildcards matches inside the name, unlike in glob_match. A filter with
  // nothing but exclusions takes the rest, and a lone "!" excludes nothing.
  const std::vector<Take> takes = {
      {"", "anything.bin", true},
      {" ;, ", "anything.bin", true},
      {"windows, *.exe, !sha256", "App-Windows-x64.zip", true},
      {"windows, *.exe, !sha256", "setup.exe", true},
      {"windows, *.exe, !sha256", "setup.exe.sha256", false},
      {"windows, *.exe, !sha256", "app-linux.tar.gz", false},
      {"!*.sig", "app.zip", true},
      {"!*.sig", "app.zip.sig", false},
      {"! ", "app.zip", true},
      {"*.ZIP", "app.zip", true},
      {"linux", "App-LINUX.AppImage", true},
  };
  for (const auto& t : takes)
    EXPECT_EQ(filter_takes(split_patterns(t.filter), t.name), t.taken) << t.filter << " " << t.name;
}

TEST(ReleaseNotes, NameKindDateAndSourceInBothLanguages) {
  ForgeRelease r;
  r.tag = "v2";
  r.body = "Fixes.";
  r.published = "2024-02-01T00:00:00Z";
  EXPECT_EQ(release_notes(r, "pre", "github.com/octo/tool"),
            "# v2\n\n- Tag: v2\n- Art: Vorschau\n- Veröffentlicht: 2024-02-01T00:00:00Z\n"
            "- Quelle: https://github.com/octo/tool\n\nFixes.\n");
  // The expectations below do not leave the test on failure, so the language is still reset at the
  // end.
  set_ui_english(true);
  r.name = "Second";
  r.published.reset();
  r.body.clear();
  EXPECT_EQ(
      release_notes(r, "nightly", "gitlab.com/g/s/t"),
      "# Second\n\n- Tag: v2\n- Kind: Nightly\n- Published: –\n- Source: https://gitlab.com/g/s/t\n\n\n");
  set_ui_english(false);
}

}  // namespace
}  // namespace kestrin
