#pragma once
// The page's switches of one repository's state, or of all of them: marking what is new on the forge as
// seen, and the watch-only and paused flags. Each changes the records under the state lock, saves the state
// file, then tells the page.
#include "commands/dispatcher.hpp"

namespace kestrin {

// Registers mark_seen (an id or null for every repository), set_watch_only and set_paused.
void add_repo_state_commands(CommandTable& table);

}  // namespace kestrin
