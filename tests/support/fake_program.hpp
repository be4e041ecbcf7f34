#pragma once
// A stand-in for an outside program (git, gh): a shell script of that name in
// a folder put first on PATH for the object's lifetime. The script can leave
// what it saw (its arguments, environment, descriptors) in folder().
//
//   FakeProgram git("git", "echo \"$@\" >> \"$FAKE_DIR/calls\"\nexit 1\n");
//   ... the code under test runs "git" ...
//   read_file(git.folder() / "calls");
//
// The script finds folder() in the variable FAKE_DIR, which is set in this
// process's environment and so inherited.
#include <filesystem>
#include <string>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::test {

class FakeProgram {
 public:
  FakeProgram(const std::string& name, const std::string& script_body);
  const std::filesystem::path& folder() const { return dir_.path(); }
  std::filesystem::path script() const { return dir_.path() / "bin" / name_; }

 private:
  TempDir dir_;
  std::string name_;
  ScopedEnv env_;
};

// The program no longer found on PATH for the object's lifetime (PATH then
// holds only an empty folder).
class NoProgramsOnPath {
 public:
  NoProgramsOnPath();

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// Whether the process runs (a zombie does not): for the grandchildren a test
// expects to end, whose parent is no longer the test and whose reaping may
// take a while.
bool process_running(const std::string& pid);

}  // namespace kestrin::test
