#pragma once
// The table of the page's commands as built so far. Bodies that other parts of the program provide are
// handed in, so the table can be built and tested before those parts exist.
#include "commands/dispatcher.hpp"

namespace kestrin {

struct CommandBodies {
  // Answers the page snapshot.
  CommandHandler get_snapshot;
};

// The bodies the program runs with.
CommandBodies program_command_bodies();

CommandTable make_command_table(CommandBodies bodies);
inline CommandTable make_command_table() { return make_command_table(program_command_bodies()); }

// get_snapshot: no arguments; answers the current snapshot.
CommandResult get_snapshot_command(CommandContext& context);

}  // namespace kestrin
