/*
 * Builds the table that leads from a command's name to its handler. get_snapshot is added here,
 * then each group of commands adds its own to the same table. The snapshot's handler comes in
 * through CommandBodies, so a caller can put another in its place while the other commands stay
 * the same.
 */
#include "commands/command_table.hpp"

#include <utility>

#include "commands/account_commands.hpp"
#include "commands/add_commands.hpp"
#include "commands/ai_commands.hpp"
#include "commands/backup_file_commands.hpp"
#include "commands/drive_commands.hpp"
#include "commands/folder_commands.hpp"
#include "commands/list_commands.hpp"
#include "commands/mirror_commands.hpp"
#include "commands/page_commands.hpp"
#include "commands/release_commands.hpp"
#include "commands/repo_state_commands.hpp"
#include "commands/run_commands.hpp"
#include "commands/settings_commands.hpp"
#include "commands/snapshot.hpp"

namespace kestrin {

CommandBodies program_command_bodies() { return {.get_snapshot = get_snapshot_command}; }

CommandTable make_command_table(CommandBodies bodies) {
  CommandTable table;
  // `bodies` is this function's own copy, so its handler can be moved out; it must not be read
  // after this.
  table.add("get_snapshot", CommandKind::ui, std::move(bodies.get_snapshot));
  add_page_commands(table);
  add_settings_commands(table);
  add_release_commands(table);
  add_repo_state_commands(table);
  add_backup_file_commands(table);
  add_run_commands(table);
  add_folder_commands(table);
  add_repo_commands(table);
  add_list_commands(table);
  add_account_commands(table);
  add_ai_commands(table);
  add_drive_commands(table);
  add_mirror_commands(table);
  return table;
}

CommandResult get_snapshot_command(CommandContext& context) {
  return write_snapshot(get_snapshot(context.engine()));
}

}  // namespace kestrin
