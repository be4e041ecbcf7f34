/*
 * Checks the addresses and keys derived from a stored repository entry, as pure string results
 * without any network. The entry helper builds a RepoEntry, and tests add the local and remote
 * fields they need. Two rules run through the tables: github.com is recognised in any letter case
 * and has its own path layout, while other hosts get the GitLab layout. Characters that would
 * change the meaning of an address are escaped.
 */
#include "forge/repo_links.hpp"

#include <gtest/gtest.h>

#include "model/services.hpp"

namespace kestrin {
namespace {

using Opt = std::optional<std::string>;

// Leaves the remote state and the seen commit at their defaults; without a branch argument the
// entry follows no branch of its own.
RepoEntry entry(std::string host, std::string owner, std::string name, Opt branch = std::nullopt) {
  RepoEntry r;
  r.host = std::move(host);
  r.owner = std::move(owner);
  r.name = std::move(name);
  r.branch = std::move(branch);
  return r;
}

TEST(RepoLinksTest, WebLinks) {
  struct Case {
    std::string host, owner, name;
    Opt branch;
    std::string url;
  };
  // The host must equal github.com as a whole, ignoring case, so "github.com.evil.org" gets the
  // "/-/tree/" layout. The address keeps the host's spelling. In branches, slashes, "=" and
  // letters such as "ü" stay readable, while "fix#12" becomes "fix%2312".
  const std::vector<Case> cases = {
      {"github.com", "octo", "app", std::nullopt, "https://github.com/octo/app"},
      {"github.com", "octo", "app", "main", "https://github.com/octo/app/tree/main"},
      {"GitHub.COM", "Octo", "App", "dev", "https://GitHub.COM/Octo/App/tree/dev"},
      {"gitlab.com", "group/sub", "app", std::nullopt, "https://gitlab.com/group/sub/app"},
      {"gitlab.com", "group/sub", "app", "main", "https://gitlab.com/group/sub/app/-/tree/main"},
      {"git.example.org", "team", "app", "main", "https://git.example.org/team/app/-/tree/main"},
      {"github.com.evil.org", "o", "r", "main", "https://github.com.evil.org/o/r/-/tree/main"},
      {"github.com", "o", "r", "feature/x", "https://github.com/o/r/tree/feature/x"},
      // Stored branches cannot end the path or start a query or fragment.
      {"github.com", "o", "r", "fix#12", "https://github.com/o/r/tree/fix%2312"},
      {"github.com", "o", "r", "a?b=c", "https://github.com/o/r/tree/a%3Fb=c"},
      {"github.com", "o", "r", "100%", "https://github.com/o/r/tree/100%25"},
      {"gitlab.com", "g", "r", "my branch", "https://gitlab.com/g/r/-/tree/my%20branch"},
      {"github.com", "o", "r", "x\ny\t\"<>\\^`{|}[]",
       "https://github.com/o/r/tree/x%0Ay%09%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D"},
      {"github.com", "o", "r", "rel/ü-1.0_~+@", "https://github.com/o/r/tree/rel/ü-1.0_~+@"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Both ways to the link must agree: from separate parts and from a whole entry.
    EXPECT_EQ(format_web_url(c.host, c.owner, c.name, c.branch), c.url);
    EXPECT_EQ(repo_web_url(entry(c.host, c.owner, c.name, c.branch)), c.url);
  }
}

TEST(RepoLinksTest, CompareLinks) {
  struct Case {
    std::string host;
    Opt branch, seen, head;
    Opt url;
  };
  const std::string full = "0123456789abcdef0123456789abcdef01234567";
  // No link is made when either commit is missing or when one id begins with the other. The
  // seven-character form of the full id names the same commit, whichever side holds it, so there
  // is nothing to compare.
  const std::vector<Case> cases = {
      {"github.com", std::nullopt, "aaa1111", "bbb2222", "https://github.com/o/r/compare/aaa1111...bbb2222"},
      {"GITHUB.com", std::nullopt, "aaa1111", "bbb2222", "https://GITHUB.com/o/r/compare/aaa1111...bbb2222"},
      {"gitlab.com", std::nullopt, "aaa1111", "bbb2222",
       "https://gitlab.com/o/r/-/compare/aaa1111...bbb2222"},
      // The compare link starts at the root link even when a branch is followed.
      {"github.com", "dev", "aaa1111", "bbb2222", "https://github.com/o/r/compare/aaa1111...bbb2222"},
      {"github.com", std::nullopt, full.substr(0, 7), full, std::nullopt},
      {"github.com", std::nullopt, full, full.substr(0, 7), std::nullopt},
      {"github.com", std::nullopt, full, full, std::nullopt},
      {"github.com", std::nullopt, std::nullopt, full, std::nullopt},
      {"github.com", std::nullopt, full, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.value_or("none"));
    RepoEntry r = entry(c.host, "o", "r", c.branch);
    r.seen_sha = c.seen;
    r.remote.sha = c.head;
    EXPECT_EQ(compare_url(r), c.url);
  }
}

TEST(RepoLinksTest, EffectiveBranchPrefersTheOwnBranch) {
  struct Case {
    Opt own, remote_default, expected;
  };
  // The fallback to the remote default depends on the branch being absent, not on its content: a
  // single blank counts as a branch and is returned untrimmed.
  const std::vector<Case> cases = {
      {"dev", "main", "dev"},
      {std::nullopt, "main", "main"},
      {std::nullopt, std::nullopt, std::nullopt},
      {" ", "main", " "},
  };
  for (const Case& c : cases) {
    RepoEntry r = entry("github.com", "o", "r", c.own);
    r.remote.default_branch = c.remote_default;
    EXPECT_EQ(effective_branch(r), c.expected);
  }
}

// The key joins host, owner and name in lower case, including letters beyond ASCII. As the branch
// is left out, entries that follow different branches of one repository share a key.
TEST(RepoLinksTest, KeysIgnoreCaseAndBranch) {
  EXPECT_EQ(repo_key(entry("Gitlab.Example.org", "Team/Sub", "App")), "gitlab.example.org:team/sub/app");
  EXPECT_EQ(repo_key(entry("GITHUB.COM", "Octo", "ÄPP", "Main")), "github.com:octo/äpp");
  EXPECT_EQ(repo_key(entry("github.com", "octo", "äpp")), repo_key(entry("GitHub.com", "OCTO", "Äpp")));
}

TEST(RepoLinksTest, GitlabProjectPathIsOneSegment) {
  // Slashes inside the group are escaped like the one before the name, which keeps the whole path
  // in one segment. An existing "%2F" has its percent sign escaped again, giving "%252F".
  EXPECT_EQ(gitlab_project_path("group/sub", "app"), "group%2Fsub%2Fapp");
  EXPECT_EQ(gitlab_project_path("team", "my-app_1.0"), "team%2Fmy-app_1.0");
  // Nothing in a stored name can add a query, a fragment or an escape to the request.
  EXPECT_EQ(gitlab_project_path("g", "a?b#c%2F"), "g%2Fa%3Fb%23c%252F");
}

}  // namespace
}  // namespace kestrin
