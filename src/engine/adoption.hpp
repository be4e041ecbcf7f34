#pragma once
// Backups already lying in the backup folder that the repository list does not know (after a reinstall, a
// lost state file, a folder copied from elsewhere, or a repository removed with its files kept) become
// repositories again through the add step. Backups the add step refused for good are remembered in the
// setting adoptIgnored so that automatic adoption does not ask the forge about them on every run. Also the
// clean-up of partial downloads a stopped program left behind.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/add_repos.hpp"

namespace kestrin {

class EngineState;

// One repository folder found below the backup folder.
struct FoundBackup {
  std::string host;   // lower case
  std::string owner;  // the folders between the host folder (or the backup folder) and the repository folder
  std::string name;
  std::string url;  // from "Repository.url", else built

  bool operator==(const FoundBackup&) const = default;
};

// host ":" owner "/" name in lower case, comparable with the key of a stored repository.
std::string found_backup_key(const FoundBackup& backup);

// Folders deeper than this below the backup folder are never looked at.
inline constexpr std::size_t kMaxBackupDepth = 7;

// Appends every backup below `folder`, which the backup folder joined with `segments` names; `segments` is
// left as it came. A folder that holds versions of its own name is a backup when it fits the host rules
// (host folder/owner path/name, or owner/name of the public GitHub host) and is searched no further in
// either case. Hidden and non-UTF-8 names are skipped. False only when `folder` itself could not be listed.
bool scan_backup_tree(const std::filesystem::path& folder, std::vector<std::string>& segments,
                      std::vector<FoundBackup>& found);

// Whether the folder directly holds an entry named like a version of the repository `name`.
bool folder_has_versions(const std::filesystem::path& folder, std::string_view name);

// The address of the first "URL=" line of a "Repository.url" text when it is a "https://" address; none
// otherwise, also when that line's address is not usable.
std::optional<std::string> shortcut_url(std::string_view text);

// Adds the backups whose keys no repository has (with `include_ignored` also those on adoptIgnored) in one
// add step, keeps adoptIgnored in step with what was found and added, makes the adopted repositories keep
// backups and, with `start_jobs`, starts a list job over them. Never fails as a whole; blocks for the walk
// and the lookups. Call with no lock of the state held.
ImportResult adopt_existing_backups(EngineState& state, bool include_ignored, bool start_jobs);

// Deletes the partial downloads the engine leaves when stopped mid-download: "." + a version file name of
// the folder's repository + ".part", at every depth the adoption looks at. Leaves every other name, every
// symbolic link and the folders for which `in_use` says true. Ignores every failure.
void remove_stale_part_files(const std::filesystem::path& backup_dir,
                             const std::function<bool(const std::filesystem::path& folder)>& in_use);
// Below the set backup folder, sparing the folders of repositories with an activity, whose download may be
// running. Does nothing without a backup folder.
void remove_stale_part_files(EngineState& state);

}  // namespace kestrin
