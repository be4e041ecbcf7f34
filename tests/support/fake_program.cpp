/*
 * Puts a folder first on PATH, or alone on it, through ScopedEnv, and reads a process's state from
 * /proc.
 */
#include "support/fake_program.hpp"

#include <cstdlib>
#include <fstream>

namespace kestrin::test {
namespace fs = std::filesystem;

FakeProgram::FakeProgram(const std::string& name, const std::string& script_body) : name_(name) {
  dir_.write("bin/" + name, "#!/bin/sh\n" + script_body);
  fs::permissions(script(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const char* path = std::getenv("PATH");
  // An unset or empty PATH adds no trailing colon, which a shell would read as the current
  // directory.
  env_.set("PATH",
           (dir_.path() / "bin").string() + (path && *path ? std::string(":") + path : std::string()));
  env_.set("FAKE_DIR", dir_.path().string());
}

NoProgramsOnPath::NoProgramsOnPath() {
  fs::create_directories(dir_.path() / "bin");
  env_.set("PATH", (dir_.path() / "bin").string());
}

bool process_running(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The state follows the name in parentheses, which may hold blanks.
  const std::size_t close = line.rfind(')');
  // In "12 (a) b) Z 1" the last ')' is at 8 and the state at 10, Z for a zombie.
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace kestrin::test
