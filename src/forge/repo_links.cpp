/*
 * Builds the web links, compare links, keys and project paths of a stored repository from its
 * fields, without any request. format_web_url does the shared work: repo_web_url passes it the
 * repository's branch, while compare_url passes none and appends its own tail. is_github_host
 * decides between GitHub's and GitLab's form of a link.
 */
#include "forge/repo_links.hpp"

#include <algorithm>

#include "forge/forge_requests.hpp"
#include "model/services.hpp"
#include "model/text.hpp"

namespace kestrin {
namespace {

// Bytes a URL path cannot carry as they are: controls, blanks, the
// delimiters that start a query or fragment, "%" itself and the characters
// browsers and shortcut files treat as unsafe. Non-ASCII bytes stay, so a
// branch "fix-ü" is shown as written.
bool needs_encoding_in_link(unsigned char byte) {
  // This covers the control bytes and the space. Bytes from 0x80 up match neither test, so UTF-8
  // text passes through.
  if (byte <= 0x20 || byte == 0x7F) return true;
  return std::string_view("\"#%<>?[\\]^`{|}").find(static_cast<char>(byte)) != std::string_view::npos;
}

void append_link_path(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    // Without the unsigned value, a byte above 0x7F could be negative and the shift below would
    // index outside kHex. For "#" (0x23) the two lookups give "%23".
    const auto byte = static_cast<unsigned char>(ch);
    if (needs_encoding_in_link(byte)) {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    } else {
      out.push_back(ch);
    }
  }
}

}  // namespace

std::string format_web_url(std::string_view host, std::string_view owner, std::string_view name,
                           const std::optional<std::string>& branch) {
  std::string url = "https://";
  url.append(host).append("/").append(owner).append("/").append(name);
  if (branch) {
    url += is_github_host(host) ? "/tree/" : "/-/tree/";
    append_link_path(url, *branch);
  }
  return url;
}

std::string repo_web_url(const RepoEntry& repo) {
  // Only the repository's own branch goes in, so one that follows the remote's default links to
  // its plain page.
  return format_web_url(repo.host, repo.owner, repo.name, repo.branch);
}

std::optional<std::string> compare_url(const RepoEntry& repo) {
  if (!repo.seen_sha || !repo.remote.sha) return std::nullopt;
  const std::string& seen = *repo.seen_sha;
  const std::string& head = *repo.remote.sha;
  // An empty id is a prefix of every text, so it gives no link either.
  if (seen.starts_with(head) || head.starts_with(seen)) return std::nullopt;
  std::string url = format_web_url(repo.host, repo.owner, repo.name, std::nullopt);
  url += is_github_host(repo.host) ? "/compare/" : "/-/compare/";
  url.append(seen).append("...").append(head);
  return url;
}

std::optional<std::string> effective_branch(const RepoEntry& repo) {
  if (repo.branch) return repo.branch;
  return repo.remote.default_branch;
}

std::string repo_key(const RepoEntry& repo) { return repo_key_lowercase(repo.host, repo.owner, repo.name); }

std::string gitlab_project_path(std::string_view namespace_path, std::string_view name) {
  std::string path(namespace_path);
  // The joining slash goes in before the encoding, so it is encoded like those inside the
  // namespace.
  path += '/';
  path.append(name);
  return path_as_one_segment(path);
}

}  // namespace kestrin
