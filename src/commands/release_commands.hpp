#pragma once
// The page's release commands of one repository: its release-watch choices, a check on request, the
// releases folder, marking the newest release seen, and the releases dialog (every release the forge
// lists, and single files fetched into a folder the user picks).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "commands/dispatcher.hpp"
#include "model/desktop.hpp"

namespace kestrin {

// The release-watch choices the page sends; every key is required and may be given once.
struct RelSettings {
  bool notify = false;
  bool backup = false;
  std::uint32_t keep = 0;
  std::string kinds;
  std::string filter;
};

template <>
struct JsonRecord<RelSettings> {
  static constexpr std::string_view name = "RelSettings";
  static constexpr bool objects_only = true;
  static constexpr auto fields = std::tuple{
      field("notify", &RelSettings::notify).required(), field("backup", &RelSettings::backup).required(),
      field("keep", &RelSettings::keep).required(),     field("kinds", &RelSettings::kinds).required(),
      field("filter", &RelSettings::filter).required(),
  };
};

// Stores the choices on the repository `id` (kinds other than "stable", "pre" and "all" become "stable",
// keep goes to 1 to 100, the filter is trimmed; with both switches off the last error goes) and, when
// either switch is on, checks its releases in the background. Refused, with nothing changed, when files
// are to be saved and no backup folder is set, or when no repository has the id.
Status<> set_release_watch(EngineState& state, const std::string& id, const RelSettings& settings);

// The background check set_release_watch starts; its outcome is recorded and logged by the check itself.
void release_watch_task(EngineState& state, const std::string& id, bool save_files);

// The repository's releases folder, or with `tag` the folder of that saved release when its stored name
// is one plain folder name, created when missing and opened in the file manager. Only an unknown
// repository or a missing backup folder fail; the folder and the opener are not reported on.
Status<> open_release_dir(EngineState& state, Desktop& desktop, const std::string& id,
                          const std::optional<std::string>& tag);

// The newest known release (none when there is none) becomes the seen one; saves and sends the
// repository's view (or its removal, for an unknown id).
void mark_releases_seen(EngineState& state, const std::string& id);

// Every release of the repository `id`, newest first, as the compact JSON array the page shows.
Result<std::string> list_releases(EngineState& state, const std::string& id);

// Asks for a folder and stores the file `name` of the release `tag` there under a name no other file has;
// gives its path, or none when the user cancelled (then nothing is sent to the forge).
Result<std::optional<std::filesystem::path>> download_release_asset(EngineState& state, Desktop& desktop,
                                                                    const std::string& id,
                                                                    const std::string& tag,
                                                                    const std::string& name);

// Registers "release_now", "list_releases" and "download_release_asset" as tasks, "open_release_dir" and
// "mark_releases_seen" on the UI thread and "set_release_watch" on the UI thread with its detached check.
void add_release_commands(CommandTable& table);

}  // namespace kestrin
