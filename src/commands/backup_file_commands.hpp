#pragma once
// The page's work on the backups in the backup folder: taking a repository off the list with or without its
// versions, deleting one version, showing a version or a repository's folder in the file manager, and
// adopting the backups found in the folder on request.
#include "commands/dispatcher.hpp"

namespace kestrin {

// Registers remove_repo, delete_version, reveal_version and open_repo_folder, and scan_backup_dir as a task.
void add_backup_file_commands(CommandTable& table);

}  // namespace kestrin
