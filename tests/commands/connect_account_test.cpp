/*
 * Connects an account with an access token and follows where the result ends up: the returned
 * account, the configuration in memory and on disk, the secret store, the log and the events. A
 * fake server plays the forge and names the login and the scopes of the token. The tests cover a
 * first connection, a reconnection that must keep the account's place and date, and failures that
 * must leave no trace. After the successful connections, every place outside the store is searched
 * for the token.
 */
#include "commands/connect_account.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model/secret_store.hpp"
#include "support/engine_fixture.hpp"
#include "support/fake_server.hpp"

namespace kestrin {
namespace {

using test::FakeReply;
using test::make_repo;

// A text that occurs nowhere else, so finding it in an output can only mean that the token got
// there.
const std::string kCanary = "ghp_CANARY_4f1d9c";

RepoEntry external_repo(std::string host, std::string owner, std::string name) {
  RepoEntry r = make_repo(std::move(owner), std::move(name));
  r.host = std::move(host);
  r.external = true;
  return r;
}

class ConnectAccountTest : public test::EngineFixture {
 protected:
  // The language is shared by the whole process, so a test that switches to English would
  // otherwise change the texts the next one expects.
  void TearDown() override { set_ui_english(false); }

  // The scopes come in a response header, not in the body. The default lacks workflow, which makes
  // it the one missing scope of the first test.
  void answer_github_user(const std::string& login, const std::string& scopes = "repo, read:org") {
    server.on(
        "GET", "/user",
        FakeReply::json(R"({"login": ")" + login + R"(", "name": "Octo", "avatar_url": "https://a/x.png"})")
            .header("x-oauth-scopes", scopes),
        "api.github.com");
  }

  // The key must be one that secret_entry recognises, since its result is dereferenced without a
  // check. For an account it is konto: followed by the account's id.
  std::optional<std::string> stored(const std::string& key) const { return store.get(*secret_entry(key)); }
  std::string config_text() const { return test::read_file(state->paths().config_file); }

  // Every place a token must never reach outside the secret store.
  void expect_token_nowhere(const std::string& token) {
    for (const auto& e : sink.events()) EXPECT_EQ(e.payload.find(token), std::string::npos) << e.name;
    for (const auto& entry : state->log().entries())
      EXPECT_EQ(entry.message.find(token), std::string::npos) << entry.message;
    // A test may end without either file having been written, and then there is nothing to search.
    if (std::filesystem::exists(state->log().file())) {
      EXPECT_EQ(test::read_file(state->log().file()).find(token), std::string::npos);
    }
    if (std::filesystem::exists(state->paths().config_file)) {
      EXPECT_EQ(config_text().find(token), std::string::npos);
    }
  }

  test::FakeServer server;
  test::FakeNetwork net{server};
};

TEST_F(ConnectAccountTest, RecordsTheAccountWithItsTokenOnlyInTheStore) {
  AppConfig config;
  config.repos = {external_repo("github.com", "octocat", "mine"),       // own: no longer external
                  external_repo("github.com", "OCTOCAT", "shouting"),   // ASCII case ignored
                  external_repo("gitlab.com", "octocat", "elsewhere"),  // another host: untouched
                  external_repo("github.com", "octocats", "other")};    // another owner: untouched
  start(std::move(config));
  answer_github_user("OctoCat");

  // Host and token are given the way someone might paste them. The scheme, the capitals, the slash
  // and the blanks must go, or the id would not be github.com:octocat and the stored token would
  // not equal kCanary.
  auto connected = connect_account(*state, ForgeKind::github, "  https://GitHub.com/ ", "\t" + kCanary + " ");
  ASSERT_TRUE(connected.ok()) << connected.error();
  EXPECT_EQ(connected->id, "github.com:octocat");
  // The login keeps the spelling of the forge, while the id above uses it in lower case, so
  // OctoCat and OCTOCAT are the same account.
  EXPECT_EQ(connected->login, "OctoCat");
  EXPECT_EQ(connected->token, Secret::of(kCanary));
  EXPECT_EQ(connected->missing_scopes, std::vector<std::string>{"workflow"});

  const AppConfig now = state->config.copy();
  ASSERT_EQ(now.settings.accounts.size(), 1u);
  EXPECT_EQ(now.settings.accounts[0], *connected);
  // The older single-token settings follow the account.
  EXPECT_EQ(now.settings.github_token, Secret::of(kCanary));
  ASSERT_TRUE(now.settings.github_user.has_value());
  EXPECT_EQ(now.settings.github_user->login, "OctoCat");
  std::vector<bool> external;
  for (const RepoEntry& r : now.repos) external.push_back(r.external);
  // The flags are in the order of the configured repositories: the first two belong to the new
  // account, the last two do not.
  EXPECT_EQ(external, (std::vector<bool>{false, false, true, true}));

  const auto saved = nlohmann::json::parse(config_text());
  const auto& account = saved["settings"]["accounts"].at(0);
  EXPECT_EQ(account["id"], "github.com:octocat");
  EXPECT_EQ(account["missingScopes"], nlohmann::json::array({"workflow"}));
  EXPECT_EQ(account.size(), 8u) << account.dump();  // no key for the token
  EXPECT_EQ(stored("konto:github.com:octocat"), kCanary);

  const auto log = state->log().entries();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front().level, "success");
  EXPECT_EQ(log.front().message, "Konto verbunden: OctoCat (github.com)");
  EXPECT_FALSE(log.front().repo.has_value());
  const auto snapshots = sink.named("snapshot");
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0].json()["settings"]["accounts"].at(0)["id"], "github.com:octocat");
  EXPECT_EQ(sink.count("log"), 1u);
  expect_token_nowhere(kCanary);
}

TEST_F(ConnectAccountTest, ReconnectingReplacesTheAccountInPlaceAndKeepsItsFirstDate) {
  const Timestamp first{std::chrono::seconds{1'700'000'000}};
  Account gitlab;
  gitlab.id = "gitlab.com:dev";
  gitlab.forge = ForgeKind::gitlab;
  gitlab.host = "gitlab.com";
  gitlab.login = "dev";
  gitlab.token = Secret::of("glpat-old");
  Account old;
  old.id = "github.com:octocat";
  old.host = "github.com";
  old.login = "octocat";
  old.added_at = first;
  old.missing_scopes = {"repo", "workflow"};
  old.token = Secret::of("ghp_old");
  Account undated = old;
  undated.id = "github.com:undated";
  undated.login = "undated";
  undated.added_at.reset();
  AppConfig config;
  config.settings.accounts = {gitlab, old, undated};
  start(std::move(config));
  // Saving first puts the old token into the store, so the check after reconnecting shows a
  // replaced secret and not just a new one.
  ASSERT_TRUE(save_config(*state).ok());
  ASSERT_EQ(stored("konto:github.com:octocat"), "ghp_old");

  // OCTOCAT gives the id github.com:octocat, which matches the second account. The scopes now
  // include both that were missing, so its list must become empty.
  answer_github_user("OCTOCAT", "repo,workflow");
  // For GitHub a blank host means github.com.
  auto again = connect_account(*state, ForgeKind::github, "", kCanary);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->added_at, clock.now());  // the returned account is as the forge described it

  auto accounts = state->settings_snapshot().accounts;
  ASSERT_EQ(accounts.size(), 3u);
  EXPECT_EQ(accounts[0].id, "gitlab.com:dev");
  EXPECT_EQ(accounts[1].id, "github.com:octocat");
  EXPECT_EQ(accounts[1].login, "OCTOCAT");
  // The entry in the settings keeps its first date, although the account returned above carries
  // the current time.
  EXPECT_EQ(accounts[1].added_at, first);
  EXPECT_TRUE(accounts[1].missing_scopes.empty());
  EXPECT_EQ(accounts[1].token, Secret::of(kCanary));
  EXPECT_EQ(stored("konto:github.com:octocat"), kCanary);

  // An account without a date takes the new one.
  answer_github_user("Undated");
  ASSERT_TRUE(connect_account(*state, ForgeKind::github, "github.com", "ghp_other").ok());
  accounts = state->settings_snapshot().accounts;
  ASSERT_EQ(accounts.size(), 3u);
  EXPECT_EQ(accounts[2].added_at, clock.now());
  expect_token_nowhere(kCanary);
}

TEST_F(ConnectAccountTest, AFailedCheckChangesNothing) {
  start(AppConfig{});
  server.on("GET", "/api/v4/user", FakeReply::json(R"({"message": "401 Unauthorized"})", 401));
  auto rejected = connect_account(*state, ForgeKind::gitlab, "gitlab.example.org", kCanary);
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(rejected.error(), "Zugang abgelehnt: Der Schlüssel ist ungültig oder abgelaufen.");
  EXPECT_EQ(rejected.error().find(kCanary), std::string::npos);

  // With the earlier request forgotten, an empty list below proves that a blank token is refused
  // before anything is sent.
  server.clear_requests();
  set_ui_english(true);
  auto blank = connect_account(*state, ForgeKind::gitlab, "gitlab.example.org", " \n ");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error(), "Please paste an access token.");
  EXPECT_TRUE(server.requests().empty());

  EXPECT_TRUE(state->settings_snapshot().accounts.empty());
  // Starting the engine has not written the file either, so its absence shows that neither failure
  // saved the configuration.
  EXPECT_FALSE(std::filesystem::exists(state->paths().config_file));
  EXPECT_TRUE(state->log().entries().empty());
  EXPECT_TRUE(sink.events().empty());
  EXPECT_EQ(store.size(), 0u);
}

}  // namespace
}  // namespace kestrin
