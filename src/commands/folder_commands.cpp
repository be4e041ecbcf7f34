/*
 * Lets the page choose, accept or open the folders for backups and full copies. The two choosers
 * wait for a dialog and therefore run as tasks; the other commands run on the calling thread.
 * Setting a folder answers with a fresh snapshot, while a dialog closed without a choice answers
 * null and changes nothing.
 */
#include "commands/folder_commands.hpp"

#include <system_error>

#include "commands/location_dialog.hpp"
#include "engine/local_copies.hpp"
#include "model/text.hpp"

namespace kestrin {

namespace fs = std::filesystem;

namespace {

// Shared by both ways of setting the backup folder, so a refusal reaches the page as the same kind
// of failure.
CommandResult snapshot_answer(const Result<UiSnapshot>& applied) {
  if (!applied) return fail(applied.error());
  return write_snapshot(*applied);
}

CommandResult open_folder(Desktop& desktop, const fs::path& folder) {
  auto opened = desktop.open(folder.string());
  if (!opened) return fail(opened.error());
  return null_answer();
}

CommandResult choose_backup_dir(CommandContext& c, const FirstRunTask& first_run) {
  EngineState& state = c.engine();
  FileDialog dialog;
  dialog.title = pick_text("Backup-Ordner wählen", "Choose backup folder");
  // Before any folder is set the dialog starts beside the suggestion, in its parent: the home folder, or
  // the program's folder when it runs portable. A build tree is no place to look for one.
  dialog.start_folder =
      state.settings_snapshot().backup_dir.value_or(suggested_backup_folder(state.paths()).parent_path());
  auto answer = await_dialog(ask_folder(c.desktop(), std::move(dialog)));
  if (!answer) return fail(answer.error());
  if (!*answer) return null_answer();
  return snapshot_answer(apply_backup_dir(state, std::move(**answer), first_run));
}

CommandResult choose_mirror_dir(CommandContext& c) {
  EngineState& state = c.engine();
  auto folder = ask_location_dialog(
      c.desktop(), pick_text("Ordner für die vollständigen Kopien", "Folder for the full copies"),
      copies_folder(state));
  if (!folder) return null_answer();
  // A text here means the folder is refused; checking before the change keeps such a folder out of
  // the settings.
  if (auto refused = unstorable_folder_text(*folder)) return fail(std::move(*refused));
  state.config.with([&](AppConfig& config) {
    config.settings.mirror_dir = *folder;
    normalize_settings(config.settings);
  });
  (void)save_config(state);
  // Taken after normalize_settings has run, so the page sees the settings as normalized.
  return write_snapshot(get_snapshot(state));
}

}  // namespace

// The first-run task is copied into both handlers that set the backup folder, since they live on
// in the table after this call.
void add_folder_commands(CommandTable& table, FirstRunTask first_run) {
  table.add("choose_backup_dir", CommandKind::task,
            [first_run](CommandContext& c) { return choose_backup_dir(c, first_run); });
  table.add("use_suggested_backup_dir", CommandKind::ui_task, [first_run](CommandContext& c) {
    return snapshot_answer(
        apply_backup_dir(c.engine(), suggested_backup_folder(c.engine().paths()), first_run));
  });
  table.add("open_backup_dir", CommandKind::ui, [](CommandContext& c) -> CommandResult {
    auto folder = c.engine().settings_snapshot().backup_dir;
    if (!folder) return fail(pick_text("Kein Backup-Ordner festgelegt.", "No backup folder set."));
    // The error code overload reports a failed creation without throwing. The code is not
    // examined; if the folder then cannot be opened, that failure is the answer.
    std::error_code ec;
    fs::create_directories(*folder, ec);
    return open_folder(c.desktop(), *folder);
  });
  table.add("open_data_dir", CommandKind::ui,
            [](CommandContext& c) { return open_folder(c.desktop(), c.engine().paths().data_folder); });
  // Unlike open_backup_dir this answers null even when opening fails, and it has no case for an
  // unset folder.
  table.add("open_mirror_dir", CommandKind::ui, [](CommandContext& c) -> CommandResult {
    const fs::path folder = copies_folder(c.engine());
    std::error_code ec;
    fs::create_directories(folder, ec);
    (void)open_folder(c.desktop(), folder);
    return null_answer();
  });
  table.add("choose_mirror_dir", CommandKind::task, choose_mirror_dir);
}

}  // namespace kestrin
