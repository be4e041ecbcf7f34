/*
 * Checks the host, owner path and name of a repository and builds git addresses from them. The
 * checks nest: is_valid_repo_path tests the name and then the owner path, which in turn tests the
 * host and its port. git_repo_url runs check_repo_path before it puts an address together, while
 * git_origin does no check of its own.
 */
#include "forge/repo_path.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "forge/http_client.hpp"
#include "model/services.hpp"
#include "model/text.hpp"

namespace kestrin {
namespace {

// Written out because std::isalnum depends on the locale and is undefined for negative char
// values.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_valid_segment(std::string_view segment) {
  // Dots are allowed inside a segment, so these two names have to be refused as a whole; "a..b"
  // passes.
  if (segment.empty() || segment == "." || segment == "..") return false;
  return std::all_of(segment.begin(), segment.end(),
                     [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_' || c == '.'; });
}

bool is_valid_port(std::string_view port) {
  // At most five digits keeps the value at 99999 or less, so the conversion below cannot overflow
  // and its result needs no check. "0" and "70000" then fail the range test.
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  unsigned value = 0;
  std::from_chars(port.data(), port.data() + port.size(), value);
  return value >= 1 && value <= 65535;
}

}  // namespace

bool is_valid_host_name(std::string_view host) {
  if (host.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    // A leading, doubled or trailing dot shows up here as an empty label and is refused: "a."
    // gives "a" and then "".
    const std::string_view label = host.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() ||
        !std::all_of(label.begin(), label.end(), [](char c) { return is_ascii_alnum(c) || c == '-'; }))
      return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool is_valid_server_address(std::string_view host) {
  const std::size_t colon = host.find(':');
  if (!is_valid_host_name(host.substr(0, colon))) return false;
  // Everything after the first colon must be a port, so "host:" and "host:1:2" both fail.
  return colon == std::string_view::npos || is_valid_port(host.substr(colon + 1));
}

bool is_valid_owner_path(std::string_view host, std::string_view owner_path) {
  if (!is_valid_server_address(host)) return false;
  std::size_t segments = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = owner_path.find('/', start);
    const std::string_view segment =
        owner_path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // An empty owner path, a doubled slash and a slash at either end all yield an empty segment,
    // which fails here.
    if (!is_valid_segment(segment)) return false;
    ++segments;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments == 1 || !is_github_host(host);
}

bool is_valid_repo_path(std::string_view host, std::string_view owner_path, std::string_view name) {
  return is_valid_segment(name) && is_valid_owner_path(host, owner_path);
}

Status<std::string> check_repo_path(std::string_view host, std::string_view owner_path,
                                    std::string_view name) {
  if (is_valid_repo_path(host, owner_path, name)) return ok_unit;
  // The text may come from anywhere; what is shown must at least be valid UTF-8.
  const std::string path = to_valid_utf8(fmt::format("{}/{}/{}", host, owner_path, name));
  // The format text is chosen by language at run time, so fmt cannot check it while compiling.
  // Both texts must keep exactly one "{}".
  return fail(fmt::format(
      fmt::runtime(pick_text("Ungültiger Repository-Pfad: {}", "Invalid repository path: {}")), path));
}

std::string git_origin(std::string_view host) {
  const NetworkSeams seams = network_seams();
  // Routes are looked up by the lower-case host, so their keys must be in lower case. The address
  // keeps the host's spelling as given.
  const auto route = seams.loopback_routes.find(ascii_lower(host));
  if (route == seams.loopback_routes.end()) return fmt::format("https://{}", host);
  return fmt::format("https://{}:{}", host, route->second);
}

Result<std::string> git_repo_url(std::string_view host, std::string_view owner_path, std::string_view name,
                                 bool wiki) {
  if (auto checked = check_repo_path(host, owner_path, name); !checked) return fail(checked.error());
  // For owner path "group/sub" and name "app" the address ends in "group/sub/app.git", or
  // "group/sub/app.wiki.git" for the wiki.
  return fmt::format("{}/{}/{}{}", git_origin(host), owner_path, name, wiki ? ".wiki.git" : ".git");
}

}  // namespace kestrin
