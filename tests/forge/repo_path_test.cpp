/*
 * Pins down which host, owner and name may form a repository path, and which addresses and refusal
 * texts come out. One table holds is_valid_repo_path and check_repo_path to the same verdicts; the
 * later tests read the error text and build addresses through git_origin and git_repo_url. The
 * interface language and the network seams are shared state that outlives a test, so a test that
 * changes one puts it back at its end.
 */
#include "forge/repo_path.hpp"

#include <gtest/gtest.h>

#include "forge/http_client.hpp"
#include "model/text.hpp"

namespace kestrin {
namespace {

// After a colon the host needs a usable port: 8443 passes, while 0, 65536, an empty port and 84a
// are refused. Nested owners such as group/sub pass on gitlab.com but not on github.com.
TEST(RepoPath, CheckTable) {
  struct Case {
    const char* host;
    const char* owner;
    const char* name;
    bool valid;
  } cases[] = {
      {"github.com", "octo", "tool", true},
      {"github.com", "octo-org", "my_tool.v2", true},
      {"GitHub.com", "octo", "tool", true},
      {"github.com", "group/sub", "tool", false},  // GitHub has exactly one owner segment
      {"gitlab.com", "group/sub/deeper", "tool", true},
      {"git.example.org:8443", "team", "app", true},
      {"git.example.org:0", "team", "app", false},
      {"git.example.org:65536", "team", "app", false},
      {"git.example.org:", "team", "app", false},
      {"git.example.org:84a", "team", "app", false},
      {"", "octo", "tool", false},
      {"evil.com/x", "octo", "tool", false},
      {"a..b", "octo", "tool", false},
      {".github.com", "octo", "tool", false},
      {"user@github.com", "octo", "tool", false},
      {"git_hub.com", "octo", "tool", false},
      {"github.com", "", "tool", false},
      {"github.com", "octo", "", false},
      {"github.com", "..", "tool", false},
      {"github.com", "octo", ".", false},
      {"github.com", "octo", "..", false},
      {"gitlab.com", "group/../x", "tool", false},
      {"gitlab.com", "/group", "tool", false},
      {"gitlab.com", "group/", "tool", false},
      {"gitlab.com", "group//sub", "tool", false},
      {"github.com", "octo", "to ol", false},
      {"github.com", "octo", "tool\n", false},
      {"github.com", "octo", "-tool", true},  // harmless: a name only ever follows "https://host/owner/"
      {"github.com", "octo", "tool=x", false},
      {"github.com", "octo", "tööl", false},
      {"github.com", "oc\\to", "tool", false},
      {"github.com", "octo", "tool?x", false},
      {"github.com", "octo", "tool#x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_repo_path(c.host, c.owner, c.name), c.valid)
        << c.host << " " << c.owner << " " << c.name;
    // The form that carries an error text must agree with the plain yes or no on every row.
    EXPECT_EQ(check_repo_path(c.host, c.owner, c.name).ok(), c.valid);
  }
}

TEST(RepoPath, RefusalTextNamesThePathInTheUsersLanguage) {
  auto refused = check_repo_path("github.com", "../x", "tool");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Ungültiger Repository-Pfad: github.com/../x/tool");
  set_ui_english(true);
  // The byte 0xFF can't occur in UTF-8, so the message shows U+FFFD (EF BF BD) in its place and
  // stays valid text.
  EXPECT_EQ(check_repo_path("github.com", "a", "b\xff").error(),
            "Invalid repository path: github.com/a/b\xEF\xBF\xBD");
  set_ui_english(false);
}

TEST(RepoPath, GitAddressesCarryTheLoopbackPortOnlyWhereTheSeamsRouteTheHost) {
  // Kept so that the routes set below can be undone; otherwise later tests would get addresses
  // with port 40123.
  const NetworkSeams saved = network_seams();
  EXPECT_EQ(git_origin("github.com"), "https://github.com");
  EXPECT_EQ(*git_repo_url("gitlab.com", "group/sub", "app"), "https://gitlab.com/group/sub/app.git");
  EXPECT_EQ(*git_repo_url("gitlab.com", "group/sub", "app", true),
            "https://gitlab.com/group/sub/app.wiki.git");

  NetworkSeams seams;
  seams.loopback_routes["github.com"] = 40123;
  set_network_seams(seams);
  EXPECT_EQ(git_origin("github.com"), "https://github.com:40123");
  // The route was stored under the lower-case name and is still found; the address keeps the host
  // as the caller spelled it.
  EXPECT_EQ(git_origin("GitHub.com"), "https://GitHub.com:40123");
  EXPECT_EQ(*git_repo_url("github.com", "octo", "tool"), "https://github.com:40123/octo/tool.git");
  EXPECT_EQ(git_origin("gitlab.com"), "https://gitlab.com");
  set_network_seams(saved);

  // Building an address includes the path check, so a bad name gives the refusal text instead of a
  // URL.
  auto refused = git_repo_url("github.com", "octo", "..");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Ungültiger Repository-Pfad: github.com/octo/..");
}

}  // namespace
}  // namespace kestrin
