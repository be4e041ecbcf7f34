/*
 * Turns a stored repository into its place on disk by combining the backup folder setting with
 * host, owner and name. The setting is read at each call, so a changed folder takes effect with
 * the next one.
 */
#include "engine/backup_paths.hpp"

#include "engine/versions.hpp"

namespace kestrin {
namespace {

std::optional<std::filesystem::path> backup_dir(const EngineState& state) {
  return state.config.with([](const AppConfig& c) { return c.settings.backup_dir; });
}

}  // namespace

std::optional<std::filesystem::path> repo_backup_folder_by_id(const EngineState& state,
                                                              const std::string& id) {
  // Entry and setting are read in two steps, so a change in between can pair an older entry with a
  // newer folder.
  const std::optional<RepoEntry> repo = state.find_repo(id);
  if (!repo) return std::nullopt;
  const auto root = backup_dir(state);
  if (!root) return std::nullopt;
  return repo_backup_folder(*root, repo->host, repo->owner, repo->name);
}

std::optional<std::filesystem::path> releases_folder(const EngineState& state, const RepoEntry& repo) {
  const auto root = backup_dir(state);
  if (!root) return std::nullopt;
  auto folder = repo_backup_folder(*root, repo.host, repo.owner, repo.name);
  if (!folder) return std::nullopt;
  return *folder / "Releases";
}

}  // namespace kestrin
