#pragma once
// The table of the page's commands as built so far. Bodies that other parts of the program provide are
// handed in, so the table can be built and tested before those parts exist.
#include "commands/dispatcher.hpp"

namespace kestrin {

struct CommandBodies {
  // Answers the page snapshot.
  CommandHandler get_snapshot;
};

CommandTable make_command_table(CommandBodies bodies);

}  // namespace kestrin
