#pragma once
// The page's releases dialog of one repository: every release the forge lists, and single files fetched
// into a folder the user picks.
#include <filesystem>
#include <optional>
#include <string>

#include "commands/dispatcher.hpp"
#include "model/desktop.hpp"

namespace kestrin {

// Every release of the repository `id`, newest first, as the compact JSON array the page shows.
Result<std::string> list_releases(EngineState& state, const std::string& id);

// Asks for a folder and stores the file `name` of the release `tag` there under a name no other file has;
// gives its path, or none when the user cancelled (then nothing is sent to the forge).
Result<std::optional<std::filesystem::path>> download_release_asset(EngineState& state, Desktop& desktop,
                                                                    const std::string& id,
                                                                    const std::string& tag,
                                                                    const std::string& name);

// Registers "list_releases" and "download_release_asset" as task commands.
void add_release_commands(CommandTable& table);

}  // namespace kestrin
