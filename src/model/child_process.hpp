#pragma once
// Running one outside program (git, the GitHub command line) as a child
// process and collecting what it prints.
//
// The child is started without a shell, so no argument is ever read as shell
// syntax. It gets the null device (or what the caller gives) as its standard
// input and a session of its own, so it has no terminal to ask for a password
// on and one signal reaches it with everything it started. It inherits no
// descriptor of ours besides its standard input and its two output pipes,
// which are served together, so none can fill up and block the others. A time
// limit or a stop request ends it with SIGTERM to the whole group (letting git
// remove its lock files), SIGKILL when that has not worked within the grace
// period, and the child is always reaped.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrin {

struct ChildOptions {
  // The program, looked up on PATH, followed by its arguments.
  std::vector<std::string> argv;
  // Set for the child on top of the inherited environment; a name given here
  // replaces the inherited value, and a later pair replaces an earlier one.
  std::vector<std::pair<std::string, std::string>> env;
  // Inherited variables the child does not get (unless `env` sets them again).
  std::vector<std::string> env_drop;
  // The standard input; none gives the null device.
  std::optional<std::filesystem::path> stdin_file;
  // Fed to the child as its standard input in place of `stdin_file`, while
  // its outputs are drained; a child that stops reading early is no failure
  // of ours.
  std::optional<std::string> stdin_text;
  // Bytes kept of each output; what comes beyond is read and dropped, so the
  // child never blocks on a full pipe. None keeps everything.
  std::optional<std::size_t> stdout_cap;
  std::optional<std::size_t> stderr_cap;
  // From the start until the child is told to end. None: no limit.
  std::optional<std::chrono::milliseconds> time_limit;
  // Asked every few tens of milliseconds while the child runs; true ends it
  // the way the time limit does. Must be cheap and must not block.
  std::function<bool()> stop_requested;
  // Between SIGTERM and SIGKILL.
  std::chrono::milliseconds kill_grace{5000};
};

enum class ChildEnd {
  exited,       // ended on its own with an exit code
  signalled,    // ended on its own by a signal (not one of ours)
  timed_out,    // ended because the time limit passed
  stopped,      // ended because stop_requested said so
  not_started,  // could not be started; start_error says why
};

struct ChildResult {
  ChildEnd end = ChildEnd::not_started;
  int exit_code = -1;  // with exited
  int signal = 0;      // with signalled
  std::string out;     // the bytes as printed, up to the cap
  std::string err;
  bool out_truncated = false;  // the cap cut something off
  bool err_truncated = false;
  std::string start_error;  // the system's text, with not_started

  bool succeeded() const { return end == ChildEnd::exited && exit_code == 0; }
};

// Blocks the calling thread until the child has ended and both pipes are
// closed (or the child was ended and reaped). Never throws; safe to call from
// many threads at once.
ChildResult run_child_process(const ChildOptions& options);

}  // namespace kestrin
