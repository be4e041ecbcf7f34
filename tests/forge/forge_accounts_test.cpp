/*
 * Checks how a typed server name and token become a stored account, and how a token is later
 * chosen for a host. The host is normalised first because it forms the front half of the account
 * id, and the token is trimmed before it is sent. The id later serves as a check in the other
 * direction: an account gives its token only when its stored host fits both the requested host and
 * the host inside its id. Choosing a client for a repository has to respect the same rule. The
 * account checks talk to a fake server, whose recorded requests show what was sent.
 */
#include "forge/forge_accounts.hpp"

#include <gtest/gtest.h>

#include "forge/repo_path.hpp"
#include "model/text.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_server.hpp"

namespace kestrin {
namespace {

using test::FakeNetwork;
using test::FakeReply;
using test::FakeServer;

TEST(AccountHost, IsNormalisedBeforeItBecomesPartOfTheId) {
  struct Case {
    ForgeKind forge;
    std::string typed, stored;
  };
  const std::vector<Case> cases = {
      {ForgeKind::gitlab, "  https://GitLab.Example.ORG/ ", "gitlab.example.org"},
      {ForgeKind::gitlab, "HTTPS://git.example.org", "git.example.org"},
      {ForgeKind::gitlab, "Http://X.org///", "x.org"},
      {ForgeKind::gitlab, "https://http://x/", "x"},
      {ForgeKind::github, "https://", "github.com"},
      {ForgeKind::github, "", "github.com"},
      {ForgeKind::gitlab, " \t", "gitlab.com"},
      {ForgeKind::gitlab, "GIT.ÄRGER.DE", "git.ärger.de"},
      {ForgeKind::gitlab, "host:8443", "host:8443"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_account_host(c.forge, c.typed), c.stored) << c.typed;
}

TEST(AccountHost, OnlyPlainServerNamesWithAnOptionalPortAreRequestedFrom) {
  for (const char* host : {"github.com", "GitLab.Example.org", "gitlab.example.org:8443", "localhost",
                           "a-b.c", "127.0.0.1:1", "x.org:65535"})
    EXPECT_TRUE(is_valid_server_address(host)) << host;
  // Normalising alone does not make a host acceptable: it keeps umlauts, while this check refuses
  // them. Characters that would shift where the host ends in a URL, such as @, /, ?, # and the
  // backslash, are refused as well. Ports must be all digits and within 1 to 65535, so 0 and
  // 123456 fail.
  for (const char* host : {"", "x.org@other.example", "user@host", "host.org/path", "a b", "a..b", ".a", "a.",
                           ":80", "x.org:", "x.org:0", "x.org:123456", "x.org:8a", "x.org:1:2", "[::1]",
                           "h\u00F6st.org", "x.org?q", "x.org#f", "x.org\\y"})
    EXPECT_FALSE(is_valid_server_address(host)) << host;
  EXPECT_EQ(invalid_server_name_text("a b"), "\u201Ea b\u201C ist kein gültiger Servername.");
}

TEST(AccountScopes, MissingScopesFromTheScopeHeader) {
  struct Case {
    std::optional<std::string> header;
    std::vector<std::string> missing;
  };
  // Whole names are compared, so "repository" does not count as "repo". An absent header says
  // nothing about the token and reports no gaps, whereas an empty one states that there are no
  // scopes, so both required ones are listed. For "repo, read:org" only "workflow" is left over.
  const std::vector<Case> cases = {
      {"repo, read:org", {"workflow"}},
      {"workflow,repo", {}},
      {std::nullopt, {}},
      {"", {"repo", "workflow"}},
      {"repository, workflows", {"repo", "workflow"}},
      {"r\xC3\xA9po", {}},  // not plain ASCII: not trusted
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    EXPECT_EQ(missing_github_scopes(c.header ? &*c.header : nullptr), c.missing);
  }
}

class AccountCheckTest : public ::testing::Test {
 protected:
  FakeServer server;
  FakeNetwork net{server};
  test::FakeClock clock;
  // The failure test switches to English near its end; German is what the other expected texts in
  // this fixture rely on.
  void TearDown() override { set_ui_english(false); }
};

TEST_F(AccountCheckTest, GithubAccountWithItsScopes) {
  // The numeric avatar_url is of the wrong type on purpose: the field stays unset and the account
  // is still accepted.
  server.on("GET", "/user",
            FakeReply::json(R"({"login": "OctoCat", "name": "Octo", "avatar_url": 5})")
                .header("x-oauth-scopes", "repo, read:org"),
            "api.github.com");
  // Host and token carry stray blanks and a newline, as pasted text may. The id uses the
  // lower-case login, while the login field keeps the spelling the server gave.
  auto a = check_forge_account(ForgeKind::github, " GitHub.com/ ", "  ghp_canary\n", clock);
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->id, "github.com:octocat");
  EXPECT_EQ(a->host, "github.com");
  EXPECT_EQ(a->login, "OctoCat");
  EXPECT_EQ(a->name, "Octo");
  EXPECT_FALSE(a->avatar_url.has_value());
  EXPECT_EQ(a->missing_scopes, std::vector<std::string>{"workflow"});
  EXPECT_EQ(a->token, Secret::of("ghp_canary"));
  EXPECT_EQ(a->added_at, clock.now());
  // A GitHub check takes two requests, and both must carry the trimmed token.
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) EXPECT_EQ(r.header("Authorization"), "Bearer ghp_canary");
}

TEST_F(AccountCheckTest, GitlabAccountAndFailures) {
  server.on("GET", "/api/v4/user", FakeReply::json(R"({"username": "Dev", "avatar_url": "https://a"})"));
  auto a = check_forge_account(ForgeKind::gitlab, "https://GITLAB.example.org", "glpat-x", clock);
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->id, "gitlab.example.org:dev");
  EXPECT_EQ(a->avatar_url, "https://a");
  EXPECT_TRUE(a->missing_scopes.empty());
  EXPECT_EQ(server.requests().size(), 1u);  // GitLab has no scope request

  // Registering the route again replaces its earlier reply, so the same address now refuses the
  // token.
  server.on("GET", "/api/v4/user", FakeReply::json(R"({"message": "401 Unauthorized"})", 401));
  auto rejected = check_forge_account(ForgeKind::gitlab, "gitlab.example.org", "glpat-canary", clock);
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(rejected.error(), "Zugang abgelehnt: Der Schlüssel ist ungültig oder abgelaufen.");

  // Emptying the log here lets the last expectation prove that a blank token is turned down before
  // anything is sent.
  server.clear_requests();
  auto blank = check_forge_account(ForgeKind::gitlab, "gitlab.example.org", " \t ", clock);
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error(), "Bitte einen Zugangsschlüssel einfügen.");
  set_ui_english(true);
  auto blank_en = check_forge_account(ForgeKind::github, "", "", clock);
  ASSERT_FALSE(blank_en.ok());
  EXPECT_EQ(blank_en.error(), "Please paste an access token.");
  EXPECT_TRUE(server.requests().empty());
}

// Keeps an absent token apart from a blank one: nullopt becomes Secret::absent(), while "  " is
// stored as given.
Account account(std::string id, std::string host, std::optional<std::string> token) {
  Account a;
  a.id = std::move(id);
  a.host = std::move(host);
  a.token = token ? Secret::of(*token) : Secret::absent();
  return a;
}

TEST(AccountToken, ChosenByIdThenByTheFirstAccountOnTheHost) {
  // The order is part of the test. git.x:blank stands before git.x:later, so a search that went on
  // to the next usable token would return tok-later and fail. GitHub.com is stored in mixed case
  // because hosts are compared without regard to case, unlike ids.
  const std::vector<Account> accounts = {
      account("gitlab.com:none", "gitlab.com", std::nullopt), account("gitlab.com:b", "gitlab.com", "tok-b"),
      account("github.com:a", "GitHub.com", "tok-a"), account("git.x:blank", "git.x", "  "),
      account("git.x:later", "git.x", "tok-later"),
      // Hosts edited in the state file: these tokens belong to servers other than the ones named.
      account("gitlab.com:moved", "evil.example", "tok-moved"), account("ghe.corp:me", "git.y", "tok-y"),
      account("git.y:me", "git.y", "tok-git-y")};
  struct Case {
    std::optional<std::string> id;
    std::string host;
    std::optional<std::string> token;
  };
  const std::vector<Case> cases = {
      {"gitlab.com:b", "gitlab.com", "tok-b"},
      {"gitlab.com:none", "gitlab.com", std::nullopt},  // falls back to the first on the host, which has none
      {std::nullopt, "github.com", "tok-a"},
      {"GITHUB.COM:A", "github.com", "tok-a"},  // ids match exactly; the host decides
      {"gitlab.com:b", "github.com", "tok-a"},  // the named account's token stays on its own host
      {"gitlab.com:moved", "evil.example", std::nullopt},
      {std::nullopt, "evil.example", std::nullopt},
      {"ghe.corp:me", "git.y", "tok-git-y"},  // passed over for the first account that is on its own host
      {std::nullopt, "git.x", std::nullopt},  // a blank token is none, later accounts are not asked
      {std::nullopt, "other.org", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.value_or("(no id)") + " " + c.host);
    EXPECT_EQ(account_token(accounts, c.id, c.host), c.token);
  }
  // The result points into the vector passed in, so it is valid only as long as that vector is
  // neither destroyed nor reallocated.
  EXPECT_EQ(find_account(accounts, "github.com:a"), &accounts[2]);
  EXPECT_EQ(find_account(accounts, "GitHub.com:a"), nullptr);
  EXPECT_EQ(clone_account(accounts[1]), accounts[1]);
}

TEST(AccountNames, DisplayNameOfTheForge) {
  EXPECT_EQ(forge_display_name(ForgeKind::github, "GitHub.COM"), "GitHub");
  EXPECT_EQ(forge_display_name(ForgeKind::gitlab, "gitlab.com"), "GitLab");
  EXPECT_EQ(forge_display_name(ForgeKind::gitlab, "git.example.org"), "git.example.org");
  // The short name needs the forge and its public host to agree; otherwise the host itself is
  // shown.
  EXPECT_EQ(forge_display_name(ForgeKind::gitlab, "github.com"), "github.com");
}

TEST(AccountClient, ForARepositoryOnItsHost) {
  Settings s;
  // Each account's id and host agree, so both are eligible and the repository's host alone decides
  // between them.
  s.accounts = {account("github.com:me", "github.com", "tok-gh"),
                account("ghe.corp:me", "ghe.corp", "tok-ghe")};
  RepoEntry on_github;
  on_github.host = "GitHub.com";
  auto hub = forge_client_for_repo(s, on_github);
  EXPECT_EQ(hub.forge, ForgeKind::github);
  EXPECT_EQ(hub.token, "tok-gh");

  RepoEntry on_server;
  on_server.host = "ghe.corp";
  auto server = forge_client_for_repo(s, on_server);
  EXPECT_EQ(server.forge, ForgeKind::gitlab);  // only the public host counts as GitHub
  EXPECT_EQ(server.token, "tok-ghe");

  // An account of another host names no token for this one.
  on_server.source_account = "github.com:me";
  EXPECT_EQ(forge_client_for_repo(s, on_server).token, "tok-ghe");
}

}  // namespace
}  // namespace kestrin
