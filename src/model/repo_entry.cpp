/*
 * Builds and copies repository entries and answers one question about their Drive targets. The two
 * new_ functions consume a seed by moving its strings into a fresh RepoEntry; whatever they don't
 * set keeps the default from the struct.
 */
#include "model/repo_entry.hpp"

#include <algorithm>

#include "model/services.hpp"

namespace kestrin {

std::string default_host() { return services().github_host; }

RepoEntry clone_repo_entry(const RepoEntry& r) {
  RepoEntry c = r;
  c.remote = clone_remote_state(r.remote);
  c.targets.clear();
  c.targets.reserve(r.targets.size());
  for (const MirrorTarget& t : r.targets) c.targets.push_back(clone_mirror_target(t));
  if (r.ai) c.ai = clone_ai_info(*r.ai);
  return c;
}

bool has_active_drive_target(const RepoEntry& repo) {
  return std::any_of(repo.drive.begin(), repo.drive.end(), [](const DriveTarget& t) { return !t.paused; });
}

RepoEntry new_added_repo(AddedRepo seed, Timestamp now) {
  RepoEntry r;
  r.id = std::move(seed.id);
  r.host = std::move(seed.host);
  r.owner = std::move(seed.owner);
  r.name = std::move(seed.name);
  r.branch = std::move(seed.branch);
  r.added_at = now;
  r.remote.default_branch = std::move(seed.default_branch);
  // Copied, because the same sha is moved into seen_sha below; moving it here would leave seen_sha
  // with a moved-from string.
  r.remote.sha = seed.sha;
  r.remote.checked_at = now;
  r.watch_only = seed.watch_only;
  r.seen_sha = std::move(seed.sha);
  // Without a sha nothing has been seen yet, so seen_at stays empty as well.
  if (r.seen_sha) r.seen_at = now;
  r.external = seed.external;
  return r;
}

RepoEntry new_rule_repo(RuleRepo seed, Timestamp now) {
  RepoEntry r;
  r.id = std::move(seed.id);
  r.host = std::move(seed.host);
  // "group/sub/tool" gives owner "group/sub" and name "tool". Without a slash the whole path
  // becomes the name and the owner stays empty.
  if (const auto slash = seed.full_path.rfind('/'); slash != std::string::npos) {
    r.owner = seed.full_path.substr(0, slash);
    r.name = seed.full_path.substr(slash + 1);
  } else {
    r.name = std::move(seed.full_path);
  }
  r.added_at = now;
  r.watch_only = !seed.zip;
  // Set although seen_sha stays empty here, so a set seen_at does not imply a known sha.
  r.seen_at = now;
  r.source_account = std::move(seed.source_account);
  r.rule = std::move(seed.rule_id);
  return r;
}

}  // namespace kestrin
