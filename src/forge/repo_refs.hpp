#pragma once
// Turning pasted text (links, clone addresses, owner/name pairs, copied clone
// command lines, lists) into repository and owner references. Recognition works
// on the text alone; nothing here touches the network.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrin {

struct RepoRef {
  // One repository; on GitLab the owner holds the namespace path ("group/sub").
  struct Repo {
    std::string host;
    std::string owner;
    std::string name;
    std::optional<std::string> branch;
    bool operator==(const Repo&) const = default;
  };
  // A whole user, organisation or GitLab group.
  struct Owner {
    std::string host;
    std::string owner;
    bool operator==(const Owner&) const = default;
  };

  std::variant<Repo, Owner> value;

  bool operator==(const RepoRef&) const = default;

  const Repo* as_repo() const { return std::get_if<Repo>(&value); }
  const Owner* as_owner() const { return std::get_if<Owner>(&value); }
};

struct ParsedRefs {
  // In order of first appearance, no two equal.
  std::vector<RepoRef> refs;
  // Each token that gave no reference, as split from the text, repeats kept.
  std::vector<std::string> unrecognised;
};

// First path segments (compared in ASCII lower case) that name pages of the
// forge itself rather than an owner.
inline constexpr std::array<std::string_view, 39> github_reserved_segments = {
    "about",   "account",          "apps",      "blog",       "codespaces",  "collections", "contact",
    "copilot", "customer-stories", "dashboard", "enterprise", "events",      "explore",     "features",
    "gist",    "issues",           "login",     "logout",     "marketplace", "new",         "notifications",
    "orgs",    "organizations",    "pricing",   "pulls",      "search",      "security",    "settings",
    "site",    "sponsors",         "team",      "topics",     "trending",    "users",       "readme",
    "join",    "signup",           "watching",  "stars"};
inline constexpr std::array<std::string_view, 8> gitlab_reserved_segments = {
    "-", "explore", "dashboard", "users", "help", "search", "admin", "api"};

// Never fails; an empty or blank text gives two empty lists.
ParsedRefs parse_repo_refs(std::string_view text);

// Cuts at Unicode white space, ",", ";" and "|", and drops the words of copied
// clone command lines ("gh", "git", "repo", "clone").
std::vector<std::string> split_ref_tokens(std::string_view text);

// `host` is expected in ASCII lower case; `path` is the part after the host.
std::optional<RepoRef> parse_gitlab_path(std::string_view host, std::string_view path);

// The public GitLab host, or any host beginning with "gitlab.".
bool looks_like_gitlab_host(std::string_view host);

// Decodes %XX escapes; the result is valid UTF-8 (invalid sequences become U+FFFD).
std::string percent_decode(std::string_view text);

// The comparison key of a reference, also the id of a newly added repository:
// lower-case owner/name, led by the lower-case host and ":" unless the host is
// the public GitHub host, followed by "#" and the branch as written.
std::string repo_ref_key(std::string_view host, std::string_view owner, std::string_view name,
                         const std::optional<std::string>& branch = std::nullopt);

}  // namespace kestrin
