#include "model/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "model/file_descriptor.hpp"

extern char** environ;

namespace kestrin {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a stop request is looked at while nothing else wakes the loop.
constexpr milliseconds kStopTick{50};
// Without a process descriptor (an old kernel) the exit is polled this often.
constexpr milliseconds kExitTick{10};

std::string system_text(int err) { return std::system_category().message(err); }

// The child's environment: the inherited one without the dropped and the
// replaced names, then the given pairs (the last pair of a name wins).
std::vector<std::string> child_environment(const ChildOptions& o) {
  std::unordered_set<std::string_view> skip(o.env_drop.begin(), o.env_drop.end());
  for (const auto& [name, value] : o.env) skip.insert(name);
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos || skip.count(entry.substr(0, eq))) continue;
    out.emplace_back(entry);
  }
  for (std::size_t i = 0; i < o.env.size(); ++i) {
    const bool replaced_later = std::any_of(o.env.begin() + static_cast<std::ptrdiff_t>(i) + 1, o.env.end(),
                                            [&](const auto& p) { return p.first == o.env[i].first; });
    if (!replaced_later) out.push_back(o.env[i].first + "=" + o.env[i].second);
  }
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

struct Output {
  FileDescriptor fd;
  std::string* text;
  std::optional<std::size_t> cap;
  bool* truncated;

  // Reads what is there; false once the pipe is closed (or broken).
  bool drain() {
    char buffer[65536];
    while (true) {
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n > 0) {
        std::size_t take = static_cast<std::size_t>(n);
        if (cap) {
          const std::size_t room = *cap > text->size() ? *cap - text->size() : 0;
          if (take > room) {
            *truncated = true;
            take = room;
          }
        }
        text->append(buffer, take);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      fd.reset();
      return false;
    }
  }
};

struct Spawn {
  Spawn() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~Spawn() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  Spawn(const Spawn&) = delete;
  Spawn& operator=(const Spawn&) = delete;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

}  // namespace

ChildResult run_child_process(const ChildOptions& options) {
  ChildResult result;
  if (options.argv.empty()) {
    result.start_error = system_text(EINVAL);
    return result;
  }

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    result.start_error = system_text(errno);
    return result;
  }
  Output outputs[2] = {{FileDescriptor(out_pipe[0]), &result.out, options.stdout_cap, &result.out_truncated},
                       {FileDescriptor(), &result.err, options.stderr_cap, &result.err_truncated}};
  FileDescriptor out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    result.start_error = system_text(errno);
    return result;
  }
  outputs[1].fd.reset(err_pipe[0]);
  FileDescriptor err_write(err_pipe[1]);

  // Given text goes through a socket rather than a pipe: a send can refuse to
  // raise SIGPIPE when the child has stopped reading, a pipe write cannot.
  FileDescriptor in_parent, in_child;
  if (options.stdin_text) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      result.start_error = system_text(errno);
      return result;
    }
    in_parent.reset(pair[0]);
    in_child.reset(pair[1]);
  }
  const std::string stdin_path = options.stdin_file ? options.stdin_file->string() : "/dev/null";
  Spawn spawn;
  if (in_child.open())
    posix_spawn_file_actions_adddup2(&spawn.actions, in_child.get(), 0);
  else
    posix_spawn_file_actions_addopen(&spawn.actions, 0, stdin_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&spawn.actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&spawn.actions, err_write.get(), 2);
  // Whatever another thread opened without O_CLOEXEC stays ours.
  posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3);

  // Our own thread may block signals, and the process may ignore some
  // (SIGPIPE); the child starts with the defaults, as from a terminal.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2, SIGTSTP,
                  SIGTTIN, SIGTTOU})
    sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&spawn.attr, &none);
  posix_spawnattr_setsigdefault(&spawn.attr, &defaults);
  posix_spawnattr_setflags(&spawn.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args = options.argv;
  std::vector<std::string> env = child_environment(options);
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);

  const Clock::time_point started = Clock::now();
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &spawn.actions, &spawn.attr, argv.data(), envp.data());
  out_write.reset();
  err_write.reset();
  in_child.reset();
  if (spawned != 0) {
    result.start_error = system_text(spawned);
    return result;
  }
  for (Output& o : outputs) ::fcntl(o.fd.get(), F_SETFL, O_NONBLOCK);

  // Sends what the child can take now; closing our end tells it the input ended.
  std::size_t fed = 0;
  auto feed = [&] {
    const std::string& text = *options.stdin_text;
    while (in_parent.open() && fed < text.size()) {
      const ssize_t n =
          ::send(in_parent.get(), text.data() + fed, text.size() - fed, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        fed += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      } else {
        in_parent.reset();  // the child no longer reads; what it does with that is its answer
      }
    }
    in_parent.reset();
  };
  if (in_parent.open()) feed();

  // Wakes the loop when the child ends (none on kernels before 5.3: polled
  // then). glibc 2.36 declares pidfd_open without C linkage, so the system
  // call is made directly.
  FileDescriptor exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // The child is left a zombie until the very end: while it is not reaped
  // its id cannot be reused, so a signal to its group never reaches a
  // stranger's processes.
  bool exited = false;
  siginfo_t info{};
  auto look_for_exit = [&] {
    siginfo_t seen{};
    const int r = ::waitid(P_PID, static_cast<id_t>(pid), &seen, WEXITED | WNOHANG | WNOWAIT);
    if ((r == 0 && seen.si_pid == pid) || (r < 0 && errno == ECHILD)) {
      // ECHILD: reaped elsewhere (a handler waiting on any child); its status is lost.
      exited = true;
      info = seen;
      if (r < 0) {
        info.si_code = CLD_EXITED;
        info.si_status = -1;
      }
      exit_fd.reset();
    }
  };

  enum class Phase { running, terminating, killed } phase = Phase::running;
  std::optional<Clock::time_point> deadline;
  if (options.time_limit) deadline = started + *options.time_limit;
  Clock::time_point kill_at{};
  auto end_child = [&](ChildEnd why) {
    result.end = why;
    ::kill(-pid, SIGTERM);
    phase = Phase::terminating;
    kill_at = Clock::now() + options.kill_grace;
  };

  while (true) {
    const bool pipes_open = outputs[0].fd.open() || outputs[1].fd.open();
    if (exited && !pipes_open) break;
    // After SIGKILL only a process that left the group can still hold the
    // pipes; once the child itself is gone nothing more is waited for.
    if (exited && phase == Phase::killed) break;

    const Clock::time_point now = Clock::now();
    std::optional<milliseconds> wait;
    auto at_most = [&](Clock::duration d) {
      const milliseconds m = std::max(std::chrono::ceil<milliseconds>(d), milliseconds{0});
      wait = wait ? std::min(*wait, m) : m;
    };
    if (phase == Phase::running && deadline) at_most(*deadline - now);
    if (phase == Phase::running && options.stop_requested) at_most(kStopTick);
    if (phase == Phase::terminating) at_most(kill_at - now);
    if (!exited && !exit_fd.open()) at_most(kExitTick);

    pollfd fds[4];
    Output* owners[4] = {nullptr, nullptr, nullptr, nullptr};
    nfds_t count = 0;
    for (Output& o : outputs) {
      if (!o.fd.open()) continue;
      owners[count] = &o;
      fds[count++] = {o.fd.get(), POLLIN, 0};
    }
    std::optional<nfds_t> input_at;
    if (in_parent.open()) {
      input_at = count;
      fds[count++] = {in_parent.get(), POLLOUT, 0};
    }
    if (!exited && exit_fd.open()) fds[count++] = {exit_fd.get(), POLLIN, 0};

    const int ready = ::poll(fds, count, wait ? static_cast<int>(wait->count()) : -1);
    if (ready > 0) {
      for (nfds_t k = 0; k < count; ++k) {
        if (fds[k].revents == 0) continue;
        if (owners[k]) owners[k]->drain();
        if (input_at && k == *input_at) feed();
      }
    } else if (ready < 0 && errno != EINTR && phase == Phase::running) {
      // Cannot happen with valid descriptors; end the child rather than spin.
      end_child(ChildEnd::stopped);
    }
    if (!exited) look_for_exit();
    // What an ended child did not read is of no use to anything it left behind.
    if (exited) in_parent.reset();

    const Clock::time_point after = Clock::now();
    // Also once the child is gone: something it started may still hold the pipes.
    if (phase == Phase::running) {
      if (deadline && after >= *deadline) {
        end_child(ChildEnd::timed_out);
      } else if (options.stop_requested && options.stop_requested()) {
        end_child(ChildEnd::stopped);
      }
    }
    if (phase == Phase::terminating && after >= kill_at) {
      ::kill(-pid, SIGKILL);
      phase = Phase::killed;
    }
  }

  // What an ended group started and left behind goes with it.
  if (phase != Phase::running) ::kill(-pid, SIGKILL);
  int status = 0;
  pid_t reaped;
  do {
    reaped = ::waitpid(pid, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  if (phase != Phase::running) return result;

  if (reaped == pid && WIFEXITED(status)) {
    result.end = ChildEnd::exited;
    result.exit_code = WEXITSTATUS(status);
  } else if (reaped == pid && WIFSIGNALED(status)) {
    result.end = ChildEnd::signalled;
    result.signal = WTERMSIG(status);
  } else if (info.si_code == CLD_EXITED) {
    // Reaped elsewhere; the status seen before still holds.
    result.end = ChildEnd::exited;
    result.exit_code = info.si_status;
  } else {
    result.end = ChildEnd::signalled;
    result.signal = info.si_status;
  }
  return result;
}

}  // namespace kestrin
