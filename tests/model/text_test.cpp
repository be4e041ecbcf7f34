/*
 * Runs the text helpers over tables of inputs and expected outputs, from sizes and counts to
 * encodings, repository keys and the language argument. The language choice is a flag shared by
 * the whole process, so tests that switch it use a fixture that saves and restores it. Folder
 * sizes are measured on a real tree in a sandbox folder. Table rows are mostly checked with EXPECT
 * and print their input, so one failing row does not hide the next.
 */
#include "model/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace kestrin {
namespace {

namespace fs = std::filesystem;

// Restores the process-wide language flag so no other test sees a switch made here.
class LanguageFlag : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = ui_english(); }
  void TearDown() override { set_ui_english(saved_); }

 private:
  bool saved_ = false;
};

TEST_F(LanguageFlag, PickTextFollowsTheFlagAtTheMomentOfChoice) {
  set_ui_english(false);
  EXPECT_EQ(pick_text("Fertig", "Done"), "Fertig");
  // The choice is made here and kept as a plain string. A text built before a switch therefore
  // stays in the old language until it is picked again.
  const std::string built_before = pick_text("Abbrechen", "Cancel");

  set_ui_english(true);
  EXPECT_TRUE(ui_english());
  EXPECT_EQ(pick_text("Fertig", "Done"), "Done");
  EXPECT_EQ(built_before, "Abbrechen");

  set_ui_english(false);
  EXPECT_EQ(pick_text("Fertig", "Done"), "Fertig");
}

TEST_F(LanguageFlag, SizeAndCountTextsAreTheSameInBothLanguages) {
  for (bool english : {false, true}) {
    set_ui_english(english);
    EXPECT_EQ(format_size(1572864), "1,5 MB");
    EXPECT_EQ(format_repo_count(1), "1 Repository");
    EXPECT_EQ(format_repo_count(2), "2 Repositories");
  }
}

// The units are powers of 1024, with no decimals for KB, one for MB and two for GB, which is the
// largest. The unit is chosen from the bytes before rounding: 1048575 is still below 1 MB, so it
// rounds to "1024 KB" and not to "1,0 MB".
TEST(FormatSize, UnitsDecimalCommaAndTiesToEven) {
  constexpr std::uint64_t kGiB = 1073741824;
  // Values such as 1.25 and 1.125 are exact in binary, so these are true ties: 1.25 goes to 1,2
  // and 1.75 to 1,8, where rounding half up would give 1,3 for the first. The largest input is one
  // byte short of 2^64, and 2^64 / 2^30 is 17179869184.
  const struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1 KB"},
      {1536, "2 KB"},  // 1.5 KiB: tie, 2 is even
      {2560, "2 KB"},  // 2.5 KiB: tie, 2 is even
      {3584, "4 KB"},  // 3.5 KiB: tie, 4 is even
      {1048575, "1024 KB"},
      {1048576, "1,0 MB"},
      {1572864, "1,5 MB"},
      {1310720, "1,2 MB"},  // 1.25 MiB: tie
      {1835008, "1,8 MB"},  // 1.75 MiB: tie
      {1073741823, "1024,0 MB"},
      {kGiB, "1,00 GB"},
      {kGiB + kGiB / 8, "1,12 GB"},      // 1.125 GiB: tie
      {kGiB + 3 * kGiB / 8, "1,38 GB"},  // 1.375 GiB: tie
      {5368709120, "5,00 GB"},
      {1024 * kGiB, "1024,00 GB"},
      {std::numeric_limits<std::uint64_t>::max(), "17179869184,00 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes;
}

TEST_F(LanguageFlag, ShownSizesTakeTheDecimalSignOfTheLanguage) {
  // Only MB and GB have decimals, so B and KB read the same in both languages. 20027801 / 1048576
  // is just under 19.1 and is rounded to it. The ull suffix keeps the last product in 64 bits.
  const struct {
    std::uint64_t bytes;
    const char* german;
    const char* english;
  } cases[] = {
      {1023, "1023 B", "1023 B"},
      {1536, "2 KB", "2 KB"},
      {20027801, "19,1 MB", "19.1 MB"},
      {1073741823, "1024,0 MB", "1024.0 MB"},
      {1073741824ull * 1536, "1536,00 GB", "1536.00 GB"},
  };
  for (const auto& c : cases) {
    set_ui_english(false);
    EXPECT_EQ(format_size_shown(c.bytes), c.german) << c.bytes;
    set_ui_english(true);
    EXPECT_EQ(format_size_shown(c.bytes), c.english) << c.bytes;
    // The activity log's form stays German whatever the language.
    EXPECT_EQ(format_size(c.bytes), c.german) << c.bytes;
  }
}

// Zero takes the plural, and large counts get no grouping sign.
TEST(FormatRepoCount, OnlyOneIsSingular) {
  const struct {
    std::uint64_t count;
    const char* text;
  } cases[] = {
      {0, "0 Repositories"},
      {1, "1 Repository"},
      {2, "2 Repositories"},
      {12345, "12345 Repositories"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_repo_count(c.count), c.text) << c.count;
}

// The unit is the character, not the byte: each one that is neither letter, number, ".", "-" nor
// "_" becomes a single "_", so a newline and a delete character give two. An invalid byte is
// replaced as well. ".", ".." and the empty text come back unchanged, so a result can still be one
// of these special names.
TEST(SanitizePathSegment, KeepsLettersAndDigitsOfEveryScript) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"my repo:x", "my_repo_x"},
      {"Über-Projekt", "Über-Projekt"},
      {"a/b", "a_b"},
      {"a\\b", "a_b"},
      {"日本語", "日本語"},
      {"x²Ⅻ½٣", "x²Ⅻ½٣"},  // number-like symbols and Arabic-Indic digits are numeric
      {"a😀b", "a_b"},      // one "_" for a four-byte character
      {"tab\tline\n\x7f", "tab_line__"},
      {"a..b_c-d", "a..b_c-d"},
      {".", "."},
      {"..", ".."},
      {"", ""},
      {"bad\xFFutf", "bad_utf"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_path_segment(c.in), c.out) << c.in;
}

// Works on bytes, so "ä" gives two escapes and an invalid byte is encoded like any other. A slash
// is escaped too, which lets a whole group path stand as one URL segment. The text with a zero
// byte needs its explicit length, or it would end after "nul".
TEST(PercentEncode, EncodesEveryByteOutsideTheUnreservedSet) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"group/sub project", "group%2Fsub%20project"},
      {"a-b_c.d~e", "a-b_c.d~e"},
      {"AZaz09", "AZaz09"},
      {"ä", "%C3%A4"},
      {"日", "%E6%97%A5"},
      {"a+b&c=d?e#f%g", "a%2Bb%26c%3Dd%3Fe%23f%25g"},
      {"line\nend", "line%0Aend"},
      {std::string("nul\0x", 5), "nul%00x"},
      {"\xFF", "%FF"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
}

// Three bytes give four characters; a rest of one gives two and a rest of two gives three. FB FF
// splits into 62, 63 and 60, hence "-_8", where the standard alphabet would give "+/8=".
TEST(Base64UrlEncode, UsesTheUrlSafeAlphabetWithoutPadding) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"\xFB\xFF", "-_8"},
      {"\xFF\xFE\xFD", "__79"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64url_encode(c.in), c.out) << c.in;
}

TEST(JsonStringValue, OnlyStringsGiveAText) {
  // The constructor makes a JSON string out of "5", while parse("5") below makes a number. An
  // empty string is still a text and differs from no value.
  EXPECT_EQ(json_string_value(nlohmann::json("5")), std::optional<std::string>("5"));
  EXPECT_EQ(json_string_value(nlohmann::json("")), std::optional<std::string>(""));
  EXPECT_EQ(json_string_value(nlohmann::json::parse(R"("Gr\u00fc\u00dfe")")),
            std::optional<std::string>("Grüße"));
  for (const char* other : {"5", "null", "true", "false", "1.5", "[\"a\"]", "{\"a\":\"b\"}"}) {
    EXPECT_EQ(json_string_value(nlohmann::json::parse(other)), std::nullopt) << other;
  }
}

// Bytes that begin a valid sequence are replaced together, so E5 88 gives one mark. C0 can never
// begin one and A0 may not follow ED, so there each byte gets its own mark.
TEST(ToValidUtf8, ReplacesEachIllFormedPartOnce) {
  const struct {
    std::string text, valid;
  } cases[] = {
      {"", ""},
      {"grüße/分支", "grüße/分支"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"a\xFF", "a\xEF\xBF\xBD"},
      {"\xC3", "\xEF\xBF\xBD"},                                  // cut off after the lead byte
      {"\xE5\x88x", "\xEF\xBF\xBDx"},                            // a truncated sequence counts once
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // an overlong "/" is no slash
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate half
  };
  for (const auto& c : cases) EXPECT_EQ(to_valid_utf8(c.text), c.valid) << c.text;
}

// The key is the host, a colon, the owner, a slash and the name, all in lower case, so spellings
// that differ only in case share one key.
TEST(RepoKeyLowercase, LowerCasesTheWholeKeyWithFullMappings) {
  const struct {
    std::string host, owner, name, key;
  } cases[] = {
      {"Gitlab.Example.org", "Team/Sub", "App", "gitlab.example.org:team/sub/app"},
      {"github.com", "ÄB", "Ünïcode", "github.com:äb/ünïcode"},
      {"github.com", "I", "X", "github.com:i/x"},  // no locale rules: never a dotless i
      // Full mapping: one character becomes two ("i" and a combining dot above), where the simple
      // per-character mapping would give a plain "i".
      {"github.com", "İstanbul", "x", "github.com:i\xCC\x87stanbul/x"},
      // Final sigma depends on the context, which only the whole key gives.
      {"github.com", "ΣΑΣ", "ΟΔΟΣ", "github.com:σας/οδος"},
      // Bytes that are not UTF-8 stay as they are instead of making keys of different folders equal.
      {"h", "A\xFF", "B", "h:a\xFF/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(repo_key_lowercase(c.host, c.owner, c.name), c.key) << c.key;
}

// The switch itself must match exactly, while its value may be in either case and comes back in
// lower case. An unsupported language or a missing value gives nothing rather than a default.
TEST(ReadLangArg, TakesTheWordAfterTheSwitch) {
  const struct {
    std::vector<std::string> args;
    std::optional<std::string> lang;
  } cases[] = {
      {{}, std::nullopt},
      {{"--lang", "en"}, "en"},
      {{"--lang", "EN"}, "en"},
      {{"--lang", "De"}, "de"},
      {{"--minimized", "--lang", "en"}, "en"},
      {{"--lang", "fr"}, std::nullopt},
      {{"--lang", "english"}, std::nullopt},
      {{"--lang"}, std::nullopt},
      {{"--LANG", "en"}, std::nullopt},
      {{"en"}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(read_lang_arg(c.args), c.lang) << shown;
  }

  const char* argv[] = {"kestrin", "--lang", "EN"};
  EXPECT_EQ(read_lang_arg(3, argv), std::optional<std::string>("en"));
  // The only entry is the program's name, so there is no following word to read.
  const char* program_only[] = {"--lang"};
  EXPECT_EQ(read_lang_arg(1, program_only), std::nullopt);
}

class FolderSize : public test::SandboxTest {};

TEST_F(FolderSize, CountsFilesAndLinksWithTheirOwnSize) {
  // A large folder outside the measured tree, reached only through a link.
  const fs::path big = dir / "big";
  dir.write("big/huge.bin", "x");
  // At 64 MiB the file would dwarf the expected sum if the walk followed the link.
  fs::resize_file(big / "huge.bin", std::uint64_t{64} << 20);  // sparse: cheap to make

  const fs::path tree = dir / "tree";
  dir.write("tree/a.txt", std::string(10, 'a'));
  dir.write("tree/sub/b.bin", std::string(300, 'b'));
  dir.write("tree/sub/deeper/c", "ccccc");
  fs::create_directories(tree / "empty");
  fs::create_directory_symlink(big, tree / "sub/to-big");
  fs::create_symlink("a.txt", tree / "to-file");
  fs::create_symlink("no-such-target", tree / "dangling");

  // A link counts with the length of the target text it stores: the full path for to-big, 5 for
  // "a.txt" and 14 for the missing target. Folders themselves add nothing.
  const std::uint64_t links =
      big.string().size() + std::string("a.txt").size() + std::string("no-such-target").size();
  // symlink_status does not follow the link, so this confirms that the tree holds a real link
  // before the sum is judged.
  EXPECT_EQ(fs::symlink_status(tree / "sub/to-big").type(), fs::file_type::symlink);
  EXPECT_EQ(folder_size(tree), 10u + 300u + 5u + links);
}

// Zero stands for missing, not a folder and empty alike, so callers cannot tell these apart by the
// result.
TEST_F(FolderSize, WhatCannotBeListedIsZero) {
  const fs::path file = dir.write("plain.txt", "not a folder");
  EXPECT_EQ(folder_size(dir / "missing"), 0u);
  EXPECT_EQ(folder_size(file), 0u);
  EXPECT_EQ(folder_size(file / "below"), 0u);
  fs::create_directories(dir / "empty");
  EXPECT_EQ(folder_size(dir / "empty"), 0u);
}

}  // namespace
}  // namespace kestrin
