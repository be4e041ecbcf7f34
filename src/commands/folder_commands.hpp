#pragma once
// The page's commands that pick and open the program's folders: the backup folder (chosen in a dialog or
// the suggested one), the data folder and the folder of the full local copies.
#include "commands/backup_folder.hpp"
#include "commands/dispatcher.hpp"

namespace kestrin {

// Registers choose_backup_dir, use_suggested_backup_dir, open_backup_dir, open_data_dir, open_mirror_dir and
// choose_mirror_dir. `first_run` is what a newly set backup folder starts.
void add_folder_commands(CommandTable& table, FirstRunTask first_run = backup_dir_first_run_task);

}  // namespace kestrin
