#include "commands/no_local.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "engine/backup_targets.hpp"
#include "engine/local_copies.hpp"
#include "engine/repo_job.hpp"
#include "engine/versions.hpp"
#include "forge/release_files.hpp"
#include "forge/repo_links.hpp"
#include "mirror/git_commands.hpp"
#include "mirror/mirror_job.hpp"
#include "model/files.hpp"
#include "model/text.hpp"

namespace kestrin {
namespace {

namespace fs = std::filesystem;

bool is_real_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

bool is_real_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

// A folder below `base` goes with everything in it. It is reached from `base` without following a link,
// so a link on the way, or in its place, leaves it alone.
void delete_folder(const fs::path& base, const fs::path& relative, DeletedItems& deleted) {
  const fs::path folder = base / relative;
  if (!is_real_folder(folder)) return;
  const std::uint64_t size = folder_size(folder);
  if (!remove_below(base, relative)) return;
  ++deleted.count;
  deleted.bytes += size;
}

std::size_t entries_in(const fs::path& folder) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// The versions of the followed branch, the saved release folders and "Repository.url" when nothing else is
// left beside it, then the folders that became empty. What repo_backup_folder cannot build lies outside the
// backup folder and is not touched.
void delete_backups(const Settings& settings, const RepoEntry& repo, DeletedItems& deleted) {
  if (!settings.backup_dir) return;
  const fs::path& backup_dir = *settings.backup_dir;
  const std::optional<fs::path> folder = repo_backup_folder(backup_dir, repo.host, repo.owner, repo.name);
  if (!folder) return;
  if (const std::optional<std::string> branch = effective_branch(repo)) {
    const DeletedItems versions =
        delete_branch_versions(backup_dir, repo.host, repo.owner, repo.name, *branch);
    deleted.count += versions.count;
    deleted.bytes += versions.bytes;
  }
  const fs::path releases = *folder / "Releases";
  for (const auto& [tag, saved] : repo.rel.saved) {
    // A stored folder name that is no single entry could name "Releases" itself or a place elsewhere.
    if (!is_single_path_component(saved.folder)) continue;
    delete_folder(backup_dir, (releases / saved.folder).lexically_relative(backup_dir), deleted);
  }
  (void)remove_dir_if_empty(releases);
  const fs::path shortcut = *folder / "Repository.url";
  if (is_real_file(shortcut) && entries_in(*folder) == 1) {
    std::error_code ec;
    fs::remove(shortcut, ec);
  }
  remove_repo_folder_if_empty(backup_dir, *folder);
}

std::string deleted_text(const DeletedItems& deleted) {
  return fmt::format(fmt::runtime(pick_text("Von diesem PC gelöscht: {} Datei(en)/Ordner, {}.",
                                            "Deleted from this PC: {} file(s)/folder(s), {}.")),
                     deleted.count, format_size_shown(deleted.bytes));
}

// Deletes what lies on this computer and gives the message for the user.
std::string delete_local_data(EngineState& state, const RepoEntry& repo) {
  DeletedItems deleted;
  delete_backups(state.settings_snapshot(), repo, deleted);
  state.config.with([&](AppConfig& c) {
    if (RepoEntry* stored = find_repo_entry(c.repos, repo.id)) stored->rel.saved.clear();
  });
  // The copies are where they lay before the mode was switched on: in the copies folder.
  RepoEntry before = clone_repo_entry(repo);
  before.no_local = false;
  const fs::path copies = copies_folder(state);
  for (const bool wiki : {false, true})
    if (const std::optional<fs::path> copy = local_copy_path(state, before, wiki))
      delete_folder(copies, copy->lexically_relative(copies), deleted);
  std::string text = deleted_text(deleted);
  write_log(state, "info", text, repo.owner + "/" + repo.name);
  return text;
}

bool has_active_backup(const RepoEntry& repo) {
  return std::any_of(repo.targets.begin(), repo.targets.end(),
                     [](const MirrorTarget& t) { return !t.paused; }) ||
         std::any_of(repo.drive.begin(), repo.drive.end(), [](const DriveTarget& t) { return !t.paused; });
}

Result<std::string> switch_on(EngineState& state, const RepoEntry& repo, bool delete_local) {
  if (!has_active_backup(repo))
    return fail(
        pick_text("Erst eine Sicherung auf einem Konto oder auf Google Drive einrichten – sonst gäbe "
                  "es den Stand nirgends.",
                  "Set up a backup on an account or on Google Drive first – otherwise the state "
                  "would exist nowhere."));
  if (repo.no_local) return std::string();
  // Deleting is safe only once the state is somewhere else.
  if (delete_local && !(repo.remote.sha && targets_hold_head(repo, *repo.remote.sha)))
    return fail(
        pick_text("Noch hält nicht jede aktive Sicherung den aktuellen Stand – erst sichern, dann von "
                  "diesem PC löschen.",
                  "Not every active backup holds the current state yet – back up first, then delete "
                  "from this PC."));

  // What the copy holds becomes what later jobs compare the working location with.
  RefMap refs;
  if (const std::optional<fs::path> copy = local_copy_path(state, repo, false);
      copy && is_git_repository(*copy))
    refs = collect_source_refs(git_list_refs(*copy));
  state.config.with([&](AppConfig& c) {
    RepoEntry* stored = find_repo_entry(c.repos, repo.id);
    if (!stored) return;
    stored->local_copy = false;
    stored->no_local = true;
    stored->rel.backup = false;
    stored->mirror.source_refs = std::move(refs);
    stored->mirror.local_size.reset();
  });
  std::string message = delete_local ? delete_local_data(state, repo) : std::string();
  (void)save_config(state);
  return message;
}

Result<std::string> switch_off(EngineState& state, const RepoEntry& repo) {
  if (!repo.no_local) return std::string();
  state.config.with([&](AppConfig& c) {
    RepoEntry* stored = find_repo_entry(c.repos, repo.id);
    if (!stored) return;
    stored->no_local = false;
    stored->mirror.source_refs.clear();
  });
  (void)save_config(state);
  return std::string();
}

}  // namespace

Result<std::string> set_no_local(EngineState& state, const std::string& id, bool on, bool delete_local) {
  const auto unknown = [] { return fail(pick_text("Unbekanntes Repository.", "Unknown repository.")); };
  if (!state.find_repo(id)) return unknown();
  // Held to the end: a job started meanwhile would use the copy and the versions this deletes.
  std::optional<RepoClaim> claim = RepoClaim::take(state, id);
  if (!claim)
    return fail(pick_text("Das Repository wird gerade bearbeitet – bitte kurz warten.",
                          "The repository is busy right now – please wait a moment."));
  // Read again under the claim: a job that just ended may have changed it.
  const std::optional<RepoEntry> repo = state.find_repo(id);
  if (!repo) return unknown();
  Result<std::string> result = on ? switch_on(state, *repo, delete_local) : switch_off(state, *repo);
  // Letting go tells the page the repository's new state.
  claim->release();
  return result;
}

}  // namespace kestrin
