/*
 * Turns free text into references to repositories and owners. parse_repo_refs splits the text into
 * tokens and hands each to parse_token, which strips schemes and user names, finds the host and
 * passes the rest to the GitHub or the GitLab path parser. Those two apply the forge's naming
 * rules and give an Owner for a single segment and a Repo for more. Host names come from
 * services(); apart from that the functions work on their arguments alone.
 */
#include "forge/repo_refs.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <initializer_list>

#include "forge/repo_path.hpp"
#include "model/services.hpp"
#include "model/text.hpp"

namespace kestrin {
namespace {

// `prefix` is given in lower case.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

bool ends_with_git_ci(std::string_view text) {
  return text.size() >= 4 && ascii_iequals(text.substr(text.size() - 4), ".git");
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// True for an empty text, so callers test for emptiness themselves.
bool all_of_chars(std::string_view text, std::string_view extra) {
  return std::all_of(text.begin(), text.end(),
                     [&](char c) { return is_ascii_alnum(c) || extra.find(c) != std::string_view::npos; });
}

template <std::size_t N>
bool is_reserved(std::string_view segment, const std::array<std::string_view, N>& table) {
  // The segment is lowered but the table is compared as it stands, so its entries must be in lower
  // case.
  const std::string lower = ascii_lower(segment);
  return std::find(table.begin(), table.end(), lower) != table.end();
}

bool is_one_of(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

// A branch ends up in shortcut files and log lines, where a control character
// (a line break above all) would forge or break lines.
bool has_control_char(std::string_view text) {
  bool found = false;
  for_each_code_point(
      text, [&](UChar32 c, std::string_view) { found |= c >= 0 && u_charType(c) == U_CONTROL_CHAR; });
  return found;
}

// Splits a link path at "/", skipping empty segments, after dropping any query
// or fragment.
std::vector<std::string_view> path_segments(std::string_view path) {
  // Without "?" or "#" the search gives npos and the whole path is kept.
  path = path.substr(0, path.find_first_of("?#"));
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  // The last segment has no slash after it, so the end of the path stands in for one; start then
  // passes the size and ends the loop. "/owner//name/" gives "owner" and "name". The views point
  // into the caller's text and must not outlive it.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) segments.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return segments;
}

std::string join(std::vector<std::string_view>::const_iterator first,
                 std::vector<std::string_view>::const_iterator last) {
  std::string out;
  for (auto it = first; it != last; ++it) {
    if (it != first) out += '/';
    out += *it;
  }
  return out;
}

bool is_branch_marker(std::string_view segment) { return is_one_of(segment, {"tree", "blob", "commits"}); }

// A branch may contain slashes, so all segments after the marker are joined again: "feature" and
// "x" give "feature/x". Empty means a control character was found, and callers then refuse the
// whole reference instead of dropping the branch.
std::optional<std::string> decode_branch(std::vector<std::string_view>::const_iterator first,
                                         std::vector<std::string_view>::const_iterator last) {
  std::string branch = percent_decode(join(first, last));
  // Checked after decoding, because a line break can arrive as "%0A", which is harmless text until
  // then.
  if (has_control_char(branch)) return std::nullopt;
  return branch;
}

std::optional<RepoRef> parse_github_path(std::string_view path) {
  const auto segments = path_segments(path);
  if (segments.empty()) return std::nullopt;

  const std::string_view owner = segments[0];
  // An owner has at most 39 characters, only letters, digits and "-", and no "-" at the front.
  // Reserved names are first path segments that do not stand for an owner.
  if (owner.size() > 39 || owner.front() == '-' || !all_of_chars(owner, "-") ||
      is_reserved(owner, github_reserved_segments)) {
    return std::nullopt;
  }
  const std::string& host = services().github_host;
  if (segments.size() == 1) return RepoRef{RepoRef::Owner{host, std::string(owner)}};

  std::string_view name = segments[1];
  // Removed before the checks, so a name that is just ".git" becomes empty and is refused, and the
  // limit of 100 applies to the name without the suffix.
  if (ends_with_git_ci(name)) name.remove_suffix(4);
  if (name.empty() || name.size() > 100 || name == "." || name == ".." || !all_of_chars(name, "-._")) {
    return std::nullopt;
  }

  std::optional<std::string> branch;
  // A marker counts only with something after it: "owner/name/tree/dev" gives branch "dev", while
  // "owner/name/tree" gives the repository without a branch. Other trailing segments, such as
  // those of an issue page, are ignored.
  if (segments.size() >= 4 && is_branch_marker(segments[2])) {
    branch = decode_branch(segments.begin() + 3, segments.end());
    if (!branch) return std::nullopt;
  }
  return RepoRef{RepoRef::Repo{host, std::string(owner), std::string(name), std::move(branch)}};
}

// Strips the punctuation that surrounds a reference in running text. Brackets and quotes go from
// both ends first, then colons and full stops from the end only: "(owner/name.)" becomes
// "owner/name." and then "owner/name".
std::string_view trim_token(std::string_view token) {
  constexpr std::string_view kEdge = "!\"'()*,;<>?[]`";
  const std::size_t first = token.find_first_not_of(kEdge);
  if (first == std::string_view::npos) return {};
  token = token.substr(first, token.find_last_not_of(kEdge) - first + 1);
  const std::size_t last = token.find_last_not_of(":.");
  return last == std::string_view::npos ? std::string_view{} : token.substr(0, last + 1);
}

// Tries the forms from the most to the least explicit: "git@host:path", a link with or without a
// scheme, and last a bare owner/name pair. The order matters, because the pair is accepted only
// once no host has been recognised.
std::optional<RepoRef> parse_token(std::string_view raw) {
  const std::string_view trimmed = trim_token(raw);
  if (trimmed.empty()) return std::nullopt;
  const std::string& github = services().github_host;

  std::string token(trimmed);
  if (token.starts_with("git@") || token.starts_with("GIT@")) {
    const std::string_view rest = std::string_view(token).substr(4);
    const std::size_t colon = rest.find(':');
    if (colon != std::string_view::npos) {
      const std::string host = ascii_lower(rest.substr(0, colon));
      const std::string_view path = rest.substr(colon + 1);
      if (looks_like_gitlab_host(host)) return parse_gitlab_path(host, path);
      if (host != github) return std::nullopt;
      // Rewritten as host and path so that the GitHub branch further down reads it. `path` is a
      // view into `token`, so the new text must be complete before `token` is replaced, as it is
      // here.
      token = github + "/" + std::string(path);
    }
  }

  bool had_scheme = false;
  for (std::string_view prefix : {"git+", "https://", "http://", "ssh://", "git://"}) {
    if (starts_with_ci(token, prefix)) {
      token.erase(0, prefix.size());
      had_scheme = true;
    }
  }
  for (std::string_view prefix : {"git@", "www."}) {
    if (starts_with_ci(token, prefix)) token.erase(0, prefix.size());
  }

  // ASCII lowering keeps the length, so positions found in `lower` also hold in `token`. Hosts are
  // compared in lower case, while paths are cut from `token` and keep their case.
  const std::string lower = ascii_lower(token);
  const std::size_t separator = lower.find_first_of("/:");
  if (separator != std::string::npos) {
    const std::string_view candidate = std::string_view(lower).substr(0, separator);
    if (looks_like_gitlab_host(candidate)) {
      return parse_gitlab_path(candidate, std::string_view(token).substr(separator + 1));
    }
  }
  // The host must be followed by "/" or ":", otherwise a longer host that merely begins with
  // GitHub's name would be taken for it.
  if (lower.size() > github.size() && lower.starts_with(github) &&
      (lower[github.size()] == '/' || lower[github.size()] == ':')) {
    return parse_github_path(std::string_view(token).substr(github.size() + 1));
  }

  // A bare owner/name pair stands for GitHub.
  if (had_scheme || lower.find_first_of("@:") != std::string::npos) return std::nullopt;
  std::string_view pair = token;
  const std::size_t first = pair.find_first_not_of('/');
  if (first == std::string_view::npos) return std::nullopt;
  // Slashes at both ends are dropped, so "/owner/name/" still counts as a pair.
  pair = pair.substr(first, pair.find_last_not_of('/') - first + 1);
  const std::size_t slash = pair.find('/');
  // Exactly one slash may remain. A dot in the first part marks it as a host name, which GitHub
  // owners cannot contain, so the token is refused instead of being read as an owner.
  if (slash == std::string_view::npos || pair.find('/', slash + 1) != std::string_view::npos ||
      pair.substr(0, slash).find('.') != std::string_view::npos) {
    return std::nullopt;
  }
  return parse_github_path(pair);
}

}  // namespace

std::vector<std::string> split_ref_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  std::size_t start = 0;
  std::size_t i = 0;
  auto take = [&](std::size_t end) {
    const std::string_view piece = text.substr(start, end - start);
    // Words of a pasted command are dropped, so "gh repo clone owner/name" leaves just
    // "owner/name". Empty pieces between adjacent separators go too.
    if (!piece.empty() && !is_one_of(ascii_lower(piece), {"gh", "git", "repo", "clone"})) {
      tokens.emplace_back(piece);
    }
  };
  while (i < text.size()) {
    const std::size_t at = i;
    UChar32 c;
    // U8_NEXT moves i past the character and sets c to a negative value for malformed bytes, which
    // therefore stay in the token. `at` keeps where the character began, so a separator of several
    // bytes is left out whole.
    U8_NEXT(bytes, i, text.size(), c);
    if (c == ',' || c == ';' || c == '|' || (c >= 0 && u_isUWhiteSpace(c))) {
      take(at);
      start = i;
    }
  }
  // The last token has no separator after it.
  take(text.size());
  return tokens;
}

ParsedRefs parse_repo_refs(std::string_view text) {
  ParsedRefs parsed;
  for (std::string& token : split_ref_tokens(text)) {
    std::optional<RepoRef> ref = parse_token(token);
    if (!ref) {
      // Kept as the user wrote it, before any trimming, and in input order. Repeats are removed
      // among the recognised references only.
      parsed.unrecognised.push_back(std::move(token));
    } else if (std::find(parsed.refs.begin(), parsed.refs.end(), *ref) == parsed.refs.end()) {
      parsed.refs.push_back(std::move(*ref));
    }
  }
  return parsed;
}

std::optional<RepoRef> parse_gitlab_path(std::string_view host, std::string_view path) {
  // The host later names a folder below the backup folder and the server that
  // requests go to, so only plain DNS names pass: a "/", "\\" or ".." would leave
  // that folder and an "@" would send requests elsewhere than the link shows.
  if (!is_valid_host_name(host)) return std::nullopt;
  auto segments = path_segments(path);
  // A group page puts "groups" before the group's own path. If nothing follows it, there is no
  // reference.
  if (!segments.empty() && ascii_iequals(segments.front(), "groups")) segments.erase(segments.begin());
  if (segments.empty()) return std::nullopt;

  // GitLab puts a lone "-" between the project's path and its pages: "group/app/-/tree/dev" splits
  // into project "group/app" and tail "tree/dev".
  const auto dash = std::find(segments.begin(), segments.end(), "-");
  std::vector<std::string_view> project(segments.begin(), dash);
  // Without a "-" the tail is empty; stepping past the end iterator would be undefined.
  const std::vector<std::string_view> tail(dash == segments.end() ? dash : dash + 1, segments.end());
  if (project.empty() || is_reserved(project.front(), gitlab_reserved_segments)) return std::nullopt;
  if (ends_with_git_ci(project.back())) project.back().remove_suffix(4);
  for (std::string_view segment : project) {
    // The test on the first character also refuses "." and "..". A segment is empty here when the
    // last one was just ".git".
    if (segment.empty() || segment.size() > 255 || segment.front() == '-' || segment.front() == '.' ||
        segment.ends_with(".atom") || !all_of_chars(segment, "-._")) {
      return std::nullopt;
    }
  }

  std::string lower_host = ascii_lower(host);
  if (project.size() == 1)
    return RepoRef{RepoRef::Owner{std::move(lower_host), std::string(project.front())}};

  std::optional<std::string> branch;
  if (tail.size() >= 2 && is_branch_marker(tail.front())) {
    branch = decode_branch(tail.begin() + 1, tail.end());
    if (!branch) return std::nullopt;
  }
  // The last segment is the name and all before it the owner path: "group/sub/app" gives
  // "group/sub" and "app".
  return RepoRef{RepoRef::Repo{std::move(lower_host), join(project.begin(), project.end() - 1),
                               std::string(project.back()), std::move(branch)}};
}

bool looks_like_gitlab_host(std::string_view host) {
  // A self-hosted server is recognised only by a name that begins with "gitlab.".
  return ascii_iequals(host, services().gitlab_host) || starts_with_ci(host, "gitlab.");
}

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string raw;
  raw.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hex digits after it stays as it is, so "100%" is unchanged. Decoded text
    // is not decoded again: "%2523" gives "%23".
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      raw += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      raw += text[i];
    }
  }

  // Repaired only at the end, because the bytes of one character come from separate escapes:
  // "%C3%BC" is valid UTF-8 only once both are decoded.
  return to_valid_utf8(raw);
}

// Unlike repo_key, this leaves out the GitHub host and includes the branch. Owner "Group", name
// "App" and branch "Dev" give "group/app#Dev" on GitHub; elsewhere the lower-case host and ":"
// come first.
std::string repo_ref_key(std::string_view host, std::string_view owner, std::string_view name,
                         const std::optional<std::string>& branch) {
  std::string key;
  if (!is_github_host(host)) {
    key = lowercase(host);
    key += ':';
  }
  key += lowercase(owner);
  key += '/';
  key += lowercase(name);
  if (branch) {
    key += '#';
    // The branch keeps its case, since Git tells "Dev" and "dev" apart.
    key += *branch;
  }
  return key;
}

}  // namespace kestrin
