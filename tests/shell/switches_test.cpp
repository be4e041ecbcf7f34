#include "shell/switches.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kestrin {
namespace {

struct SwitchCase {
  const char* what;
  std::vector<std::string> args;
  bool hidden;
  std::optional<std::string> lang;
  std::optional<std::string> theme;
};

TEST(SwitchesTest, ReadsOnlyTheExactSwitchesAndTheFirstValue) {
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

}  // namespace
}  // namespace kestrin
