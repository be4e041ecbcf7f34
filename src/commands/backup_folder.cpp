/*
 * Moves the engine to a new backup folder. The checks that can refuse come first, so a refusal
 * leaves the settings as they were; only then is the folder stored, saved and announced, and last
 * a first run may start as a task.
 */
#include "commands/backup_folder.hpp"

#include <fmt/format.h>

#include <fstream>
#include <system_error>

#include "commands/page_events.hpp"
#include "engine/adoption.hpp"
#include "engine/check_run.hpp"
#include "model/text.hpp"

namespace kestrin {

namespace fs = std::filesystem;

namespace {

bool write_probe(const fs::path& file) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << "ok";
  // The stream may hold the two bytes in its buffer, so a failed write might show only here;
  // without the flush the result could be true too early.
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace

void backup_dir_first_run_task(EngineState& state) { (void)run_check(state, "manual", true); }

std::optional<std::string> unstorable_folder_text(const fs::path& folder) {
  const std::string& bytes = folder.native();
  if (to_valid_utf8(bytes) == bytes) return std::nullopt;
  return pick_text(
      "Der Ordnerpfad enthält Zeichen, die Kestrin nicht speichern kann. Bitte einen anderen Ordner wählen.",
      "The folder path contains characters Kestrin can’t store. Please choose another folder.");
}

Result<UiSnapshot> apply_backup_dir(EngineState& state, fs::path folder, const FirstRunTask& first_run) {
  // The state file is UTF-8 JSON: a path it cannot hold would be saved changed, or not at all.
  if (auto refused = unstorable_folder_text(folder)) return fail(std::move(*refused));

  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec)
    return fail(fmt::format("{}: {}",
                            pick_text("Ordner konnte nicht angelegt werden", "Couldn’t create the folder"),
                            ec.message()));
  const fs::path probe = folder / ".kestrin-test";
  if (!write_probe(probe))
    return fail(
        pick_text("In diesen Ordner kann nicht geschrieben werden.", "Kestrin can’t write to this folder."));
  fs::remove(probe, ec);

  // Read before the store below, after which a first folder could no longer be told from a change.
  const bool was_unset = !state.settings_snapshot().backup_dir;
  state.config.with([&](AppConfig& c) {
    c.settings.backup_dir = folder;
    normalize_settings(c.settings);
  });
  (void)save_config(state);
  write_log(state, "info", "Backup-Ordner: " + folder.string());
  remove_stale_part_files(state);
  emit_snapshot(state);

  // A first folder starts the run even while another is active; replacing a folder during a run
  // starts none.
  if (was_unset || !state.is_run_active()) {
    try {
      // first_run is copied into the task because the caller's object, such as the default
      // argument's temporary, may be gone when it runs.
      state.tasks().spawn([&state, first_run] { first_run(state); });
    } catch (const std::system_error&) {
      write_log(state, "error", "Erste Prüfung konnte nicht gestartet werden");
    }
  }
  return get_snapshot(state);
}

}  // namespace kestrin
