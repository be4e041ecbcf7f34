#pragma once
// The page's switches of one repository's state, or of all of them: marking what is new on the forge as
// seen, the watch-only and paused flags, the full local copy and the "Nothing on this PC" mode. Each changes
// the records under the state lock, saves the state file, then tells the page.
#include "commands/dispatcher.hpp"

namespace kestrin {

// Registers mark_seen (an id or null for every repository), set_watch_only, set_paused, set_local_copy
// (which starts the mirror job when switched on) and the task set_no_local.
void add_repo_state_commands(CommandTable& table);

}  // namespace kestrin
