/*
 * Runs resolve_app_paths and its helpers against sandbox folders and controlled environment
 * variables, then checks which folders they choose, create or move. The program folder is
 * redirected through a process-wide override, which the fixture clears after each test. A data
 * folder already beside the program selects portable mode; otherwise a chain of profile variables
 * decides, ending in the temporary folder. Folders under earlier names are moved only while the
 * new one is missing. The remaining cases cover the home folder, the suggested backup folder and
 * the private cache folder for interim data.
 */
#include "model/app_paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kestrin {
namespace {
namespace fs = std::filesystem;

class AppPathsTest : public test::SandboxTest {
 protected:
  // Clearing these variables keeps the real profile of whoever runs the tests out of the results.
  // TMPDIR points into the sandbox because it is the last fallback, and a test without any
  // variables would otherwise create folders in the system's temporary folder.
  void SetUp() override {
    for (const char* v : {"APPDATA", "XDG_CONFIG_HOME", "HOME", "USERPROFILE", "XDG_CACHE_HOME"})
      env.unset(v);
    env.set("TMPDIR", (dir / "tmp").string());
    fs::create_directories(dir / "tmp");
  }
  // The override outlives the fixture object, so leaving it set would also redirect program_folder
  // in the plain test at the end.
  void TearDown() override { set_program_folder_override(std::nullopt); }
  // A program folder below a regular file: nothing can be created in it, even as root.
  void unwritable_program_folder() {
    dir.write("blocker", "x");
    set_program_folder_override(dir / "blocker" / "bin");
  }
  test::ScopedEnv env;
};

// A writable program folder alone is no reason to run portable: it is often a build tree.
TEST_F(AppPathsTest, PortableOnlyWhenTheDataFolderIsAlreadyBesideTheProgram) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // below the sandbox, made before the start
    bool unwritable_program = false;
    bool portable;
    std::string data;  // below the sandbox
    // Folders that must no longer exist afterwards, because they were moved rather than copied.
    std::vector<std::string> gone{};
  } cases[] = {
      {"writable, nothing beside it", {}, false, false, "config/Kestrin"},
      {"writable, Kestrin-Daten beside it",
       {"bin/Kestrin-Daten/config.json"},
       false,
       true,
       "bin/Kestrin-Daten"},
      {"an earlier version's folder beside it is moved",
       {"bin/Quillmore-data/config.json"},
       false,
       true,
       "bin/Kestrin-Daten",
       {"bin/Quillmore-data"}},
      {"Kestrin-Daten that cannot be written: its probe's name is a folder that is not empty",
       {"bin/Kestrin-Daten/.write-test/keep"},
       false,
       false,
       "config/Kestrin"},
      {"the program folder cannot be written at all", {}, true, false, "config/Kestrin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own sandbox and variables, since resolving creates and moves folders that
    // would change the outcome of the next case.
    test::TempDir sandbox;
    test::ScopedEnv vars;
    vars.set("XDG_CONFIG_HOME", (sandbox.path() / "config").string());
    vars.set("HOME", (sandbox.path() / "home").string());
    for (const auto& f : c.files) sandbox.write(f, "{}");
    // With a regular file named bin, neither the data folder nor a probe file can be created below
    // it.
    if (c.unwritable_program) sandbox.write("bin", "a file where the program folder would be");
    set_program_folder_override(sandbox.path() / "bin");

    const AppPaths p = resolve_app_paths();
    EXPECT_EQ(p.portable, c.portable);
    EXPECT_EQ(p.program_folder, sandbox.path() / "bin");
    EXPECT_EQ(p.data_folder, sandbox.path() / c.data);
    // The chosen folder must exist on return, also when it lies in the profile and no case file
    // created it.
    EXPECT_TRUE(fs::is_directory(p.data_folder));
    EXPECT_EQ(p.config_file, p.data_folder / "config.json");
    EXPECT_EQ(p.log_file, p.data_folder / "activity.log");
    EXPECT_EQ(p.webview_folder, p.data_folder / "webview");
    // Nothing is made beside the program, and the probe does not stay.
    if (!c.portable && !c.unwritable_program)
      EXPECT_EQ(fs::exists(sandbox.path() / "bin" / "Kestrin-Daten"), !c.files.empty());
    // Whether the folder can be written is tested with a probe file, which has to be removed
    // again.
    if (c.portable) EXPECT_FALSE(fs::exists(p.data_folder / ".write-test"));
    for (const auto& g : c.gone) EXPECT_FALSE(fs::exists(sandbox.path() / g)) << g;
    // The content survives both when the folder was already in place and when it was moved from
    // the earlier name.
    if (!c.files.empty() && c.portable) EXPECT_EQ(sandbox.read("bin/Kestrin-Daten/config.json"), "{}");
    // The suggested backup folder follows the same rule.
    EXPECT_EQ(suggested_backup_folder(p),
              c.portable ? sandbox.path() / "bin" / "Backups" : sandbox.path() / "home" / "Kestrin-Backups");
  }
}

TEST_F(AppPathsTest, EarlierPortableFolderIsMovedOnlyWhenTheNewOneIsMissing) {
  dir.write("bin/Quillmore-data/config.json", "{\"old\":1}");
  dir.write("bin/Quillmore-data/activity.log", "line\n");
  set_program_folder_override(dir / "bin");
  AppPaths p = resolve_app_paths();
  EXPECT_TRUE(p.portable);
  EXPECT_FALSE(fs::exists(dir / "bin" / "Quillmore-data"));
  EXPECT_EQ(dir.read("bin/Kestrin-Daten/config.json"), "{\"old\":1}");
  EXPECT_EQ(dir.read("bin/Kestrin-Daten/activity.log"), "line\n");

  // Now both folders exist. The current one wins and the earlier one stays untouched: nothing is
  // merged or overwritten, so neither configuration is lost.
  dir.write("bin/Quillmore-data/config.json", "{\"older\":1}");
  p = resolve_app_paths();
  EXPECT_EQ(p.data_folder, dir / "bin" / "Kestrin-Daten");
  EXPECT_EQ(dir.read("bin/Kestrin-Daten/config.json"), "{\"old\":1}");
  EXPECT_EQ(dir.read("bin/Quillmore-data/config.json"), "{\"older\":1}");
}

TEST_F(AppPathsTest, ProfileChainWhenNotPortable) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> vars;
    std::string expected;  // below the sandbox
  } cases[] = {
      {"XDG_CONFIG_HOME first, APPDATA is not looked at",
       {{"APPDATA", "appdata"}, {"XDG_CONFIG_HOME", "config"}, {"HOME", "home"}, {"USERPROFILE", "profile"}},
       "config/Kestrin"},
      {"its default in HOME, before USERPROFILE",
       {{"HOME", "home"}, {"USERPROFILE", "profile"}},
       "home/.config/Kestrin"},
      {"USERPROFILE alone", {{"USERPROFILE", "profile"}}, "profile/.config/Kestrin"},
      {"none of them: the temporary folder", {}, "tmp/Kestrin"},
  };
  // The program folder exists and is writable but holds no data folder, so every case must fall
  // through to the profile chain.
  fs::create_directories(dir / "bin");
  set_program_folder_override(dir / "bin");
  for (const auto& c : cases) {
    test::ScopedEnv vars;
    // Values are made absolute here because a relative one would count as unset.
    for (const auto& [name, value] : c.vars) vars.set(name, (dir / value).string());
    AppPaths p = resolve_app_paths();
    EXPECT_FALSE(p.portable) << c.name;
    EXPECT_EQ(p.data_folder, dir / c.expected) << c.name;
    EXPECT_TRUE(fs::is_directory(p.data_folder)) << c.name;
    EXPECT_EQ(p.config_file, dir / c.expected / "config.json") << c.name;
  }
  // Without a home folder the backups are suggested beside the program, never in the temporary folder.
  EXPECT_EQ(suggested_backup_folder(resolve_app_paths()), dir / "bin" / "Backups");
}

TEST_F(AppPathsTest, EarlierFolderInHomeIsMovedToTheConfigurationFolder) {
  // This rules out portable mode, so the move tested here is the one within the home folder: from
  // .kestrin to .config/Kestrin.
  unwritable_program_folder();
  env.set("HOME", (dir / "home").string());
  dir.write("home/.kestrin/config.json", "{\"old\":1}");
  AppPaths p = resolve_app_paths();
  EXPECT_EQ(p.data_folder, dir / "home" / ".config" / "Kestrin");
  EXPECT_EQ(dir.read("home/.config/Kestrin/config.json"), "{\"old\":1}");
  EXPECT_FALSE(fs::exists(dir / "home" / ".kestrin"));

  // Once the new folder exists, an old one that shows up again is left alone.
  dir.write("home/.kestrin/config.json", "{\"older\":1}");
  p = resolve_app_paths();
  EXPECT_EQ(dir.read("home/.config/Kestrin/config.json"), "{\"old\":1}");
  EXPECT_EQ(dir.read("home/.kestrin/config.json"), "{\"older\":1}");
}

TEST_F(AppPathsTest, EmptyOrRelativeVariablesCountAsUnset) {
  unwritable_program_folder();
  // In both cases the search goes on to HOME, giving home/.config/Kestrin. A relative value would
  // otherwise make the data folder depend on the working directory.
  for (const char* value : {"", "relative/config"}) {
    test::ScopedEnv vars;
    vars.set("XDG_CONFIG_HOME", value);
    vars.set("HOME", (dir / "home").string());
    AppPaths p = resolve_app_paths();
    EXPECT_EQ(p.data_folder, dir / "home" / ".config" / "Kestrin") << "XDG_CONFIG_HOME=" << value;
  }
}

TEST_F(AppPathsTest, DataFolderThatCannotBeCreatedIsStillNamed) {
  unwritable_program_folder();
  // The blocker file made by the call above also blocks this path. Resolving must neither throw
  // nor switch to another folder: it returns the path it would have used, so callers can't take
  // the folder's existence for granted.
  env.set("XDG_CONFIG_HOME", (dir / "blocker" / "config").string());
  AppPaths p = resolve_app_paths();
  EXPECT_EQ(p.data_folder, dir / "blocker" / "config" / "Kestrin");
  EXPECT_FALSE(p.portable);
}

// The order is the reverse of the configuration chain, where HOME comes before USERPROFILE.
// Without a usable variable the result is nullopt, not a fallback folder.
TEST_F(AppPathsTest, HomeFolderPrefersUserProfile) {
  EXPECT_EQ(home_folder(), std::nullopt);
  env.set("HOME", "/home/a");
  EXPECT_EQ(home_folder(), fs::path("/home/a"));
  env.set("USERPROFILE", "");  // empty counts as unset
  EXPECT_EQ(home_folder(), fs::path("/home/a"));
  env.set("USERPROFILE", "profile");  // so does a relative folder
  EXPECT_EQ(home_folder(), fs::path("/home/a"));
  env.set("USERPROFILE", "/profile/a");
  EXPECT_EQ(home_folder(), fs::path("/profile/a"));
}

TEST_F(AppPathsTest, InterimFolderLiesInThePrivateCacheFolder) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> vars;  // values below the sandbox, "=" for as given
    std::string cache;                                      // the private folder, "" when there is none
  } cases[] = {
      {"XDG_CACHE_HOME first", {{"XDG_CACHE_HOME", "cache"}, {"HOME", "home"}}, "cache/kestrin"},
      {"a relative XDG_CACHE_HOME counts as unset",
       {{"XDG_CACHE_HOME", "=rel/cache"}, {"HOME", "home"}},
       "home/.cache/kestrin"},
      {"HOME alone", {{"HOME", "home"}}, "home/.cache/kestrin"},
      {"neither: the data folder", {}, ""},
  };
  for (const auto& c : cases) {
    test::ScopedEnv vars;
    for (const auto& [name, value] : c.vars)
      vars.set(name, value.starts_with("=") ? value.substr(1) : (dir / value).string());
    const fs::path interim = resolve_interim_folder(dir / "data");
    if (c.cache.empty()) {
      // Without a cache folder the interim folder goes directly into the data folder passed in.
      EXPECT_EQ(interim, dir / "data" / "Kestrin-Zwischenstand") << c.name;
      continue;
    }
    EXPECT_EQ(interim, dir / c.cache / "Kestrin-Zwischenstand") << c.name;
    // Only the owner has access (mode 0700). This parent folder is created by the call, while the
    // interim folder itself is only named.
    EXPECT_EQ(fs::status(dir / c.cache).permissions(), fs::perms::owner_all) << c.name;
    EXPECT_FALSE(fs::exists(interim)) << c.name;
    // The second and third cases expect the same folder, so it must be gone before the next call
    // for that call to prove it creates it.
    fs::remove_all(dir / c.cache);
  }
  // Checked against the working directory, where a relative value taken literally would have
  // created a folder.
  EXPECT_FALSE(fs::exists("rel"));
}

TEST_F(AppPathsTest, ResolvedPathsCarryTheInterimFolder) {
  unwritable_program_folder();
  env.set("HOME", (dir / "home").string());
  EXPECT_EQ(resolve_app_paths().interim_folder,
            dir / "home" / ".cache" / "kestrin" / "Kestrin-Zwischenstand");
}

// On Linux /proc/self/exe links to the running program, which gives an independent answer to
// compare with. It holds only while no override is set.
TEST(ProgramFolder, IsTheExecutablesFolder) {
  EXPECT_EQ(program_folder(), fs::read_symlink("/proc/self/exe").parent_path());
}

}  // namespace
}  // namespace kestrin
