/*
 * Builds the git command lines that mirroring needs, hands them to run_git and turns what git
 * prints into ref maps, push reports or a short error text. Listings are cut into lines by
 * git_output_lines, parsed into (name, id) pairs and mostly gathered in a RefMap, while both
 * pushes share lease_args and parse_push_porcelain. The functions keep no state between calls.
 * What they share lies in the repository folder, so git_ensure_bare_repo has to come before a
 * fetch into a new folder.
 */
#include "mirror/git_commands.hpp"

#include <fmt/format.h>

#include <system_error>

#include "forge/repo_path.hpp"
#include "model/text.hpp"

namespace kestrin {
namespace fs = std::filesystem;

namespace {

// The result holds at least one field, even for an empty line, and a trailing tab adds an empty
// one: "a\t" gives "a" and "". The fields are views into `line` and must not outlive its text.
std::vector<std::string_view> split_tabs(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t tab = line.find('\t', start);
    if (tab == std::string_view::npos) {
      fields.push_back(line.substr(start));
      return fields;
    }
    fields.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
}

// Git quotes the addresses it names, and those hold any digits a port or a
// repository name has; the number 404 only counts outside them and as a
// number of its own, so a refused connection to port 40412 is no missing
// repository.
bool names_a_missing_repository(std::string_view stderr_text) {
  // A lower-case copy without the quoted parts. Each quote mark leaves a space, so the words on
  // its two sides cannot run together: "repository 'x' not found" still contains "not found".
  std::string text;
  bool quoted = false;
  for (char c : stderr_text) {
    if (c == '\'') {
      quoted = !quoted;
      text += ' ';
    } else if (!quoted) {
      text += ascii_lower(c);
    }
  }
  for (std::string_view phrase :
       {"not found", "does not appear to be a git repository", "could not be found", "repository not found"})
    if (text.find(phrase) != std::string::npos) return true;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The search moves on by one after a rejected hit, so a later 404 still counts. In "port 40412"
  // the digit after the hit rejects it; in "error: 404" neither neighbour is a digit. A hit at the
  // very start or end of the text has no neighbour there, which the bounds checks count as no
  // digit.
  for (std::size_t at = text.find("404"); at != std::string::npos; at = text.find("404", at + 1)) {
    const bool before = at > 0 && digit(text[at - 1]);
    const bool after = at + 3 < text.size() && digit(text[at + 3]);
    if (!before && !after) return true;
  }
  return false;
}

// For an annotated tag ls-remote also prints "refs/tags/v1^{}" with the id of the object the tag
// points to. Skipping it leaves only the tag's own id, which is also what for-each-ref prints as
// %(objectname), so local and remote maps can be compared directly.
void add_ref_lines(RefMap& refs, std::string_view text, bool skip_peeled) {
  for (std::string_view line : git_output_lines(text)) {
    auto pair = parse_ref_line(line);
    if (!pair || (skip_peeled && pair->first.ends_with("^{}"))) continue;
    refs.insert_or_assign(std::move(pair->first), std::move(pair->second));
  }
}

// No leading "+" here: a push uses these as they stand and so stays unforced, while
// git_fetch_mirror adds the "+" itself. They also bound what --prune may delete, so refs below
// kRescuePrefix survive a pruning fetch or push.
const std::vector<std::string> kMirrorRefspecs = {"refs/heads/*:refs/heads/*", "refs/tags/*:refs/tags/*",
                                                  "refs/notes/*:refs/notes/*"};

}  // namespace

// Blank lines are kept, but a final line end starts no further line: "a\n\nb\n" gives "a", "" and
// "b". The lines are views into `text`, so the caller must keep the output alive while using them.
std::vector<std::string_view> git_output_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = next;
  }
  return lines;
}

GitEnv git_auth_env(std::string_view host, bool is_gitlab, const std::optional<std::string>& token) {
  GitEnv env = {
      {"GIT_TERMINAL_PROMPT", "0"}, {"GCM_INTERACTIVE", "never"}, {"GIT_ASKPASS", ""}, {"LC_ALL", "C"}};
  // An empty credential.helper value makes git forget the helpers that configuration files have
  // listed so far; it does not add a helper without a name.
  std::vector<std::pair<std::string, std::string>> config = {{"credential.helper", ""}, {"core.askPass", ""}};
  if (token && !token->empty()) {
    const std::string user = is_gitlab ? "oauth2" : "x-access-token";
    config.emplace_back(fmt::format("http.{}/.extraHeader", git_origin(host)),
                        "Authorization: Basic " + base64_encode(user + ":" + *token));
  }
  // Git reads exactly the pairs 0 to count - 1 and fails when one is missing, so the count is
  // taken only once the list is complete: 2 without a token, 3 with one.
  env.emplace_back("GIT_CONFIG_COUNT", std::to_string(config.size()));
  for (std::size_t i = 0; i < config.size(); ++i) {
    env.emplace_back(fmt::format("GIT_CONFIG_KEY_{}", i), config[i].first);
    env.emplace_back(fmt::format("GIT_CONFIG_VALUE_{}", i), config[i].second);
  }
  return env;
}

std::string git_error_text(std::string_view stderr_text) {
  std::vector<std::string_view> kept;
  for (std::string_view line : git_output_lines(stderr_text)) {
    line = trim_white_space(line);
    if (line.empty() || line.starts_with("hint:")) continue;
    kept.push_back(line);
  }
  std::string joined;
  // Starts at the third line from the end: with 5 kept lines i runs over 2, 3 and 4, with 2 kept
  // lines it starts at 0. The test avoids an unsigned underflow for fewer than three.
  for (std::size_t i = kept.size() > 3 ? kept.size() - 3 : 0; i < kept.size(); ++i) {
    if (!joined.empty()) joined += " · ";
    joined += kept[i];
  }
  // Git may echo the header it sent; the token must not reach the user.
  if (const std::size_t at = joined.find("Authorization"); at != std::string::npos) joined.resize(at);
  joined = std::string(first_bytes(joined, 400));
  // Reached when git printed nothing usable, and also when the text began with "Authorization" and
  // was cut to nothing.
  if (joined.empty()) return "Git meldet einen Fehler";
  return joined;
}

PushReport parse_push_porcelain(const GitOutput& output) {
  PushReport report;
  for (std::string_view line : git_output_lines(output.stdout_text)) {
    // Lines such as "To <address>" and "Done" carry no tab. Skipping them also guarantees that
    // fields[1] exists below.
    if (line.find('\t') == std::string_view::npos) continue;
    const std::vector<std::string_view> fields = split_tabs(line);
    if (fields[0] != "!") continue;
    // The second field reads "from:to". For "refs/heads/a:refs/heads/a" the part after the first
    // colon is the destination; a field without a colon is taken whole.
    std::string_view dest = fields[1];
    if (const std::size_t colon = dest.find(':'); colon != std::string_view::npos) {
      dest.remove_prefix(colon + 1);
      dest = dest.substr(0, dest.find(':'));
    }
    report.rejected.emplace_back(std::string(dest),
                                 fields.size() > 2 ? std::string(fields[2]) : std::string());
  }
  // Success follows git's exit code and not the list of rejected refs, since a push can fail
  // before any ref is judged, for example when the server cannot be reached.
  report.success = output.success;
  if (!output.success) report.error = git_error_text(output.stderr_text);
  report.stderr_text = output.stderr_text;
  return report;
}

std::optional<std::pair<std::string, std::string>> parse_ref_line(std::string_view line) {
  const std::size_t tab = line.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(line.substr(tab + 1)), std::string(line.substr(0, tab))};
}

// Takes the fields in the opposite order to parse_ref_line. The prefix is removed as often as it
// leads the name, so a rescued rescue ref ends up with the innermost name; a name without the
// prefix passes unchanged.
std::optional<std::pair<std::string, std::string>> parse_rescued_ref_line(std::string_view line) {
  const std::size_t tab = line.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  std::string_view ref = line.substr(0, tab);
  while (ref.starts_with(kRescuePrefix)) ref.remove_prefix(kRescuePrefix.size());
  return std::pair{std::string(ref), std::string(line.substr(tab + 1))};
}

// The link itself is examined, not its target: a HEAD that is a symbolic link to a branch not yet
// born still counts. The error_code overload keeps a file system error from being thrown.
bool is_git_repository(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(folder / "HEAD", ec));
}

RefMap git_list_refs(const fs::path& folder, CancelToken cancel) {
  // The id comes first so that the lines have the same shape as those of ls-remote and
  // parse_ref_line can read both.
  const GitOutput out = run_git(
      folder, {"for-each-ref", "--format=%(objectname)\t%(refname)", "refs/heads", "refs/tags", "refs/notes"},
      {}, cancel);
  RefMap refs;
  // A folder that is no repository makes git fail with nothing printed: no refs.
  add_ref_lines(refs, out.stdout_text, false);
  return refs;
}

Status<std::string> git_ensure_bare_repo(const fs::path& folder, CancelToken cancel) {
  // An existing repository only gets core.longpaths set again; gc.reflogExpire is written just
  // once, when the repository is made. Failures of these config calls are ignored, whereas a
  // failed init is reported.
  if (is_git_repository(folder)) {
    (void)run_git(folder, {"config", "core.longpaths", "true"}, {}, cancel);
    return ok_unit;
  }
  std::error_code ec;
  // Must precede the init, because run_git passes the folder with "-C" and git cannot change into
  // one that does not exist. An existing folder is no error here.
  fs::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  const GitOutput init = run_git(folder, {"init", "--bare", "--quiet"}, {}, cancel);
  if (!init.success) return fail(git_error_text(init.stderr_text));
  (void)run_git(folder, {"config", "gc.reflogExpire", "never"}, {}, cancel);
  (void)run_git(folder, {"config", "core.longpaths", "true"}, {}, cancel);
  return ok_unit;
}

Status<std::string> git_fetch_mirror(const fs::path& folder, const std::string& url, const GitEnv& env,
                                     bool prune, CancelToken cancel) {
  std::vector<std::string> args = {"fetch", "--quiet", "--no-write-fetch-head", "--no-auto-maintenance"};
  if (prune) args.push_back("--prune");
  args.push_back(url);
  // The "+" lets a rewound branch overwrite the local one. Whatever state should outlive that has
  // to be rescued before this call.
  for (const std::string& spec : kMirrorRefspecs) args.push_back("+" + spec);
  const GitOutput out = run_git(folder, args, env, cancel);
  if (!out.success) return fail(git_error_text(out.stderr_text));
  return ok_unit;
}

namespace {
// An empty id yields "--force-with-lease=refs/heads/x:", which git reads as "this ref must not
// exist yet". An empty map yields no options, leaving the push wholly unforced.
std::vector<std::string> lease_args(const RefMap& leases) {
  std::vector<std::string> args;
  for (const auto& [ref, id] : leases) args.push_back(fmt::format("--force-with-lease={}:{}", ref, id));
  return args;
}

}  // namespace

std::string rejected_refs_text(const PushReport& report) {
  std::string text;
  for (std::size_t i = 0; i < report.rejected.size(); ++i) {
    std::string_view ref = report.rejected[i].first;
    if (ref.starts_with("refs/")) ref.remove_prefix(5);
    text += fmt::format("{}{} ({})", i ? ", " : "", ref, report.rejected[i].second);
  }
  return text;
}

PushReport git_push_mirror(const fs::path& folder, const std::string& url, const GitEnv& env, bool prune,
                           const RefMap& leases, CancelToken cancel) {
  std::vector<std::string> args = {"push", "--porcelain"};
  if (prune) args.push_back("--prune");
  const std::vector<std::string> leased = lease_args(leases);
  args.insert(args.end(), leased.begin(), leased.end());
  args.push_back(url);
  args.insert(args.end(), kMirrorRefspecs.begin(), kMirrorRefspecs.end());
  return parse_push_porcelain(run_git(folder, args, env, cancel));
}

PushReport git_push_refspecs(const fs::path& folder, const std::string& url, const GitEnv& env,
                             const std::vector<std::string>& refspecs, const RefMap& leases,
                             CancelToken cancel) {
  // Without refspecs git would fall back on its configured default and could push refs nobody
  // asked for.
  if (refspecs.empty()) {
    PushReport nothing;
    nothing.success = true;
    return nothing;
  }
  std::vector<std::string> args = {"push", "--porcelain"};
  const std::vector<std::string> leased = lease_args(leases);
  args.insert(args.end(), leased.begin(), leased.end());
  args.push_back(url);
  args.insert(args.end(), refspecs.begin(), refspecs.end());
  return parse_push_porcelain(run_git(folder, args, env, cancel));
}

LsRemoteResult git_ls_remote(const std::string& url, const GitEnv& env, CancelToken cancel) {
  LsRemoteResult result;
  const GitOutput first = run_git(std::nullopt, {"ls-remote", "--heads", "--tags", url}, env, cancel);
  if (!first.success) {
    // The phrases are matched in English, so `env` must come from git_auth_env, which sets
    // LC_ALL=C.
    result.kind = names_a_missing_repository(first.stderr_text) ? LsRemoteResult::Kind::missing
                                                                : LsRemoteResult::Kind::failed;
    result.text = git_error_text(first.stderr_text);
    return result;
  }
  result.kind = LsRemoteResult::Kind::ok;
  add_ref_lines(result.refs, first.stdout_text, true);
  // A remote without notes adds nothing, and a failure here costs only the
  // notes. The server lists every ref for a pattern anyway, so the rescue
  // refs (a backup keeps some in "Nothing on this PC" mode) come along.
  const GitOutput more = run_git(
      std::nullopt, {"ls-remote", url, "refs/notes/*", std::string(kRescuePrefix) + "*"}, env, cancel);
  // Collected apart first, because one answer mixes notes and rescue refs; the prefix then decides
  // which map each goes to.
  RefMap listed;
  add_ref_lines(listed, more.stdout_text, false);
  for (auto& [name, id] : listed)
    (name.starts_with(kRescuePrefix) ? result.rescued : result.refs).insert_or_assign(name, std::move(id));
  return result;
}

std::vector<std::pair<std::string, std::string>> git_list_rescued_refs(const fs::path& folder,
                                                                       CancelToken cancel) {
  // Prints the name first, as parse_rescued_ref_line expects, unlike git_list_refs.
  const GitOutput out = run_git(
      folder, {"for-each-ref", "--format=%(refname)\t%(objectname)", std::string(kRescuePrefix)}, {}, cancel);
  std::vector<std::pair<std::string, std::string>> refs;
  for (std::string_view line : git_output_lines(out.stdout_text))
    if (auto pair = parse_rescued_ref_line(line)) refs.push_back(std::move(*pair));
  return refs;
}

std::vector<std::pair<std::string, std::string>> git_list_remote_rescued_refs(const std::string& url,
                                                                              const GitEnv& env,
                                                                              CancelToken cancel) {
  const GitOutput out =
      run_git(std::nullopt, {"ls-remote", url, std::string(kRescuePrefix) + "*"}, env, cancel);
  std::vector<std::pair<std::string, std::string>> refs;
  // An unreadable remote and one without rescue refs look the same to the caller, so an empty list
  // proves nothing about the remote.
  if (!out.success) return refs;
  // The pattern matches the end of a name, so a branch could match it too.
  for (std::string_view line : git_output_lines(out.stdout_text))
    if (auto pair = parse_ref_line(line); pair && pair->first.starts_with(kRescuePrefix))
      refs.emplace_back(pair->first.substr(kRescuePrefix.size()), std::move(pair->second));
  return refs;
}

}  // namespace kestrin
