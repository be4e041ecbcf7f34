/*
 * Covers the command line from parsed switches to the text printed for help and version. The table
 * tests call the parsing, answer and language functions directly, with arguments and locale values
 * passed in, so the environment of the test run has no influence. The last test starts the built
 * program to show that the same answers reach standard output with exit code 0.
 */
#include "shell/switches.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "model/child_process.hpp"

namespace kestrin {
namespace {

struct SwitchCase {
  const char* what;
  std::vector<std::string> args;
  bool hidden;
  // Empty both when the switch is absent and when its value is refused, so callers cannot tell the
  // two apart.
  std::optional<std::string> lang;
  std::optional<std::string> theme;
};

TEST(SwitchesTest, ReadsOnlyTheExactSwitchesAndTheFirstValue) {
  // The first occurrence decides even if its value is refused: "--theme blue --theme light" gives
  // no theme, not "light". A switch standing where a value is expected is not swallowed: in
  // "--lang --minimized en" the language stays unset, and --minimized still hides the window.
  const std::vector<SwitchCase> cases = {
      {"no arguments", {}, false, std::nullopt, std::nullopt},
      {"minimized", {"--minimized"}, true, std::nullopt, std::nullopt},
      {"hidden anywhere", {"--foo", "x", "--hidden"}, true, std::nullopt, std::nullopt},
      {"capital minimized is no switch", {"--MINIMIZED"}, false, std::nullopt, std::nullopt},
      {"lang en", {"--lang", "en"}, false, "en", std::nullopt},
      {"lang in capitals is lower-cased", {"--lang", "EN"}, false, "en", std::nullopt},
      {"lang de", {"--lang", "De"}, false, "de", std::nullopt},
      {"other language", {"--lang", "fr"}, false, std::nullopt, std::nullopt},
      {"lang as last argument", {"--hidden", "--lang"}, true, std::nullopt, std::nullopt},
      {"lang with equals sign", {"--lang=en"}, false, std::nullopt, std::nullopt},
      {"only the first lang counts", {"--lang", "fr", "--lang", "en"}, false, std::nullopt, std::nullopt},
      {"a switch is no value of lang", {"--lang", "--minimized", "en"}, true, std::nullopt, std::nullopt},
      {"theme dark", {"--theme", "DARK"}, false, std::nullopt, "dark"},
      {"theme refused", {"--theme", "blue", "--theme", "light"}, false, std::nullopt, std::nullopt},
      {"both with values", {"--theme", "light", "--lang", "en", "--minimized"}, true, "en", "light"},
      {"not valid UTF-8 matches nothing", {"--lang", "\xff\xfe"}, false, std::nullopt, std::nullopt},
  };
  for (const SwitchCase& c : cases) {
    SCOPED_TRACE(c.what);
    const StartSwitches s = read_switches(c.args);
    EXPECT_EQ(s.started_hidden, c.hidden);
    EXPECT_EQ(s.lang, c.lang);
    EXPECT_EQ(s.theme, c.theme);
  }
}

TEST(SwitchesTest, HelpAndVersionAreAnsweredAndEverythingElseStartsTheProgram) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool english;
    // Only the beginning of the expected answer, so the rest of the help text can change without
    // touching the table.
    std::optional<std::string> starts;  // none: the program starts
  };
  // Help wins over version when both are given, and the language comes from the separate flag, not
  // from --lang in the arguments.
  const std::vector<Case> cases = {
      {"no arguments", {}, true, std::nullopt},
      {"the start switches", {"--minimized", "--lang", "en", "--theme", "dark"}, true, std::nullopt},
      {"help", {"--help"}, true, "Kestrin 9.8.7\nUsage: kestrin [--minimized | --hidden] [--lang de|en]"},
      {"the short help", {"-h"}, true, "Kestrin 9.8.7\nUsage: "},
      {"help in German", {"--help"}, false, "Kestrin 9.8.7\nAufruf: kestrin [--minimized | --hidden]"},
      {"help among other switches", {"--hidden", "--help", "--version"}, true, "Kestrin 9.8.7\nUsage: "},
      {"version", {"--version"}, true, "Kestrin 9.8.7\n"},
      {"version in German", {"--lang", "de", "--version"}, false, "Kestrin 9.8.7\n"},
      {"help with an equals sign is no switch", {"--help=all"}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<std::string> answer = command_line_answer(c.args, "9.8.7", c.english);
    // Must be an ASSERT: once both sides agree, an answer that exists guarantees that c.starts can
    // be dereferenced below.
    ASSERT_EQ(answer.has_value(), c.starts.has_value());
    if (!answer) continue;
    EXPECT_TRUE(answer->starts_with(*c.starts)) << *answer;
    EXPECT_TRUE(answer->ends_with("\n")) << *answer;
    // Only help texts contain one of these two words, so version answers skip the loop. Help in
    // either language has to name all six switches.
    if (answer->find("Usage") != std::string::npos || answer->find("Aufruf") != std::string::npos)
      for (const char* name : {"--minimized", "--hidden", "--lang", "--theme", "--help", "--version"})
        EXPECT_NE(answer->find(name), std::string::npos) << name;
  }
}

TEST(SwitchesTest, TheAnswerSpeaksTheLanguageAskedForElseTheEnvironments) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> locale;  // LC_ALL, LC_MESSAGES, LANG
    bool english;
  };
  // The first locale entry that is not empty decides, even if a later one is German: {"C", "",
  // "de_DE.UTF-8"} gives English. German needs the whole language code, so "de", "de_DE.UTF-8" and
  // "de_AT@euro" match but "dex" does not. A refused --lang leaves the parsed language empty, and
  // the locale decides again.
  const std::vector<Case> cases = {
      {"nothing set", {}, {"", "", ""}, true},
      {"a German LANG", {}, {"", "", "de_DE.UTF-8"}, false},
      {"LC_ALL first", {}, {"en_GB.UTF-8", "", "de_DE.UTF-8"}, true},
      {"LC_MESSAGES before LANG", {}, {"", "de_AT@euro", "en_US.UTF-8"}, false},
      {"the C locale", {}, {"C", "", "de_DE.UTF-8"}, true},
      {"a language that only begins alike", {}, {"", "", "dex"}, true},
      {"--lang wins", {"--lang", "en"}, {"de_DE.UTF-8", "", ""}, true},
      {"--lang de", {"--lang", "DE"}, {"", "", "en_US.UTF-8"}, false},
      {"a refused --lang counts as none", {"--lang", "fr"}, {"", "", "de"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(answer_in_english(read_switches(c.args), c.locale), c.english);
  }
}

// The program itself: the answer comes without a display, and nothing else of a start happens.
TEST(SwitchesTest, TheProgramAnswersHelpAndVersionWithoutADisplay) {
  for (const char* arg : {"--help", "--version"}) {
    SCOPED_TRACE(arg);
    ChildOptions options;
    options.argv = {KESTRIN_TEST_APP, arg};
    // The C locale makes the answer English whatever the machine's settings, which the search for
    // "Usage" below relies on.
    options.env = {{"LC_ALL", "C"}, {"KESTRIN_TEST_WATCHDOG_S", "20"}};
    // Dropped so that a desktop session running the tests cannot lend the child a display or
    // session bus through these variables.
    options.env_drop = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
    options.time_limit = std::chrono::seconds(20);
    const ChildResult r = run_child_process(options);
    // A child that did not exit by itself has no meaningful exit code or output to check, so the
    // test stops here.
    ASSERT_EQ(r.end, ChildEnd::exited) << r.start_error;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("Kestrin ")) << r.out;
    // Compares two truth values, so it checks both directions: --help must print the usage and
    // --version must not.
    EXPECT_EQ(r.out.find("Usage") != std::string::npos, std::string(arg) == "--help") << r.out;
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace kestrin
