#pragma once
// What the benchmarks that compare the program with curl share: CPU time and
// memory figures of this process, a fake server in a child process (so that
// its CPU time and memory are nobody's), and a measured run of a command such
// as curl.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace kestrin::bench {

inline double cpu_seconds(const rusage& r) {
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// A "key: value kB" line of /proc/self/status, such as "VmRSS:" or "VmHWM:".
inline long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
  return 0;
}

// Runs `serve` in a child process. It builds its fake server and then calls
// the function it is given with the server's port; that hands the port over
// and returns only to end the child, once the parent is done with it.
class ChildFake {
 public:
  explicit ChildFake(const std::function<void(const std::function<void(std::uint16_t)>&)>& serve) {
    int port_pipe[2], stop_pipe[2];
    if (::pipe(port_pipe) != 0 || ::pipe(stop_pipe) != 0) std::exit(1);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(stop_pipe[1]);
      serve([&](std::uint16_t port) {
        if (::write(port_pipe[1], &port, sizeof port) != sizeof port) ::_exit(1);
        char c;
        while (::read(stop_pipe[0], &c, 1) > 0) {
        }
        ::_exit(0);
      });
      ::_exit(1);
    }
    ::close(stop_pipe[0]);
    ::close(port_pipe[1]);
    stop_fd_ = stop_pipe[1];
    if (::read(port_pipe[0], &port_, sizeof port_) != sizeof port_) std::exit(1);
    ::close(port_pipe[0]);
  }
  ~ChildFake() {
    ::close(stop_fd_);
    ::waitpid(pid_, nullptr, 0);
  }
  ChildFake(const ChildFake&) = delete;
  ChildFake& operator=(const ChildFake&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int stop_fd_ = -1;
  std::uint16_t port_ = 0;
};

struct CommandFigures {
  double cpu = 0, wall = 0;
  double peak_rss_mib = 0;
  bool ok = false;  // ended with status 0
};

// Runs the command (found on PATH) and measures it.
inline CommandFigures run_measured(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage r{};
  ::wait4(pid, &status, 0, &r);
  const auto t1 = std::chrono::steady_clock::now();
  return {cpu_seconds(r), std::chrono::duration<double>(t1 - t0).count(), r.ru_maxrss / 1024.0,
          WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

}  // namespace kestrin::bench
