#pragma once
// The git commands that several parts of mirroring share, on run_git: the
// environment that carries a token, the short user text of a git failure,
// the parsers of git's ref and push listings, and one operation per shared
// command. None of them fails past its result: each gives a text, an empty
// map, a Missing or Failed answer, or a report with an error.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirror/git_runner.hpp"
#include "model/mirror_records.hpp"

namespace kestrin {

// Full ref name → object id as git printed it, in byte order of the names.
using RefMap = TextMap;

// The refs a program's own rescue keeps lie below this prefix.
inline constexpr std::string_view kRescuePrefix = "refs/kestrin-gerettet/";

struct LsRemoteResult {
  enum class Kind { ok, missing, failed };
  Kind kind = Kind::failed;
  RefMap refs;       // with ok
  RefMap rescued;    // with ok: the remote's own rescue refs (full names), kept apart from its refs
  std::string text;  // with missing (no such repository, or not visible) and failed
};

struct PushReport {
  // (destination ref, git's summary) of every rejected ref, in git's order.
  std::vector<std::pair<std::string, std::string>> rejected;
  std::optional<std::string> error;  // exactly when the push failed
  bool success = false;
  // All of git's error output: what the server said ("remote: …") may stand
  // above the lines the error keeps.
  std::string stderr_text;
};

// The lines of a git output, each without its line end ("\n" or "\r\n").
std::vector<std::string_view> git_output_lines(std::string_view text);

// No prompt, no stored credential and no credential helper can interfere;
// git speaks English (its texts are matched below). With a token that is not
// empty, the header "Authorization: Basic base64(user:token)" is set for
// `host`'s origin only (git_origin), user "oauth2" with `is_gitlab`, else
// "x-access-token": an unscoped header would travel on to the other hosts a
// transfer reaches (large-file storage). The token reaches git only through
// this environment, never its command line or a stored configuration.
GitEnv git_auth_env(std::string_view host, bool is_gitlab, const std::optional<std::string>& token);

// The last three lines of git's error output that are neither blank nor
// hints, joined with " · ", cut before any "Authorization" git echoed and to
// at most 400 bytes; "Git meldet einen Fehler" when nothing is left.
std::string git_error_text(std::string_view stderr_text);

// Rejected refs ("!" lines) of `git push --porcelain`.
PushReport parse_push_porcelain(const GitOutput& output);

// "{object id}\t{ref}" → (ref, object id); none without a tab.
std::optional<std::pair<std::string, std::string>> parse_ref_line(std::string_view line);
// "{ref}\t{object id}" → (ref without the rescue prefix, object id); none without a tab.
std::optional<std::pair<std::string, std::string>> parse_rescued_ref_line(std::string_view line);

// Whether `folder` holds a repository of its own (its HEAD is there). A folder
// without one must not be handed to git to read: git would look for a
// repository in the folders above it.
bool is_git_repository(const std::filesystem::path& folder);

// Branches, tags and notes of a local repository; empty when git fails (no repository there).
RefMap git_list_refs(const std::filesystem::path& folder, CancelToken cancel = {});

// A bare repository in `folder`, made (with its parents) unless something
// named HEAD is already there; reflogs never expire, so a rescued state keeps
// its history.
Status<std::string> git_ensure_bare_repo(const std::filesystem::path& folder, CancelToken cancel = {});

// Branches, tags and notes of `url` into the bare repository, forced, with
// `prune` deleting what the remote no longer has. Never runs git's
// housekeeping: nothing is packed away or expired before a rescue could look
// at it.
Status<std::string> git_fetch_mirror(const std::filesystem::path& folder, const std::string& url,
                                     const GitEnv& env, bool prune, CancelToken cancel = {});

// Branches, tags and notes to `url` without force: only a ref with a lease
// ("--force-with-lease=ref:id") may be rewound or, with `prune`, deleted, and
// only while the remote still holds the id the lease names.
PushReport git_push_mirror(const std::filesystem::path& folder, const std::string& url, const GitEnv& env,
                           bool prune, const RefMap& leases = {}, CancelToken cancel = {});

// The given refspecs in their order; an empty list starts no git and succeeds.
// Each lease ("--force-with-lease=ref:id", an empty id for a ref the remote
// must not have) lets its ref move only while the remote still holds what the
// lease names; git refuses it otherwise.
PushReport git_push_refspecs(const std::filesystem::path& folder, const std::string& url, const GitEnv& env,
                             const std::vector<std::string>& refspecs, const RefMap& leases = {},
                             CancelToken cancel = {});

// The rejected refs of a push, each without its leading "refs/" and with
// git's summary in parentheses, joined with ", ": "heads/main ([rejected]
// (stale info)), …".
std::string rejected_refs_text(const PushReport& report);

// Branches and tags (peeled tags left out) and then notes of `url`, and
// apart from them the rescue refs it holds.
LsRemoteResult git_ls_remote(const std::string& url, const GitEnv& env, CancelToken cancel = {});

// (name below the rescue prefix, object id) of every rescued ref.
std::vector<std::pair<std::string, std::string>> git_list_rescued_refs(const std::filesystem::path& folder,
                                                                       CancelToken cancel = {});
// The same of a remote's rescue refs; empty when it cannot be read.
std::vector<std::pair<std::string, std::string>> git_list_remote_rescued_refs(const std::string& url,
                                                                              const GitEnv& env,
                                                                              CancelToken cancel = {});

}  // namespace kestrin
