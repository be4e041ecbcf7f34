#include "commands/command_table.hpp"

#include <utility>

namespace kestrin {

CommandTable make_command_table(CommandBodies bodies) {
  CommandTable table;
  table.add("get_snapshot", CommandKind::ui, std::move(bodies.get_snapshot));
  return table;
}

}  // namespace kestrin
