/*
 * Drives the commands the page sends for links, logs, language, clipboard, repository detection
 * and window handling, and checks both the JSON answer and the effect behind it. A command goes
 * through the fixture to the engine, and a recording desktop notes the calls it receives, can be
 * told to fail and can hold back its answers. Those recorded calls add up during a test, so counts
 * are compared with an earlier count or with a running total. The command line test does without
 * the fixture and builds a dispatcher of its own for each set of arguments.
 */
#include "commands/page_commands.hpp"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "command_test_support.hpp"

namespace kestrin {
namespace {

using nlohmann::json;

// The constructor starts the engine with the default config, so state and desktop are ready when a
// test body begins.
class PageCommandsTest : public test::CommandFixture {
 protected:
  PageCommandsTest() { start(); }

  std::size_t count(const std::string& method) const { return desktop.calls_named(method).size(); }
};

TEST_F(PageCommandsTest, OpenUrlAdmitsOnlyTheKnownSitesOverHttps) {
  // The same text is expected for every refusal, whatever part of the link caused it.
  const std::string refused = "Dieser Link wird aus Sicherheitsgründen nicht geöffnet.";
  struct Case {
    std::string url;
    bool opens;
  };
  // The GitHub and GitLab rows differ on purpose: a port, a missing path and capitals in the host
  // are accepted for a gitlab host but refused for github.com. User info before an @ is refused, a
  // port must be a number, and a no-break space counts as a space just like the plain one. A Drive
  // link needs a folder id after folders/.
  const std::vector<Case> cases = {
      {"https://github.com/octo/tool", true},
      {"https://docs.github.com/en/authentication", true},
      {"https://gitlab.com/group/sub/project", true},
      {"https://console.anthropic.com/settings/keys", true},
      {"https://gitlab.x:8443/group/project", true},
      {"https://gitlab.example.org", true},
      {"https://GitLab.example.org/g/p", true},
      {"https://drive.google.com/drive/folders/1AbC", true},
      {"http://github.com/octo/tool", false},
      {"HTTPS://github.com/octo/tool", false},
      {"https://", false},
      {"https://github.com", false},
      {"https://GitHub.com/octo/tool", false},
      {"https://github.com:8443/octo/tool", false},
      {"https://github.com.attacker.example/octo", false},
      {"https://attacker.example/github.com/", false},
      {"https://gitlab.x@attacker.example/", false},
      {"https://user:pw@github.com/octo/tool", false},
      {"https://gitlab.x\\@attacker.example/", false},
      {"https://gitlab.x:port/", false},
      {"https://github.com/octo tool", false},
      {"https://github.com/octo\ntool", false},
      {"https://github.com/octo\u00a0tool", false},
      {"https://drive.google.com/file/d/1AbC", false},
      {"https://drive.google.com/drive/folders/", false},
      {"file:///etc/passwd", false},
  };
  for (const Case& c : cases) {
    // The desktop is shared by the whole loop, so each row is judged by whether the count grew by
    // one or stayed the same.
    const std::size_t before = count("open");
    CommandResult r = call("open_url", {{"url", c.url}});
    if (c.opens) {
      EXPECT_TRUE(r.ok()) << c.url;
      // Asserted rather than expected, because back() on the next line needs at least one recorded
      // call.
      ASSERT_EQ(count("open"), before + 1) << c.url;
      EXPECT_EQ(desktop.calls_named("open").back().detail, c.url);
    } else {
      ASSERT_FALSE(r.ok()) << c.url;
      EXPECT_EQ(r.error(), refused) << c.url;
      EXPECT_EQ(count("open"), before) << c.url;
    }
  }
}

TEST_F(PageCommandsTest, OpenUrlReportsTheOpenersFailureAndRefusesInEnglishToo) {
  // The opener's own text reaches the page unchanged. The second link is refused for its http
  // scheme, so its error is the refusal and not "no browser".
  desktop.fail("open", "no browser");
  CommandResult r = call("open_url", {{"url", "https://github.com/octo/tool"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no browser");

  set_ui_english(true);
  r = call("open_url", {{"url", "http://github.com/"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "For security reasons, this link won’t be opened.");
}

TEST_F(PageCommandsTest, UiErrorLogsTheFirst500Characters) {
  std::string message;
  // Each ä takes two bytes in UTF-8, so the 500 characters to keep are 1000 bytes long. A limit
  // counted in bytes would stop after 250 of them and fail here; the 300 x after them must not
  // appear.
  for (int i = 0; i < 800; ++i) message += (i < 500 ? "ä" : "x");
  std::string kept;
  for (int i = 0; i < 500; ++i) kept += "ä";
  // Capturing has to begin before the command runs, as the line goes to stderr as well as to the
  // log.
  testing::internal::CaptureStderr();
  EXPECT_EQ(answer("ui_error", {{"message", message}}), json());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ui-error] " + kept + "\n");
  auto entries = state->log().entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.front().level, "warn");
  EXPECT_EQ(entries.front().message, "Oberfläche: " + kept);
  EXPECT_FALSE(entries.front().repo);
}

TEST_F(PageCommandsTest, GetLogsAnswersTheNewestFirst) {
  // Written oldest first, so the expected order in the answer is the reverse of the order of
  // writing.
  write_log(*state, "info", "erste");
  write_log(*state, "error", "zweite", "octo/tool");
  json logs = answer("get_logs");
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0]["message"], "zweite");
  EXPECT_EQ(logs[0]["repo"], "octo/tool");
  EXPECT_EQ(logs[1]["message"], "erste");
}

TEST_F(PageCommandsTest, SetLangRebuildsTheTrayMenuOnlyOnAChange) {
  struct Step {
    std::string lang;
    bool english;
    std::size_t rebuilds;
  };
  // The rebuild counts are running totals. The match is exact: "EN" is not taken as English and
  // switches back to German, which is the second rebuild, and "en-GB" then changes nothing. The
  // last step leaves English on, which the tooltip check below relies on.
  const std::vector<Step> steps = {
      {"de", false, 0}, {"en", true, 1},     {"en", true, 1},
      {"EN", false, 2}, {"en-GB", false, 2}, {"en", true, 3},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(answer("set_lang", {{"lang", s.lang}}), json()) << s.lang;
    EXPECT_EQ(ui_english(), s.english) << s.lang;
    EXPECT_EQ(count("rebuild_tray_menu"), s.rebuilds) << s.lang;
    EXPECT_EQ(count("set_tray_tooltip"), s.rebuilds) << s.lang;
  }
  // The tooltip follows the new language.
  EXPECT_EQ(desktop.tooltip(), "Kestrin – 0 repositories");
}

TEST(PageCommandLine, TrevineLangAndThemeReadTheFirstSwitch) {
  struct Case {
    std::vector<std::string> args;
    json lang;
    json theme;
  };
  // The first occurrence of a switch decides even if its value is unusable: "--lang fr --lang en"
  // gives null, not "en". Values are matched without regard to case and answered in lower case,
  // whereas the switch name must match exactly, so "--Theme" is ignored. The form with an equals
  // sign is not read.
  const std::vector<Case> cases = {
      {{}, nullptr, nullptr},
      {{"--lang", "EN"}, "en", nullptr},
      {{"--lang", "de"}, "de", nullptr},
      {{"--lang", "fr"}, nullptr, nullptr},
      {{"--lang"}, nullptr, nullptr},
      {{"--lang=en"}, nullptr, nullptr},
      {{"--lang", "fr", "--lang", "en"}, nullptr, nullptr},
      {{"--lang", "en", "--lang", "de"}, "en", nullptr},
      {{"--theme", "DARK"}, nullptr, "dark"},
      {{"--theme", "light", "--lang", "de"}, "de", "light"},
      {{"--theme", "blue", "--theme", "light"}, nullptr, nullptr},
      {{"--Theme", "dark"}, nullptr, nullptr},
      {{"--theme"}, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    test::RecordingDesktop desktop(c.args);
    TaskRunner tasks;
    // These two commands need just the desktop, which holds the arguments, so two of the services
    // can stay null.
    Dispatcher dispatcher(make_command_table(), CommandServices{nullptr, &desktop, nullptr, &tasks});
    // The responder writes into a local variable that is read as soon as dispatch returns, so the
    // answer must come within that call. An error gets a prefix that no expected JSON text has.
    auto ask = [&](const std::string& command) {
      std::string out;
      dispatcher.dispatch(command, json::object(), Responder([&](CommandResult r) {
                            out = r.ok() ? r.value() : "failed: " + r.error();
                          }));
      return out;
    };
    const std::string shown = fmt::format("{}", fmt::join(c.args, " "));
    // Compares the raw JSON text, so an absent switch must be answered with null and not with an
    // empty string.
    EXPECT_EQ(ask("trevine_lang"), c.lang.dump()) << shown;
    EXPECT_EQ(ask("trevine_theme"), c.theme.dump()) << shown;
  }
}

TEST_F(PageCommandsTest, DetectReposWritesRepositoriesAndOwners) {
  // The repository octo/tool appears twice, once without a scheme and followed by a comma, and is
  // listed once. The nested GitLab group keeps its full path, and an address with an owner alone
  // is marked with a leading @.
  json found = answer("detect_repos", {{"text",
                                        "https://github.com/octo/tool and github.com/octo/tool, "
                                        "https://gitlab.com/group/sub/project https://github.com/alice"}});
  EXPECT_EQ(found,
            json::parse(R"(["github.com:octo/tool", "gitlab.com:group/sub/project", "@github.com:alice"])"));
  EXPECT_EQ(answer("detect_repos", {{"text", "nothing to see here"}}), json::array());
  EXPECT_EQ(answer("detect_repos", {{"text", ""}}), json::array());
}

TEST_F(PageCommandsTest, AppReadySetsTheFlagAndShowsTheWindow) {
  EXPECT_EQ(answer("app_ready"), json());
  EXPECT_TRUE(state->ui_ready.load());
  EXPECT_TRUE(desktop.window_visible());
  EXPECT_EQ(count("focus_window"), 1u);
  // A window that cannot be shown does not fail the command: the answer is still null, and
  // focusing is tried again, which brings the count to 2.
  desktop.fail("show_window", "no window");
  EXPECT_EQ(answer("app_ready"), json());
  EXPECT_EQ(count("focus_window"), 2u);
}

TEST_F(PageCommandsTest, ReadClipboardAnswersWhenTheDesktopDelivers) {
  // While answers are held the command must stay pending, which the 50 ms wait checks. Delivery is
  // then retried until something was held, because the request may reach the desktop after send
  // has returned.
  desktop.hold_answers(true);
  desktop.set_clipboard(std::string(30'000, 'a'));
  auto pending = send("read_clipboard");
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  while (desktop.deliver_held() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  CommandResult r = pending.get();
  ASSERT_TRUE(r.ok());
  // Of the 30,000 characters, the first 20,000 are answered.
  EXPECT_EQ(json::parse(r.value()), std::string(20'000, 'a'));
  desktop.hold_answers(false);

  struct Case {
    std::optional<std::string> clipboard;
    json answer;
  };
  // Text ends at the first NUL, so "kept\0rest" gives "kept", while "\0rest" leaves nothing and
  // gives null, as do an empty clipboard and bytes that are not valid UTF-8. The explicit lengths
  // 5 and 9 are needed, since a string built from the bare literal would itself stop at the NUL.
  const std::vector<Case> cases = {
      {std::nullopt, nullptr},
      {"", nullptr},
      {std::string("\0rest", 5), nullptr},
      {std::string("kept\0rest", 9), "kept"},
      {"\xff\xfe", nullptr},
      {"grüße", "grüße"},
  };
  for (const Case& c : cases) {
    desktop.set_clipboard(c.clipboard);
    EXPECT_EQ(answer("read_clipboard"), c.answer) << c.answer;
  }
}

TEST_F(PageCommandsTest, WriteClipboardPutsTheTextOrFailsWithTheReason) {
  EXPECT_EQ(answer("write_clipboard", {{"text", "github.com:octo/tool"}}), json());
  EXPECT_EQ(desktop.clipboard(), "github.com:octo/tool");
  // Unlike the link opener's error, the desktop's reason is put behind a translated prefix.
  desktop.fail("write_clipboard", "held by another party");
  CommandResult r = call("write_clipboard", {{"text", "x"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Kopieren nicht möglich: held by another party");
}

// The shell's own rule: a maximized window keeps the size and place from before it was maximized, a
// smaller one is stored at the least size, and nothing is stored while minimized.
TEST_F(PageCommandsTest, QuitAppStoresTheWindowByTheShellsRuleAndExits) {
  // The order of the steps matters, as each one builds on what the step before it stored. The
  // first has no earlier normal size, so it keeps 0 by 0 and no position; 700 by 500 is raised to
  // 820 by 540; the later maximized step keeps 1000 by 700 at 30, 40 from the step before it.
  struct Step {
    WindowGeometry now;
    WindowGeom saved;
  } steps[] = {
      {{1900, 1000, 0, 0, true, false}, {0, 0, std::nullopt, std::nullopt, true}},  // maximized at once
      {{700, 500, 10, 20, false, false}, {820, 540, 10, 20, false}},
      {{1000, 700, 30, 40, false, false}, {1000, 700, 30, 40, false}},
      {{1900, 1000, 0, 0, true, false}, {1000, 700, 30, 40, true}},
      {{300, 200, 5, 5, false, true}, {1000, 700, 30, 40, true}},  // minimized: nothing
  };
  for (const Step& s : steps) {
    desktop.set_geometry(s.now);
    EXPECT_EQ(answer("quit_app"), json());
    // The desktop here records the exit code instead of ending the process, so the loop can quit
    // several times.
    EXPECT_EQ(desktop.exit_code(), 0);
    EXPECT_EQ(settings().window, s.saved);
  }
  // Reads the config file back, so the geometry is known to have reached the disk before the exit.
  EXPECT_EQ(read_json<AppConfig>(test::read_file(state->paths().config_file)).value().settings.window,
            settings().window);
}

}  // namespace
}  // namespace kestrin
