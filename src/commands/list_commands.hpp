#pragma once
// The repository list in and out of the program through a file the user picks: the export writes every
// stored repository, the import adds what a list file (or any text file with links) names.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "commands/dispatcher.hpp"
#include "engine/add_repos.hpp"
#include "engine/engine_state.hpp"
#include "model/desktop.hpp"

namespace kestrin {

// The largest file the import reads.
inline constexpr std::uint64_t kMaxListFileBytes = 5'242'880;

// Asks where to save and writes the list there, replacing a file (or link) of that name whole or leaving it
// as it was; gives the path, or none when the user closed the dialog.
Result<std::optional<std::filesystem::path>> export_list(EngineState& state, Desktop& desktop);

// Asks for a file and adds what it names, with the paused and watch-only flags of a list's entries; gives
// the add step's result, or none when the user closed the dialog. Every refusal comes before any change.
Result<std::optional<ImportResult>> import_list(EngineState& state, Desktop& desktop);

// A failed whole-file read as the text for the user ("Couldn’t read the file: " and the reason); a
// successful read passes through unchanged.
Result<std::string> file_read_error_text(Result<std::string> read);

// Registers "export_list" and "import_list" as task commands.
void add_list_commands(CommandTable& table);

}  // namespace kestrin
