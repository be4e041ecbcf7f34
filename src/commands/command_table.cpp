#include "commands/command_table.hpp"

#include <utility>

#include "commands/release_commands.hpp"

namespace kestrin {

CommandTable make_command_table(CommandBodies bodies) {
  CommandTable table;
  table.add("get_snapshot", CommandKind::ui, std::move(bodies.get_snapshot));
  add_release_commands(table);
  return table;
}

}  // namespace kestrin
