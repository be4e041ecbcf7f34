/*
 * Checks where the backup and the releases of a repository are placed, first without and then with
 * a backup folder, and that asking for a path creates nothing on disk.
 */
#include "engine/backup_paths.hpp"

#include <gtest/gtest.h>

#include "model/secret_store.hpp"
#include "support/fake_clock.hpp"
#include "support/recording_desktop.hpp"
#include "support/recording_sink.hpp"
#include "support/temp_dir.hpp"

namespace kestrin {
namespace {
namespace fs = std::filesystem;

// The id is passed separately and not derived, so a test can let it differ from the host, owner
// and name that make up the folder.
RepoEntry repo(std::string id, std::string host, std::string owner, std::string name) {
  RepoEntry r;
  r.id = std::move(id);
  r.host = std::move(host);
  r.owner = std::move(owner);
  r.name = std::move(name);
  return r;
}

TEST(BackupPaths, FolderByIdAndReleasesFolder) {
  test::TempDir dir;
  test::FakeClock clock;
  test::RecordingSink sink;
  test::RecordingDesktop desktop;
  MemorySecretStore store;
  AppConfig config;
  // The id has octo and the owner Octo: the folder follows the owner's spelling, b/Octo/app. The
  // public host gets no folder level, while git.example does.
  config.repos = {repo("octo/app", "github.com", "Octo", "app"),
                  repo("git.example:group/sub/tool", "git.example", "group/sub", "tool"),
                  repo("bad", "..", "x", "y")};
  AppPaths paths;
  paths.data_folder = dir.path();
  paths.config_file = dir / "config.json";
  paths.log_file = dir / "activity.log";
  EngineState state(paths, std::move(config), {sink, desktop, store, clock}, HttpClient::create().value());

  // No backup folder: no folder, even for a known repository.
  EXPECT_EQ(repo_backup_folder_by_id(state, "octo/app"), std::nullopt);
  EXPECT_EQ(releases_folder(state, *state.find_repo("octo/app")), std::nullopt);

  state.config.with([&](AppConfig& c) { c.settings.backup_dir = dir / "b"; });
  // The last id differs from the stored one just in case and finds nothing, so ids are compared
  // exactly.
  struct Case {
    const char* id;
    std::optional<fs::path> folder;
  } cases[] = {
      {"octo/app", dir / "b/Octo/app"},
      {"git.example:group/sub/tool", dir / "b/git.example/group/sub/tool"},
      {"bad", std::nullopt},  // a refused host gives no folder
      {"Octo/app", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(repo_backup_folder_by_id(state, c.id), c.folder);
    // An unknown id has no entry to ask about, so the releases folder is checked for listed
    // repositories alone, the refused host included.
    if (auto r = state.find_repo(c.id))
      EXPECT_EQ(releases_folder(state, *r), c.folder ? std::optional(*c.folder / "Releases") : std::nullopt);
  }
  EXPECT_FALSE(fs::exists(dir / "b"));
}

}  // namespace
}  // namespace kestrin
