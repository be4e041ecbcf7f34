#pragma once
// The page's whole view of the state in one value: the settings as the page
// may see them, every repository's view, the check run, the next automatic
// check, the program's folders, its version and whether it starts at login.
// One builder serves get_snapshot, the event "snapshot" and every command
// that answers with a snapshot.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/repo_view.hpp"
#include "engine/engine_state.hpp"
#include "model/settings.hpp"

namespace kestrin {

inline constexpr std::string_view kProgramVersion = "2.1.0";

// What the page gets in place of a settings secret: the mask when it is set,
// null when it is absent, blank or unknown.
std::optional<std::string> secret_for_page(const Secret& secret);

// The settings as they travel to the page: every key in the state file's
// order and form, except that "window" is always null, the three secrets are
// masked (secret_for_page) and the two folders are texts with U+FFFD where the
// path is not valid UTF-8. Account tokens and Drive refresh tokens have no key.
struct PageSettings {
  Settings value;
};

template <>
struct JsonCodec<PageSettings> {
  static void write(JsonWriter& w, const PageSettings& v);
};

struct SnapshotPaths {
  std::string data_dir;
  std::string config_file;
  bool portable = false;
  std::string suggested_backup_dir;  // suggested_backup_folder
};

template <>
struct JsonRecord<SnapshotPaths> {
  static constexpr std::string_view name = "SnapshotPaths";
  static constexpr auto fields = std::tuple{
      field("dataDir", &SnapshotPaths::data_dir),
      field("configFile", &SnapshotPaths::config_file),
      field("portable", &SnapshotPaths::portable),
      field("suggestedBackupDir", &SnapshotPaths::suggested_backup_dir),
  };
};

struct UiSnapshot {
  PageSettings settings;
  std::vector<RepoView> repos;  // in list order
  RunState run;
  std::optional<Timestamp> next_check_at;  // none while automatic checks are off
  SnapshotPaths paths;
  std::string version = std::string(kProgramVersion);
  bool autostart_active = false;  // false also when the desktop cannot tell
};

template <>
struct JsonRecord<UiSnapshot> {
  static constexpr std::string_view name = "UiSnapshot";
  static constexpr auto fields = std::tuple{
      field("settings", &UiSnapshot::settings),
      field("repos", &UiSnapshot::repos),
      field("run", &UiSnapshot::run),
      field("nextCheckAt", &UiSnapshot::next_check_at),
      field("paths", &UiSnapshot::paths),
      field("version", &UiSnapshot::version),
      field("autostartActive", &UiSnapshot::autostart_active),
  };
};

// Copies the repository list and the settings under the state lock, releases
// it, then builds one view per repository in list order.
std::vector<RepoView> build_repo_views(const EngineState& state);

// Never fails; takes each lock only for its copy, so the caller must hold none.
UiSnapshot get_snapshot(EngineState& state);

std::string write_snapshot(const UiSnapshot& snapshot);

}  // namespace kestrin
