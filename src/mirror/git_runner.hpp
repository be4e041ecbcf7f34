#pragma once
// The one way the program runs git: the command line found on PATH, as a
// child process with no shell, no terminal and no inherited descriptor,
// collecting both outputs whole. Every git process has a time limit and can
// be cancelled, so a stalled server can neither hold a repository's job nor
// the program's shutdown forever.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine_state.hpp"

namespace kestrin {

// Variables set for one git child on top of the inherited environment.
using GitEnv = std::vector<std::pair<std::string, std::string>>;

// Commands that move no objects (ls-remote and everything local) end after
// this long; fetch, push, clone, gc, bundle and LFS transfers may take longer.
inline constexpr std::chrono::milliseconds kGitShortLimit = std::chrono::minutes(10);
inline constexpr std::chrono::milliseconds kGitTransferLimit = std::chrono::hours(6);

// The limit for a git command line (its first argument names the command).
std::chrono::milliseconds git_time_limit(const std::vector<std::string>& args);

// Caps every git limit, so tests need not wait minutes; none restores the real limits.
void set_git_time_limit_cap(std::optional<std::chrono::milliseconds> cap);

// What `git rev-parse --local-env-vars` lists: set by a git hook that started
// this program, they would point git at another repository or configuration.
// They are dropped from what a git child inherits.
const std::vector<std::string>& git_local_env_vars();

enum class GitEnd {
  finished,     // git ended on its own; `success` says how
  timed_out,    // ended at its time limit
  cancelled,    // ended because the cancel token was set
  not_started,  // git could not be started (not installed, for one)
};

struct GitOutput {
  std::string stdout_text;  // decoded as UTF-8, invalid sequences as U+FFFD
  std::string stderr_text;
  bool success = false;  // exit code 0
  GitEnd end = GitEnd::finished;
};

// Runs "git" with "-C" and `folder` first when one is given, then `args`,
// with `env` on top of the inherited environment and every child slowed-down
// transfer ended by git itself after 120 s below 1 byte/s. When git cannot be
// started, stderr holds the system's text; at the time limit or on a cancel,
// git gets SIGTERM (it removes its lock files), SIGKILL 5 s later, and stderr
// holds "Git hat nicht rechtzeitig geendet und wurde beendet." or
// "Abgebrochen." in the user's language. Standard input is the null device,
// or `input` for the commands that read their work from it (update-ref
// --stdin). Never fails; blocks until git and everything it started are done.
GitOutput run_git(const std::optional<std::filesystem::path>& folder, const std::vector<std::string>& args,
                  const GitEnv& env = {}, CancelToken cancel = {},
                  std::optional<std::string> input = std::nullopt);

// One git process as run_git ran it, for a benchmark that replays what a stage ran outside the program.
struct GitRecord {
  std::vector<std::string> argv;  // from "git" on, "-C {folder}" included
  GitEnv env;                     // set on top of the inherited environment
  std::optional<std::string> input;
  std::chrono::steady_clock::time_point started, ended;
};
// Called on the caller's thread after every git process run_git started; none (the default) records
// nothing. Gives the previous one.
using GitRecorder = std::function<void(const GitRecord&)>;
GitRecorder set_git_recorder(GitRecorder recorder);

}  // namespace kestrin
