/*
 * Runs git as a child process: it assembles arguments and environment, picks the time limit and
 * translates how the child ended into a GitOutput. Two process-wide settings, the limit cap and
 * the recorder, each have their own mutex and are read anew for each run, so a change takes effect
 * with the next git started and not with one already running.
 */
#include "mirror/git_runner.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include "forge/engine_error.hpp"
#include "model/child_process.hpp"
#include "model/text.hpp"

namespace kestrin {
namespace {

std::mutex cap_mu;
std::optional<std::chrono::milliseconds> limit_cap;

std::mutex recorder_mu;
// Held by shared pointer so that run_git can copy it under the lock and call it after the lock is
// released. A recorder replaced in the meantime stays alive until that call is over.
std::shared_ptr<const GitRecorder> recorder;

std::shared_ptr<const GitRecorder> current_recorder() {
  std::lock_guard lock(recorder_mu);
  return recorder;
}

}  // namespace

std::chrono::milliseconds git_time_limit(const std::vector<std::string>& args) {
  static const std::vector<std::string> transfers = {"fetch", "push", "clone", "gc", "bundle", "lfs"};
  // Only the first argument counts, so `args` must start with the command and not with "-C".
  // "ls-remote" therefore gets the short limit, while even "lfs version" gets the long one.
  const bool transfer =
      !args.empty() && std::find(transfers.begin(), transfers.end(), args[0]) != transfers.end();
  std::chrono::milliseconds limit = transfer ? kGitTransferLimit : kGitShortLimit;
  std::lock_guard lock(cap_mu);
  // The cap can only lower a limit: one second replaces the ten minutes, a whole day leaves them
  // as they are.
  if (limit_cap) limit = std::min(limit, *limit_cap);
  return limit;
}

void set_git_time_limit_cap(std::optional<std::chrono::milliseconds> cap) {
  std::lock_guard lock(cap_mu);
  limit_cap = cap;
}

GitRecorder set_git_recorder(GitRecorder next) {
  std::lock_guard lock(recorder_mu);
  // Copied out before the slot is overwritten. An empty function is stored as a null pointer, so
  // handing the returned value back later restores the earlier state, including "no recorder".
  GitRecorder previous = recorder ? *recorder : GitRecorder{};
  recorder = next ? std::make_shared<const GitRecorder>(std::move(next)) : nullptr;
  return previous;
}

const std::vector<std::string>& git_local_env_vars() {
  // As git 2.39 prints them; later versions have added none that matter here.
  static const std::vector<std::string> names = {
      "GIT_ALTERNATE_OBJECT_DIRECTORIES",
      "GIT_CONFIG",
      "GIT_CONFIG_PARAMETERS",
      "GIT_CONFIG_COUNT",
      "GIT_OBJECT_DIRECTORY",
      "GIT_DIR",
      "GIT_WORK_TREE",
      "GIT_IMPLICIT_WORK_TREE",
      "GIT_GRAFT_FILE",
      "GIT_INDEX_FILE",
      "GIT_NO_REPLACE_OBJECTS",
      "GIT_REPLACE_REF_BASE",
      "GIT_PREFIX",
      "GIT_INTERNAL_SUPER_PREFIX",
      "GIT_SHALLOW_FILE",
      "GIT_COMMON_DIR",
  };
  return names;
}

GitOutput run_git(const std::optional<std::filesystem::path>& folder, const std::vector<std::string>& args,
                  const GitEnv& env, CancelToken cancel, std::optional<std::string> input) {
  ChildOptions options;
  options.argv = {"git"};
  if (folder) {
    options.argv.push_back("-C");
    options.argv.push_back(folder->string());
  }
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  // A transfer that has all but stopped ends long before the time limit.
  options.env = {{"GIT_HTTP_LOW_SPEED_LIMIT", "1"}, {"GIT_HTTP_LOW_SPEED_TIME", "120"}};
  options.env.insert(options.env.end(), env.begin(), env.end());
  // Concerns the inherited variables. GIT_CONFIG_COUNT is among them, yet the one git_auth_env
  // supplies arrives through `env`.
  options.env_drop = git_local_env_vars();
  options.time_limit = git_time_limit(args);
  options.stop_requested = [cancel] { return cancel.cancelled(); };
  options.stdin_text = std::move(input);

  const auto record = current_recorder();
  const auto started = std::chrono::steady_clock::now();
  ChildResult child = run_child_process(options);
  if (record)
    (*record)(
        GitRecord{options.argv, options.env, options.stdin_text, started, std::chrono::steady_clock::now()});
  GitOutput out;
  switch (child.end) {
    case ChildEnd::not_started:
      out.end = GitEnd::not_started;
      out.stderr_text = child.start_error;
      return out;
    case ChildEnd::timed_out:
      // What git printed before it was stopped is kept, but its error output gives way to a text
      // for the user; `success` stays false.
      out.end = GitEnd::timed_out;
      out.stdout_text = to_valid_utf8(child.out);
      out.stderr_text = pick_text("Git hat nicht rechtzeitig geendet und wurde beendet.",
                                  "Git didn’t finish in time and was stopped.");
      return out;
    case ChildEnd::stopped:
      out.end = GitEnd::cancelled;
      out.stdout_text = to_valid_utf8(child.out);
      out.stderr_text = engine_error_text(EngineError::cancelled());
      return out;
    // Both leave `end` at its default, finished, so a git killed by a signal from elsewhere shows
    // only through `success`.
    case ChildEnd::exited:
    case ChildEnd::signalled:
      break;
  }
  out.stdout_text = to_valid_utf8(child.out);
  out.stderr_text = to_valid_utf8(child.err);
  out.success = child.succeeded();
  return out;
}

}  // namespace kestrin
