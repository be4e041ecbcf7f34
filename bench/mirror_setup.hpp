#pragma once
// What the benchmarks of mirroring share: git run for their own setup, working locations made with git
// fast-import (a chain of commits with branches and tags spread over it) and the GitLab account their
// backups are written with.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mirror/git_runner.hpp"
#include "model/accounts.hpp"

namespace kestrin::bench {

namespace fs = std::filesystem;

// A working location: branches start on the first commits, so that each can
// move forward by 100.
struct Shape {
  int commits, branches, tags;
  int span() const { return commits - 100; }
};

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

inline void git_ok(const std::optional<fs::path>& folder, const std::vector<std::string>& args,
                   std::optional<std::string> input = std::nullopt) {
  const GitOutput out = run_git(folder, args, {}, {}, std::move(input));
  if (!out.success) die("git " + args.front() + ": " + out.stderr_text);
}

inline std::string branch(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "refs/heads/b%05d", i);
  return name;
}

// A chain of commits on main, the branches and tags spread over it.
inline std::string fast_import_stream(const Shape& shape) {
  std::string s;
  for (int c = 1; c <= shape.commits; ++c) {
    const std::string content = "state " + std::to_string(c) + "\n";
    const std::string message = "commit " + std::to_string(c) + "\n";
    s += "commit refs/heads/main\nmark :" + std::to_string(c) + "\n";
    s += "committer Bench <bench@kestrin.invalid> " + std::to_string(1'700'000'000 + c) + " +0000\n";
    s += "data " + std::to_string(message.size()) + "\n" + message;
    if (c > 1) s += "from :" + std::to_string(c - 1) + "\n";
    s += "M 644 inline state.txt\ndata " + std::to_string(content.size()) + "\n" + content + "\n";
  }
  for (int i = 0; i < shape.branches; ++i)
    s += "reset " + branch(i) + "\nfrom :" + std::to_string(i % shape.span() + 1) + "\n\n";
  char tag[32];
  for (int i = 0; i < shape.tags; ++i) {
    std::snprintf(tag, sizeof tag, "refs/tags/t%05d", i);
    s += std::string("reset ") + tag + "\nfrom :" + std::to_string(i % shape.commits + 1) + "\n\n";
  }
  return s;
}

inline fs::path make_source(const fs::path& folder, const Shape& shape) {
  git_ok(std::nullopt, {"init", "--bare", "--quiet", "--initial-branch=main", folder.string()});
  git_ok(folder, {"fast-import", "--quiet"}, fast_import_stream(shape));
  git_ok(folder, {"pack-refs", "--all"});
  return folder;
}

// The account of the backups on the loopback GitLab, "me" on gitlab.com.
inline Account gitlab_account() {
  Account me;
  me.id = "gitlab.com:me";
  me.forge = ForgeKind::gitlab;
  me.host = "gitlab.com";
  me.login = "me";
  me.token = Secret::of("bench-token");
  return me;
}

}  // namespace kestrin::bench
