/*
 * Checks where the autostart entry lives, its exact text, and how it is written, recognised and
 * removed again, then the items of the tray menu. The location and text tests pass plain values in
 * and compare what comes back. The file tests work on paths below the fixture's folder and read
 * the entry back after each step. The menu test switches the interface language, which outlasts a
 * single call, and puts it back at the end.
 */
#include "shell/autostart.hpp"

#include <gtest/gtest.h>

#include "model/text.hpp"
#include "shell/tray_menu.hpp"
#include "support/temp_dir.hpp"

namespace kestrin {
namespace {

namespace fs = std::filesystem;

TEST(AutostartTest, TheEntryLivesInTheConfigFolderOfTheDesktop) {
  // A null pointer stands for an unset variable and `nullopt` for no usable folder. An empty
  // XDG_CONFIG_HOME counts as unset, and HOME too must be absolute.
  struct Case {
    const char* xdg_config_home;
    const char* home;
    std::optional<fs::path> file;
  };
  const Case cases[] = {
      {"/cfg", "/home/u", fs::path("/cfg/autostart/kestrin.desktop")},
      {nullptr, "/home/u", fs::path("/home/u/.config/autostart/kestrin.desktop")},
      {"", "/home/u", fs::path("/home/u/.config/autostart/kestrin.desktop")},
      // A relative folder is not to be used, by the desktop's own rules.
      {"cfg", "/home/u", fs::path("/home/u/.config/autostart/kestrin.desktop")},
      {nullptr, nullptr, std::nullopt},
      {nullptr, "relative", std::nullopt},
  };
  for (const Case& c : cases) {
    // The null checks are needed because building a std::string from a null pointer is undefined.
    SCOPED_TRACE(std::string(c.xdg_config_home ? c.xdg_config_home : "(unset)") + " " +
                 (c.home ? c.home : "(unset)"));
    EXPECT_EQ(autostart_file(c.xdg_config_home, c.home), c.file);
  }
}

TEST(AutostartTest, TheEntryStartsTheProgramHiddenAndOnlyIt) {
  EXPECT_EQ(autostart_entry_text("/opt/kestrin/kestrin"),
            "[Desktop Entry]\nType=Application\nName=Kestrin\nExec=\"/opt/kestrin/kestrin\" --minimized\n"
            "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
  // The file holds two backslashes before the dollar sign: reading the entry's string value halves
  // them, and the one left keeps `$` literal inside the quotes.
  EXPECT_NE(autostart_entry_text("/x/$(id)/k")->find("Exec=\"/x/\\\\$(id)/k\" --minimized\n"),
            std::string::npos);
  // A path that is relative or holds a line break gives no text at all; the break would otherwise
  // add an Exec line of its own.
  EXPECT_FALSE(autostart_entry_text("kestrin"));
  EXPECT_FALSE(autostart_entry_text("/x/\nExec=/bin/evil/k"));
}

class AutostartFileTest : public test::SandboxTest {};

TEST_F(AutostartFileTest, WrittenRecognisedAndRemoved) {
  const fs::path file = dir / "config/autostart/kestrin.desktop";
  // A missing file is a plain "no", not an error, for which `value()` would not give false.
  EXPECT_EQ(autostart_registered(file).value(), false);

  ASSERT_TRUE(write_autostart(file, "/opt/kestrin/kestrin"));
  EXPECT_EQ(test::read_file(file), *autostart_entry_text("/opt/kestrin/kestrin"));
  EXPECT_EQ(autostart_registered(file).value(), true);
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

  ASSERT_TRUE(remove_autostart(file));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(autostart_registered(file).value(), false);
  EXPECT_TRUE(remove_autostart(file)) << "removing an entry that is not there";
}

TEST_F(AutostartFileTest, AnEntryTheDesktopSwitchedOffDoesNotCount) {
  struct Case {
    const char* text;
    bool registered;
  };
  // The first Hidden key of the main group decides, with or without blanks around the equals sign.
  // Comments and keys of later groups do not count, and an empty file still counts as registered.
  const Case cases[] = {
      {"[Desktop Entry]\nExec=k\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=k\nHidden = true\n", false},
      {"[Desktop Entry]\nHidden=true\nHidden=false\n", true},
      {"[Desktop Entry]\nHidden=false\n", true},
      {"[Desktop Entry]\n#Hidden=true\n", true},
      {"[Desktop Entry]\nExec=k\n[Desktop Action x]\nHidden=true\n", true},
      {"", true},
  };
  const fs::path file = dir / "kestrin.desktop";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    dir.write("kestrin.desktop", c.text);
    EXPECT_EQ(autostart_registered(file).value(), c.registered);
  }
  // Turned on again, the entry is ours once more.
  ASSERT_TRUE(write_autostart(file, "/opt/kestrin/kestrin"));
  EXPECT_EQ(autostart_registered(file).value(), true);
}

TEST_F(AutostartFileTest, FailuresAreReportedAndLeaveNoHalfEntry) {
  dir.write("plain", "a file, not a folder");
  const fs::path under_file = dir / "plain/autostart/kestrin.desktop";
  // `plain` is a regular file, so no folder can be created below it.
  auto written = write_autostart(under_file, "/opt/kestrin/kestrin");
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("plain"), std::string::npos) << written.error();
  // Nothing can be there, so nothing is registered.
  EXPECT_EQ(autostart_registered(under_file).value(), false);
  // Unlike a missing entry, whose removal succeeds, a path that leads through a regular file is a
  // failure.
  EXPECT_FALSE(remove_autostart(dir / "plain/kestrin.desktop"));
  EXPECT_FALSE(write_autostart(dir / "autostart/kestrin.desktop", "relative/kestrin"));
  EXPECT_FALSE(fs::exists(dir / "autostart/kestrin.desktop"));
}

TEST(TrayMenuTest, ItemsInOrderInTheCurrentLanguage) {
  struct Case {
    bool english;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {false, {"Kestrin öffnen", "Jetzt alle prüfen & aktualisieren", "Backup-Ordner öffnen", "", "Beenden"}},
      {true, {"Open Kestrin", "Check & update all now", "Open backup folder", "", "Quit"}},
  };
  // Kept and set back below, as later tests in this process would otherwise run in English.
  const bool before = ui_english();
  for (const Case& c : cases) {
    set_ui_english(c.english);
    std::vector<std::string> ids, texts;
    for (const TrayMenuEntry& e : tray_menu_entries()) {
      ids.push_back(e.id);
      texts.push_back(e.text);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"open", "check", "folder", "", "quit"}));
    EXPECT_EQ(texts, c.texts);
  }
  set_ui_english(before);
}

}  // namespace
}  // namespace kestrin
