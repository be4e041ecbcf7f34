#pragma once
// What a fake forge serves for a repository: its git ref advertisement and the
// ZIP archive git itself makes of a real commit (with the commit id as the ZIP
// comment, as forges send it).
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace kestrin::test {

// One pkt-line of the git protocol.
std::string pkt_line(std::string_view payload);

// A smart-HTTP advertisement of branch heads with HEAD pointing at `default_branch`.
std::string ref_advertisement(const std::vector<std::pair<std::string, std::string>>& heads,
                              const std::string& default_branch);

struct GitArchive {
  std::string commit;  // the full id
  std::string zip;     // `git archive --format=zip` of it
};

// A repository made in `dir` with a few files (one of `filler_bytes` random bytes) and one commit, and its
// archive. Fails the calling test when git fails.
GitArchive make_git_archive(const std::filesystem::path& dir, std::size_t filler_bytes = 4096);

}  // namespace kestrin::test
