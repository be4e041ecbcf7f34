#pragma once
// The texts derived from one stored repository: its web and compare links,
// the branch it follows, its key and its GitLab project path. The only place
// that tells the public GitHub host apart from every other host when links
// are built; every other host gets GitLab's link forms.
#include <optional>
#include <string>
#include <string_view>

#include "model/repo_entry.hpp"

namespace kestrin {

// "https://host/owner/name", then "/tree/branch" on GitHub or "/-/tree/branch"
// elsewhere. Host, owner and name go in as stored; the branch keeps its
// slashes but "#", "?", "%", blanks and the other bytes that would end or
// change a link's path are percent-encoded.
std::string format_web_url(std::string_view host, std::string_view owner, std::string_view name,
                           const std::optional<std::string>& branch);

std::string repo_web_url(const RepoEntry& repo);

// From the commit the user last saw to the current head; none when either is
// unknown or one is a prefix of the other (a short and a full id of one commit).
std::optional<std::string> compare_url(const RepoEntry& repo);

// The repository's own branch, else the remote's default branch.
std::optional<std::string> effective_branch(const RepoEntry& repo);

// host ":" owner "/" name in Unicode lower case; always with the host, never a branch.
std::string repo_key(const RepoEntry& repo);

// namespace "/" name as one request-path segment ("group%2Fsub%2Fapp"), for
// addresses after "/api/v4/projects/".
std::string gitlab_project_path(std::string_view namespace_path, std::string_view name);

}  // namespace kestrin
