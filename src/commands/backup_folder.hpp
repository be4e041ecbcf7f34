#pragma once
// Setting the backup folder: the folder is created and tested, stored, saved and logged, download leftovers
// below it are removed, the page is told, and a first check run with downloads fills it.
#include <filesystem>
#include <functional>

#include "commands/snapshot.hpp"
#include "engine/engine_state.hpp"

namespace kestrin {

// The body of the task started after a folder was set; tests replace it. By default a "manual" check run
// with downloads, its result dropped.
using FirstRunTask = std::function<void(EngineState&)>;
void backup_dir_first_run_task(EngineState& state);

// The folder is stored as given. Fails, in the current language, when the path is not valid UTF-8, the
// folder cannot be created or cannot be written; then nothing is stored. The first run starts when no
// folder was set before or no run is active. Runs its file work on the calling thread; call with no lock
// of the state held.
// The first run is a task of the engine's own, which the engine state waits for before it goes.
Result<UiSnapshot> apply_backup_dir(EngineState& state, std::filesystem::path folder,
                                    const FirstRunTask& first_run = backup_dir_first_run_task);

// The refusal of a folder whose path the state file could not hold, in the current language; none for a
// path that is valid UTF-8.
std::optional<std::string> unstorable_folder_text(const std::filesystem::path& folder);

}  // namespace kestrin
