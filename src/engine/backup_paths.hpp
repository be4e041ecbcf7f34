#pragma once
// Backup paths of a stored repository, taken from the engine state. Each takes
// the state lock for its copy, so callers must hold no lock of the state.
#include <filesystem>
#include <optional>
#include <string>

#include "engine/engine_state.hpp"

namespace kestrin {

// The repository's folder below the backup folder, whether or not it exists;
// none when no repository has the id, no backup folder is set or the folder
// is refused (see repo_backup_folder).
std::optional<std::filesystem::path> repo_backup_folder_by_id(const EngineState& state,
                                                              const std::string& id);

// The repository's folder joined with "Releases", from a fresh copy of the
// backup folder setting; none as for the folder itself. Creates nothing.
std::optional<std::filesystem::path> releases_folder(const EngineState& state, const RepoEntry& repo);

}  // namespace kestrin
