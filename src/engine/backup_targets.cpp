/*
 * Compares a commit with what each unpaused mirror and Drive target last recorded, and stops at
 * the first one that disagrees.
 */
#include "engine/backup_targets.hpp"

#include <string>

#include "forge/repo_links.hpp"

namespace kestrin {

bool targets_hold_head(const RepoEntry& repo, std::string_view commit) {
  const std::optional<std::string> branch = effective_branch(repo);
  if (!branch) return false;
  const std::string ref = "refs/heads/" + *branch;
  // Stays false when there is no target or each one is paused, so "nothing to compare" does not
  // pass as "up to date".
  bool any = false;
  for (const MirrorTarget& t : repo.targets) {
    if (t.paused) continue;
    any = true;
    if (t.status != "ok") return false;
    auto it = t.last_refs.find(ref);
    if (it == t.last_refs.end() || it->second != commit) return false;
  }
  for (const DriveTarget& d : repo.drive) {
    if (d.paused) continue;
    any = true;
    if (d.status != "ok" || !d.last_head || *d.last_head != commit) return false;
  }
  return any;
}

}  // namespace kestrin
