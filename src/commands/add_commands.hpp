#pragma once
// The page's add field: pasted text becomes watched repositories.
#include "commands/dispatcher.hpp"

namespace kestrin {

// Registers "add_repos" (argument `input` text; answers the ImportResult once the add step is done, without
// waiting for the first backups) as a task command.
void add_repo_commands(CommandTable& table);

}  // namespace kestrin
