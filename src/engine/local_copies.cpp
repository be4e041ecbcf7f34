#include "engine/local_copies.hpp"

#include "forge/repo_path.hpp"
#include "model/files.hpp"
#include "model/text.hpp"

namespace kestrin {
namespace fs = std::filesystem;

namespace {

// The copy's place below its base folder; none when the path check refuses it.
std::optional<fs::path> relative_copy_path(const RepoEntry& repo, bool wiki) {
  if (!is_valid_repo_path(repo.host, repo.owner, repo.name)) return std::nullopt;
  fs::path rel = sanitize_path_segment(repo.host);
  std::string_view owner = repo.owner;
  while (true) {
    const std::size_t slash = owner.find('/');
    rel /= sanitize_path_segment(owner.substr(0, slash));
    if (slash == std::string_view::npos) break;
    owner.remove_prefix(slash + 1);
  }
  return rel / (sanitize_path_segment(repo.name) + (wiki ? ".wiki.git" : ".git"));
}

}  // namespace

fs::path copies_folder(const EngineState& state) {
  auto chosen = state.config.with([](const AppConfig& c) { return c.settings.mirror_dir; });
  if (chosen) return *chosen;
  return state.paths().data_folder / "Kopien";
}

fs::path interim_folder(const EngineState& state) { return state.paths().interim_folder; }

std::optional<fs::path> local_copy_path(const EngineState& state, const RepoEntry& repo, bool wiki) {
  std::optional<fs::path> rel = relative_copy_path(repo, wiki);
  if (!rel) return std::nullopt;
  return (repo.no_local ? interim_folder(state) : copies_folder(state)) / *rel;
}

fs::path mirror_temp_folder(const EngineState& state, bool interim) {
  return (interim ? interim_folder(state) : copies_folder(state)) / "_tmp";
}

void remove_interim_copy(const EngineState& state, const RepoEntry& repo) {
  const fs::path base = interim_folder(state);
  // Only the interim form of the paths lies inside it.
  if (!repo.no_local || !base.is_absolute()) return;
  std::optional<fs::path> copy = relative_copy_path(repo, false);
  std::optional<fs::path> wiki = relative_copy_path(repo, true);
  if (!copy || !wiki) return;
  remove_below(base, *copy);
  remove_below(base, *wiki);
  remove_empty_folders_below(base, copy->parent_path());
}

}  // namespace kestrin
