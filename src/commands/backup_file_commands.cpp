#include "commands/backup_file_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "commands/page_events.hpp"
#include "engine/adoption.hpp"
#include "engine/backup_paths.hpp"
#include "engine/engine_state.hpp"
#include "engine/page_events.hpp"
#include "engine/versions.hpp"
#include "forge/repo_links.hpp"
#include "model/text.hpp"

namespace kestrin {
namespace {

namespace fs = std::filesystem;

std::string repo_label(const RepoEntry& repo) { return repo.owner + "/" + repo.name; }

std::string busy_text() {
  return pick_text("Das Repository wird gerade bearbeitet – bitte kurz warten.",
                   "The repository is busy right now – please wait a moment.");
}
std::string no_backup_dir_text() {
  return pick_text("Kein Backup-Ordner festgelegt.", "No backup folder set.");
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// A name the page sends to be joined below a repository folder must stay one entry of that folder: no
// separator, no "..", and no NUL, at which the system would cut the name short and reach another file.
bool names_one_entry(std::string_view name) {
  return !contains(name, "/") && !contains(name, "\\") && !contains(name, "..") &&
         !contains(name, std::string_view("\0", 1));
}

void append_once(std::vector<std::string>& keys, const std::string& key) {
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
}

// Deletes the versions of the followed branch and then the folders they leave empty; gives how many files
// went. Other branches' versions, "Repository.url" and "Releases" stay, and so does a folder holding them.
std::size_t delete_followed_versions(const Settings& settings, const RepoEntry& repo) {
  const std::optional<std::string> branch = effective_branch(repo);
  if (!settings.backup_dir || !branch) return 0;
  const std::optional<fs::path> folder =
      repo_backup_folder(*settings.backup_dir, repo.host, repo.owner, repo.name);
  if (!folder) return 0;
  const DeletedItems deleted =
      delete_branch_versions(*settings.backup_dir, repo.host, repo.owner, repo.name, *branch);
  remove_repo_folder_if_empty(*settings.backup_dir, *folder);
  return deleted.count;
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// remove_repo: id text, deleteFiles bool.
CommandResult remove_repo(CommandContext& c) {
  auto id = c.args.text("id");
  if (!id) return fail(id.error());
  auto delete_files = c.args.flag("deleteFiles");
  if (!delete_files) return fail(delete_files.error());
  EngineState& state = c.engine();

  if (!std::holds_alternative<RepoIdle>(state.repo_activity(id.value()))) return fail(busy_text());
  const std::optional<RepoEntry> repo = state.find_repo(id.value());
  if (!repo) return null_answer();
  const Settings settings = state.settings_snapshot();

  std::size_t deleted = 0;
  if (delete_files.value()) deleted = delete_followed_versions(settings, *repo);
  // What adoption could bring back: a kept folder, or versions of other branches a deletion left behind.
  // Its key is ignored so that the repository the user removed stays removed.
  bool kept = false;
  if (settings.backup_dir) {
    if (auto folder = repo_backup_folder(*settings.backup_dir, repo->host, repo->owner, repo->name))
      kept = delete_files.value() ? folder_has_versions(*folder, repo->name) : is_folder(*folder);
  }

  const std::string key = repo_key(*repo);
  state.config.with([&](AppConfig& config) {
    std::erase_if(config.repos, [&](const RepoEntry& r) { return r.id == id.value(); });
    const bool key_listed = std::any_of(config.repos.begin(), config.repos.end(),
                                        [&](const RepoEntry& r) { return repo_key(r) == key; });
    if (kept && !key_listed) append_once(config.settings.adopt_ignored, key);
    if (config.settings.github_auto_import) append_once(config.settings.github_import_ignored, key);
  });
  (void)save_config(state);

  write_log(state, "info",
            delete_files.value() ? fmt::format("Entfernt ({} Sicherungen gelöscht)", deleted)
                                 : std::string("Aus der Liste entfernt – Sicherungen bleiben erhalten"),
            repo_label(*repo));
  emit_repo_removed(state, id.value());
  update_tray_tooltip(state);
  return null_answer();
}

// delete_version: id text, fileName text. Only a version of that repository is deleted: the name comes from
// the page, and anything else in the folder (a download in progress, the shortcut, a foreign file) is not
// the page's to delete.
CommandResult delete_version(CommandContext& c) {
  auto id = c.args.text("id");
  if (!id) return fail(id.error());
  auto file_name = c.args.text("fileName");
  if (!file_name) return fail(file_name.error());
  EngineState& state = c.engine();
  const std::string& name = file_name.value();
  const std::string invalid = pick_text("Ungültiger Dateiname.", "Invalid file name.");

  if (name.empty() || !name.ends_with(".zip") || !names_one_entry(name)) return fail(invalid);
  const std::optional<RepoEntry> repo = state.find_repo(id.value());
  if (!repo) return fail(pick_text("Unbekanntes Repository.", "Unknown repository."));
  if (!parse_version_file_name(repo->name, name)) return fail(invalid);
  const Settings settings = state.settings_snapshot();
  if (!settings.backup_dir) return fail(no_backup_dir_text());
  const std::optional<fs::path> folder =
      repo_backup_folder(*settings.backup_dir, repo->host, repo->owner, repo->name);

  const std::string cannot = pick_text("Konnte nicht gelöscht werden", "Couldn’t delete");
  if (!folder)
    return fail(cannot + ": " + std::make_error_code(std::errc::no_such_file_or_directory).message());
  const fs::path path = *folder / name;
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(path, ec)))
    ec = std::make_error_code(std::errc::is_a_directory);
  else if (!fs::remove(path, ec) && !ec)
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  if (ec) return fail(cannot + ": " + ec.message());

  write_log(state, "info", fmt::format("Sicherung {} gelöscht", name), repo_label(*repo));
  emit_repo_updated(state, id.value());
  return null_answer();
}

// reveal_version: id text, fileName text.
CommandResult reveal_version(CommandContext& c) {
  auto id = c.args.text("id");
  if (!id) return fail(id.error());
  auto file_name = c.args.text("fileName");
  if (!file_name) return fail(file_name.error());
  EngineState& state = c.engine();
  const std::string not_found = pick_text("Datei nicht gefunden.", "File not found.");

  if (!names_one_entry(file_name.value())) return fail(not_found);
  const std::optional<fs::path> folder = repo_backup_folder_by_id(state, id.value());
  if (!folder) return fail(not_found);
  const fs::path path = *folder / file_name.value();
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status))
    return fail(pick_text("Die Datei existiert nicht mehr.", "The file no longer exists."));
  Status<> revealed = c.desktop().reveal(path);
  if (!revealed) return fail(revealed.error());
  return null_answer();
}

// open_repo_folder: id text.
CommandResult open_repo_folder(CommandContext& c) {
  auto id = c.args.text("id");
  if (!id) return fail(id.error());
  const std::optional<fs::path> folder = repo_backup_folder_by_id(c.engine(), id.value());
  if (!folder) return fail(no_backup_dir_text());
  std::error_code ec;
  const fs::file_status status = fs::status(*folder, ec);
  if (ec || !fs::exists(status))
    return fail(pick_text("Für dieses Repository gibt es noch keine Sicherung.",
                          "There’s no backup of this repository yet."));
  Status<> opened = c.desktop().open(folder->string());
  if (!opened) return fail(opened.error());
  return null_answer();
}

// scan_backup_dir: no arguments. Unlike automatic adoption it also tries the backups whose keys are ignored.
CommandResult scan_backup_dir(CommandContext& c) {
  EngineState& state = c.engine();
  if (!state.settings_snapshot().backup_dir) return fail(no_backup_dir_text());
  return json_answer(adopt_existing_backups(state, /*include_ignored=*/true, /*start_jobs=*/true));
}

}  // namespace

void add_backup_file_commands(CommandTable& table) {
  table.add("remove_repo", CommandKind::ui, remove_repo);
  table.add("delete_version", CommandKind::ui, delete_version);
  table.add("reveal_version", CommandKind::ui, reveal_version);
  table.add("open_repo_folder", CommandKind::ui, open_repo_folder);
  table.add("scan_backup_dir", CommandKind::task, scan_backup_dir);
}

}  // namespace kestrin
