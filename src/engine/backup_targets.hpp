#pragma once
// Whether the backups of a repository on forge accounts and Drive already hold
// a commit as the head of its branch: for repositories that keep nothing on
// this computer this decides between "current" and "outdated".
#include <string_view>

#include "model/repo_entry.hpp"

namespace kestrin {

// True when there is at least one unpaused mirror or Drive target and every
// unpaused one has status "ok" and holds `commit` for the followed branch (a
// mirror target in its last written refs, a Drive target as its last head).
// False without a followed branch.
bool targets_hold_head(const RepoEntry& repo, std::string_view commit);

}  // namespace kestrin
