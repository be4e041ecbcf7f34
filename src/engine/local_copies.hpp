#pragma once
// Where the full local copies of the repositories live: the copies folder the
// user chose (or "Kopien" in the data folder), and the interim folder for the
// repositories kept on no disk of the user's ("Nothing on this PC"), whose
// copies exist only while a job needs them.
#include <filesystem>
#include <optional>

#include "engine/engine_state.hpp"

namespace kestrin {

// The setting mirrorDir when set, else "Kopien" in the data folder. Nothing is created.
std::filesystem::path copies_folder(const EngineState& state);

// Fixed at start (AppPaths); emptied at every start.
std::filesystem::path interim_folder(const EngineState& state);

// The bare copy of a repository (its wiki's with `wiki`): below the interim
// folder in "Nothing on this PC" mode, else below the copies folder; then the
// host and each segment of the owner path, and the name with ".git" or
// ".wiki.git"; every part passed through sanitize_path_segment. None for a
// repository the path check refuses (check_repo_path), so no stored text can
// name a folder elsewhere. Reads the settings under the state lock.
std::optional<std::filesystem::path> local_copy_path(const EngineState& state, const RepoEntry& repo,
                                                     bool wiki = false);

// "_tmp" below the interim folder (`interim`) or below the copies folder:
// where release files and Drive bundles are staged.
std::filesystem::path mirror_temp_folder(const EngineState& state, bool interim);

// Deletes the repository's copy and wiki copy when they lie inside the
// interim folder, then the folders above them that became empty, never the
// interim folder itself. No symbolic link is followed; errors are ignored.
// Blocks while it deletes.
void remove_interim_copy(const EngineState& state, const RepoEntry& repo);

}  // namespace kestrin
