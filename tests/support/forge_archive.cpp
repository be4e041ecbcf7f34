/*
 * Makes the git data a fake forge hands out: a ref advertisement assembled from pkt-lines, and a
 * ZIP produced by running the real git on a freshly written repository.
 */
#include "support/forge_archive.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>

namespace kestrin::test {

std::string pkt_line(std::string_view payload) {
  // The length counts its own four digits, so "abc" becomes "0007abc"; a payload may be at most
  // 65531 bytes to fit them.
  char len[5];
  std::snprintf(len, sizeof len, "%04zx", payload.size() + 4);
  return std::string(len) + std::string(payload);
}

std::string ref_advertisement(const std::vector<std::pair<std::string, std::string>>& heads,
                              const std::string& default_branch) {
  std::string body = pkt_line("# service=git-upload-pack\n") + "0000";
  // HEAD takes the id of the first entry, so `heads` must not be empty and should start with
  // `default_branch`. The explicit length of 1 keeps the NUL that separates the ref from the
  // capabilities.
  body += pkt_line(heads.front().second + " HEAD" + std::string("\0", 1) + "symref=HEAD:refs/heads/" +
                   default_branch + " agent=git/2\n");
  for (const auto& [name, sha] : heads) body += pkt_line(sha + " refs/heads/" + name + "\n");
  return body + "0000";
}

namespace {

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  // Appending by count keeps the NUL bytes of a ZIP.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int rc = ::pclose(p);
  EXPECT_EQ(rc, 0) << command;
  return out;
}

}  // namespace

GitArchive make_git_archive(const std::filesystem::path& dir, std::size_t filler_bytes) {
  std::filesystem::create_directories(dir / "src");
  std::ofstream(dir / "README.md") << "# tool\n";
  std::ofstream(dir / "src" / "main.c") << "int main(void) { return 0; }\n";
  // The fixed seed gives the same file on every run, and random bytes barely compress, so the ZIP
  // stays about as large as the filler.
  std::mt19937_64 random(42);
  std::string filler(filler_bytes, '\0');
  for (char& c : filler) c = static_cast<char>(random());
  std::ofstream(dir / "data.bin", std::ios::binary) << filler;
  const std::string git =
      "git -C '" + dir.string() + "' -c user.name=t -c user.email=t@t -c init.defaultBranch=main ";
  run(git + "init -q");
  run(git + "add -A");
  run(git + "commit -q -m first");
  GitArchive a;
  a.commit = run(git + "rev-parse HEAD");
  while (!a.commit.empty() && a.commit.back() == '\n') a.commit.pop_back();
  a.zip = run(git + "archive --format=zip HEAD");
  return a;
}

}  // namespace kestrin::test
