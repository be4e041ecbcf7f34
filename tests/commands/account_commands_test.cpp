/*
 * Runs the account commands against an engine whose network is a fake server, and checks what each
 * leaves in the settings, the secret store, the config file, the log and the event sink. A test
 * builds an AppConfig, hands it to start, and then sends commands through call, which keeps
 * errors, or answer, which yields parsed JSON. Replies must be registered on the server before the
 * command that needs them. Connecting may also start background tasks, so tests wait for idle
 * before they judge or clear the request list.
 */
#include "commands/account_commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/command_test_support.hpp"
#include "engine/account_changes.hpp"
#include "engine/add_test_support.hpp"
#include "model/secret_store.hpp"
#include "support/fake_program.hpp"

namespace kestrin {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeReply;
using test::make_repo;

// The id is host and login joined by a colon, so "github.com" and "me" give "github.com:me", and
// the token becomes "tok-me". Tests rely on both forms when they look up "konto:" entries in the
// store.
Account account(const std::string& host, const std::string& login, ForgeKind forge = ForgeKind::github) {
  Account a;
  a.id = host + ":" + login;
  a.forge = forge;
  a.host = host;
  a.login = login;
  a.token = Secret::of("tok-" + login);
  return a;
}

// Ties a backup target to an account by id alone; the account itself need not exist in the config.
MirrorTarget target_on(const std::string& account_id, const std::string& id) {
  MirrorTarget t;
  t.id = id;
  t.account = account_id;
  t.name = "copy-" + id;
  return t;
}

// Adds the fake network and readers for the log and the secret store to the command fixture.
class AccountCommandsTest : public test::CommandFixture {
 protected:
  // The engine must stop here, while server and net still exist: members are destroyed after this
  // body, and a task still running would otherwise reach a dead server.
  ~AccountCommandsTest() override { stop_engine(); }

  // Decides which login a GitHub token belongs to, since the connect commands take no login. The
  // login is pasted into the JSON unescaped, so it must hold no quotes or backslashes.
  void answer_github_user(const std::string& login) {
    server.on("GET", "/user", FakeReply::json(R"({"login": ")" + login + R"("})"), "api.github.com");
  }

  // Joins level and message as "warn text", in the order the log returns its entries, which is
  // newest first.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    for (const LogEntry& e : state->log().entries()) out.push_back(e.level + " " + e.message);
    return out;
  }

  // The key must be one that secret_entry accepts, because its result is dereferenced unchecked.
  // An empty optional means the store holds nothing under that key.
  std::optional<std::string> stored(const std::string& key) const { return store.get(*secret_entry(key)); }

  // Declared before net, which keeps using it: members are destroyed in reverse order, so the
  // server outlives the network.
  test::FakeServer server;
  test::FakeNetwork net{server};
};

TEST_F(AccountCommandsTest, AConnectRetriesFailedRepositoriesAndABlankTokenStartsNothing) {
  RepoEntry failed = make_repo("octo", "tool", std::nullopt);
  // A recorded remote error is what marks this repository as failed and makes it a candidate for
  // the retry after connecting.
  failed.remote.error = "Keine Verbindung";
  AppConfig config;
  config.repos = {failed};
  start(std::move(config));
  test::serve_repo(server, "github.com", "octo/tool");
  answer_github_user("me");

  EXPECT_EQ(call("github_connect", {{"token", "  "}}).error(), "Bitte einen Zugangsschlüssel einfügen.");
  // Without this wait, a task started by mistake might not have sent its request yet, and the
  // empty list below would prove nothing.
  EXPECT_TRUE(state->tasks().wait_idle(5s));
  EXPECT_TRUE(server.requests().empty());

  const json snapshot = answer("github_connect", {{"token", "ghp_new"}});
  // The "me" comes from the fake /user reply, as the command was given just a token.
  EXPECT_EQ(snapshot["settings"]["accounts"][0]["id"], "github.com:me");
  // The retry runs in the background after the command has answered, so the request list is polled
  // instead of read once.
  ASSERT_TRUE(test::wait_for([&] {
    for (const auto& r : server.requests())
      if (r.target == test::refs_target("octo/tool")) return true;
    return false;
  }));
  EXPECT_TRUE(state->tasks().wait_idle(5s));
}

TEST_F(AccountCommandsTest, GitlabConnectAsksGitlabAndKeepsTheTokenForTheGitlabAccount) {
  RepoEntry failed = make_repo("dev", "app", std::nullopt);
  failed.host = "gitlab.com";
  failed.remote.error = "Keine Verbindung";
  AppConfig config;
  config.repos = {failed};
  start(std::move(config));
  test::serve_repo(server, "gitlab.com", "dev/app");
  // The mixed case is deliberate: the account id lowers it to "gitlab.com:dev", while the login
  // keeps "Dev" as the server spelled it.
  server.on("GET", "/api/v4/user", FakeReply::json(R"({"username": "Dev", "name": "Dev Eloper"})"),
            "gitlab.com");

  // Whitespace of any kind counts as blank, line breaks included.
  EXPECT_EQ(call("gitlab_connect", {{"token", " \n "}}).error(), "Bitte einen Zugangsschlüssel einfügen.");
  EXPECT_TRUE(server.requests().empty());

  const json snapshot = answer("gitlab_connect", {{"token", " glpat-new "}});
  const json& connected = snapshot["settings"]["accounts"].at(0);
  EXPECT_EQ(connected["id"], "gitlab.com:dev");
  EXPECT_EQ(connected["forge"], "gitlab");
  EXPECT_EQ(connected["host"], "gitlab.com");
  EXPECT_EQ(connected["login"], "Dev");
  // The token was passed as " glpat-new "; the spaces are trimmed before it is stored and before
  // it is sent.
  EXPECT_EQ(stored("konto:gitlab.com:dev"), "glpat-new");
  // For gitlab.com the account's token also shows up in the separate gitlab_token setting.
  EXPECT_EQ(state->settings_snapshot().gitlab_token, Secret::of("glpat-new"));
  // A copy taken before the retry is awaited; its first entry must be the question who owns the
  // token, sent to GitLab with GitLab's own header.
  const std::vector<test::FakeRequest> asked = server.requests();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front().host(), "gitlab.com");
  EXPECT_EQ(asked.front().path(), "/api/v4/user");
  EXPECT_EQ(asked.front().header("PRIVATE-TOKEN"), "glpat-new");
  // The failed GitLab repository is tried again with the new account.
  ASSERT_TRUE(test::wait_for([&] {
    for (const auto& r : server.requests())
      if (r.target == test::refs_target("dev/app") && r.host() == "gitlab.com") return true;
    return false;
  }));
  EXPECT_TRUE(state->tasks().wait_idle(5s));
  // Checked after the tasks are idle, so it covers the retry as well as the connect: nothing may
  // go to GitHub with a GitLab account.
  for (const auto& r : server.requests()) EXPECT_NE(r.host(), "api.github.com") << r.target;
}

TEST_F(AccountCommandsTest, AccountConnectRecomputesExternalAndRefusesHostsThatAreNoServerNames) {
  RepoEntry own = make_repo("dev", "app", std::nullopt);
  // With no account on this host the repository counts as external; connecting as "dev", its owner
  // there, must turn that off.
  own.host = "gitlab.example.org";
  own.external = true;
  RepoEntry sourced = make_repo("other", "lib", std::nullopt);
  sourced.source_account = "github.com:x";
  sourced.external = true;  // stale: a repository with a source account is never external
  AppConfig config;
  config.repos = {own, sourced};
  start(std::move(config));
  server.on("GET", "/api/v4/user", FakeReply::json(R"({"username": "dev"})"), "gitlab.example.org");

  // The host is normalised before use: spaces, scheme and closing slash go and the case is
  // lowered, which leaves "gitlab.example.org", the name the fake reply is registered under.
  const json snapshot =
      answer("account_connect",
             {{"forge", "gitlab"}, {"host", " https://GitLab.Example.org/ "}, {"token", "glpat"}});
  EXPECT_EQ(snapshot["settings"]["accounts"][0]["id"], "gitlab.example.org:dev");
  const auto repos = state->config.copy().repos;
  EXPECT_FALSE(repos[0].external);
  EXPECT_FALSE(repos[1].external);
  // The corrected flag must reach the disk too, or the stale value would return at the next start.
  EXPECT_FALSE(json::parse(test::read_file(state->paths().config_file))["repos"][1]["external"]);
  EXPECT_TRUE(state->tasks().wait_idle(5s));
  // Clears the connect's own traffic, so that the empty-list checks below speak for the refused
  // hosts alone.
  server.clear_requests();

  // Each reaches no server: "x.org@other.example" would have sent the token to other.example.
  for (const char* host : {"x.org@other.example", "host.org/path", "a..b", "x.org:123456"}) {
    // The four hosts fail for different reasons: a user part, a path, an empty label, and a port
    // above the largest possible, 65535.
    EXPECT_EQ(call("account_connect", {{"forge", "github"}, {"host", host}, {"token", "tok"}}).error(),
              fmt::format("\u201E{}\u201C ist kein gültiger Servername.", ascii_lower(host)))
        << host;
    EXPECT_EQ(call("list_owner_repos", {{"owner", "o"}, {"host", host}}).error(),
              fmt::format("\u201E{}\u201C ist kein gültiger Servername.", host))
        << host;
    EXPECT_FALSE(call("list_my_repos", {{"withOrgs", false}, {"host", host}}).ok()) << host;
  }
  EXPECT_TRUE(server.requests().empty());
  set_ui_english(true);
  // An empty host is refused as a name, unlike a null host, which stands for github.com.
  EXPECT_EQ(call("list_owner_repos", {{"owner", "o"}, {"host", ""}}).error(),
            "\u201C\u201D isn\u2019t a valid server name.");

  // The forge word is an argument like any other.
  for (const json& forge : {json("bitbucket"), json(nullptr), json(1)}) {
    // An unknown word, null and a number all fail while the arguments are read, before the token
    // could be used.
    CommandResult r = call("account_connect", {{"forge", forge}, {"host", nullptr}, {"token", "tok"}});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("invalid args `forge` for command `account_connect`")) << r.error();
  }
  EXPECT_TRUE(
      call("account_connect", {{"host", nullptr}, {"token", "tok"}}).error().starts_with("invalid args"));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(AccountCommandsTest, RemovalIsRefusedWhileBackupsUseTheAccount) {
  const Account me = account("github.com", "me");
  RepoEntry repo = make_repo("octo", "tool");
  // Two targets in one repository use the same account, yet the message counts 1: repositories are
  // counted, not targets.
  repo.targets = {target_on(me.id, "t1"), target_on(me.id, "t2")};
  AppConfig config;
  config.settings.accounts = {me};
  config.settings.github_auto_import = true;
  config.repos = {repo};
  start(std::move(config));

  EXPECT_EQ(call("account_remove", {{"id", me.id}}).error(),
            "Noch 1 Sicherungen nutzen dieses Konto. Bitte diese zuerst entfernen.");
  EXPECT_EQ(settings().accounts.size(), 1u);
  // A refused removal changes nothing, so no snapshot may go out to the interface.
  EXPECT_TRUE(sink.events().empty());

  // The disconnect goes through the same guard but does not fail: the automatic import still goes off.
  const json snapshot = answer("github_disconnect");
  EXPECT_EQ(snapshot["settings"]["githubAutoImport"], false);
  EXPECT_EQ(snapshot["settings"]["accounts"].size(), 1u);
  EXPECT_EQ(log_lines(), std::vector<std::string>{
                             "warn Noch 1 Sicherungen nutzen dieses Konto. Bitte diese zuerst entfernen."});
  // The import switch must be off in the file as well, although the account itself stayed.
  EXPECT_FALSE(json::parse(test::read_file(state->paths().config_file))["settings"]["githubAutoImport"]);

  set_ui_english(true);
  EXPECT_EQ(call("account_remove", {{"id", me.id}}).error(),
            "1 backups still use this account. Remove those backups first.");
}

TEST_F(AccountCommandsTest, RemovalDropsRulesAndSourceLinksAndTheStoredToken) {
  const Account me = account("gitlab.example.org", "me", ForgeKind::gitlab);
  const Account other = account("github.com", "other");
  // The three rules cover each way of naming an account: r1 has it as source, r2 as target, and r3
  // not at all. Removal must drop the first two and keep r3.
  Rule from_me;
  from_me.id = "r1";
  from_me.source_account = me.id;
  from_me.target_account = other.id;
  Rule to_me = from_me;
  to_me.id = "r2";
  to_me.source_account = other.id;
  to_me.target_account = me.id;
  Rule unrelated = to_me;
  unrelated.id = "r3";
  unrelated.target_account = other.id;
  RepoEntry mine = make_repo("me", "app", std::nullopt);  // owned by the account: external once it goes
  mine.host = "gitlab.example.org";
  RepoEntry sourced = make_repo("octo", "tool", std::nullopt);
  sourced.source_account = me.id;
  RepoEntry others = make_repo("other", "lib", std::nullopt);  // the remaining account's own
  AppConfig config;
  config.settings.accounts = {me, other};
  config.settings.rules = {from_me, to_me, unrelated};
  config.repos = {mine, sourced, others};
  start(std::move(config));
  // Saving is what puts the tokens into the secret store. The check after it makes sure one is
  // there, so that its absence later can be put down to the removal.
  ASSERT_TRUE(save_config(*state).ok());
  ASSERT_EQ(stored("konto:" + me.id), "tok-me");

  const json snapshot = answer("account_remove", {{"id", me.id}});
  EXPECT_EQ(snapshot["settings"]["accounts"].size(), 1u);
  const AppConfig now = state->config.copy();
  ASSERT_EQ(now.settings.rules.size(), 1u);
  EXPECT_EQ(now.settings.rules[0].id, "r3");
  EXPECT_FALSE(now.repos[1].source_account.has_value());
  // The flags are worked out again from the accounts that remain. "me/app" has lost its owner's
  // account, "octo/tool" its source account, and "other/lib" still belongs to "other", hence true,
  // true, false.
  std::vector<bool> external;
  for (const RepoEntry& r : now.repos) external.push_back(r.external);
  EXPECT_EQ(external, (std::vector<bool>{true, true, false}));
  EXPECT_FALSE(stored("konto:" + me.id).has_value());
  EXPECT_EQ(stored("konto:" + other.id), "tok-other");
  // Rules, links, flags and token change together and are announced once, not step by step.
  EXPECT_EQ(sink.count("snapshot"), 1u);
  const json saved = json::parse(test::read_file(state->paths().config_file));
  EXPECT_EQ(saved["repos"][0]["external"], true);
  EXPECT_EQ(saved["repos"][1]["sourceAccount"], nullptr);
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(AccountCommandsTest, ARefusedDeletionOfTheTokenIsLoggedOnce) {
  const Account me = account("gitlab.example.org", "me", ForgeKind::gitlab);
  AppConfig config;
  config.settings.accounts = {me};
  start(std::move(config));
  ASSERT_TRUE(save_config(*state).ok());
  // Set after the save, so that storing the token works and just the deletion is refused.
  store.set_refusing(true);
  // Still succeeds: an entry the keyring will not give up is logged as a warning, and the account
  // leaves the settings all the same.
  ASSERT_TRUE(remove_forge_account(*state, me.id).ok());
  EXPECT_EQ(log_lines(),
            std::vector<std::string>{"warn Der Eintrag „konto:gitlab.example.org:me“ konnte nicht "
                                     "aus dem Schlüsselbund des Systems entfernt werden: der "
                                     "Schlüsselbund hat es abgelehnt"});
  EXPECT_TRUE(settings().accounts.empty());
}

TEST_F(AccountCommandsTest, DisconnectFindsTheHostOnlyAsWritten) {
  // The host is written in mixed case on purpose. The disconnect looks for "github.com" exactly
  // and so does not match this account.
  Account shouting = account("GitHub.com", "me");
  Account lab = account("gitlab.com", "dev", ForgeKind::gitlab);
  AppConfig config;
  config.settings.accounts = {shouting, lab};
  config.settings.github_auto_import = true;
  start(std::move(config));

  const json after_github = answer("github_disconnect");
  EXPECT_EQ(after_github["settings"]["accounts"].size(), 2u);
  // The automatic import is switched off even though no account was found to remove.
  EXPECT_EQ(after_github["settings"]["githubAutoImport"], false);
  // No account was removed, so no snapshot event goes out; the command's own answer already
  // carries the new switch.
  EXPECT_EQ(sink.count("snapshot"), 0u);

  const json after_gitlab = answer("gitlab_disconnect");
  EXPECT_EQ(after_gitlab["settings"]["accounts"].size(), 1u);
  EXPECT_EQ(after_gitlab["settings"]["accounts"][0]["host"], "GitHub.com");
  EXPECT_EQ(sink.count("snapshot"), 1u);
  // Newest entry first: GitLab was disconnected second and is listed first. The GitHub line is
  // logged although no account matched.
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"info Verbindung zu gitlab.com getrennt",
                                                   "info Verbindung zu github.com getrennt"}));
}

// A token an earlier version stored alone survives the start and every change on other hosts; connecting on
// its host replaces it, and disconnecting that host removes it.
TEST_F(AccountCommandsTest, ALegacyTokenWithoutAccountStaysUntilItsHostIsDisconnected) {
  AppConfig config;
  // Both tokens stand in the settings with no account on github.com or gitlab.com; the one account
  // below is on another host.
  config.settings.github_token = Secret::of("ghp_alone");
  config.settings.gitlab_token = Secret::of("glpat_alone");
  config.settings.accounts = {account("gitlab.example.org", "dev", ForgeKind::gitlab)};
  start(std::move(config));
  ASSERT_TRUE(save_config(*state).ok());

  (void)answer("gitlab_disconnect");
  // Removing an account on a self-hosted server must leave the GitHub token alone, both in the
  // settings and in the store.
  ASSERT_TRUE(remove_forge_account(*state, "gitlab.example.org:dev").ok());
  EXPECT_EQ(settings().github_token, Secret::of("ghp_alone"));
  EXPECT_EQ(stored("github_token"), "ghp_alone");
  // The GitLab disconnect found no account on gitlab.com, yet it cleared the lone token from the
  // settings and the store.
  EXPECT_EQ(settings().gitlab_token, Secret::absent());
  EXPECT_FALSE(stored("gitlab_token").has_value());

  (void)answer("github_disconnect");
  EXPECT_EQ(settings().github_token, Secret::absent());
  EXPECT_FALSE(stored("github_token").has_value());
}

TEST_F(AccountCommandsTest, ListingsTellWhatIsMissing) {
  Account lab = account("gitlab.example.org", "dev", ForgeKind::gitlab);
  AppConfig config;
  config.settings.accounts = {lab};
  start(std::move(config));

  // A null host means GitHub here, and listing one's own repositories needs a connected account.
  EXPECT_EQ(call("list_my_repos", {{"withOrgs", true}, {"host", nullptr}}).error(),
            "Bitte zuerst mit GitHub verbinden.");
  // Only the public GitLab host has a token here, even with an account on the self-hosted one.
  EXPECT_EQ(call("list_my_repos", {{"withOrgs", true}, {"host", "gitlab.example.org"}}).error(),
            "Bitte zuerst mit GitLab verbinden.");
  set_ui_english(true);
  EXPECT_EQ(call("list_my_repos", {{"withOrgs", false}, {"host", "gitlab.com"}}).error(),
            "Please connect GitLab first.");
  // A missing token is noticed before anything is sent.
  EXPECT_TRUE(server.requests().empty());

  server.on("GET", "/users/ghost/repos*", FakeReply::json(R"({"message": "Not Found"})", 404),
            "api.github.com");
  EXPECT_EQ(call("list_owner_repos", {{"owner", "ghost"}, {"host", nullptr}}).error(),
            "\u201Cghost\u201D wasn\u2019t found on github.com.");
  set_ui_english(false);
  // On GitLab an owner may be a group or a user, so both addresses have to answer 404 before the
  // name counts as not found.
  server.on("GET", "/api/v4/groups/nobody/projects*", FakeReply::json("{}", 404), "gitlab.example.org");
  server.on("GET", "/api/v4/users/nobody/projects*", FakeReply::json("{}", 404), "gitlab.example.org");
  EXPECT_EQ(call("list_owner_repos", {{"owner", "nobody"}, {"host", "gitlab.example.org"}}).error(),
            "\u201Enobody\u201C wurde auf gitlab.example.org nicht gefunden.");
  // A 403 with no requests remaining is reported as the rate limit, not as a missing owner or a
  // refused token. The host in mixed case still reaches api.github.com.
  server.on("GET", "/users/busy/repos*",
            FakeReply::json(R"({"message": "rate"})", 403).header("x-ratelimit-remaining", "0"),
            "api.github.com");
  EXPECT_EQ(call("list_owner_repos", {{"owner", "busy"}, {"host", "GitHub.com"}}).error(),
            "GitHub-Limit erreicht – bitte später erneut versuchen oder ein Token hinterlegen.");
  // Hitting the limit in a listing must not pause the engine's other API work.
  EXPECT_FALSE(state->api_pause().has_value());

  server.on("GET", "/users/octo/repos*", FakeReply::json(R"([{"name": "tool", "full_name": "octo/tool",
      "stargazers_count": 7, "fork": true, "language": "C++", "pushed_at": "2025-05-01T10:00:00Z", "x": 1}])"),
            "api.github.com");
  // Fields the reply leaves out get defaults: private and archived become false, description
  // becomes null. Unknown ones such as "x" are dropped, and the names turn to camel case.
  EXPECT_EQ(call("list_owner_repos", {{"owner", "octo"}, {"host", nullptr}}).value(),
            R"([{"name":"tool","fullName":"octo/tool","private":false,"description":null,"stars":7,)"
            R"("fork":true,"archived":false,"language":"C++","pushedAt":"2025-05-01T10:00:00Z"}])");
  // Failed listings are told to the caller alone; they leave no log entry and send no event.
  EXPECT_TRUE(state->log().entries().empty());
  EXPECT_TRUE(sink.events().empty());
}

TEST_F(AccountCommandsTest, TheGithubCommandLinesTokenGoesOnlyToTheAccount) {
  // A string distinctive enough to be searched for in every output checked at the end of the test.
  const std::string canary = "gho_CANARY_7e21";
  RepoEntry failed = make_repo("me", "tool", std::nullopt);
  failed.remote.error = "Keine Verbindung";
  failed.external = true;
  AppConfig config;
  config.repos = {failed};
  start(std::move(config));
  answer_github_user("me");
  // The script writes its arguments to a file, one per line, then prints the token with leading
  // spaces and blank lines, so the import has to trim it.
  test::FakeProgram gh("gh", "printf '%s\\n' \"$@\" > \"$FAKE_DIR/args\"\nprintf '  " + canary + "\\n\\n'\n");

  const CommandResult r = call("account_import_gh");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(json::parse(*r)["settings"]["accounts"][0]["id"], "github.com:me");
  // The host is named explicitly, so that gh hands out the token for github.com whatever other
  // hosts it is signed in to.
  EXPECT_EQ(test::read_file(gh.folder() / "args"), "auth\ntoken\n--hostname\ngithub.com\n");
  EXPECT_EQ(settings().accounts[0].token, Secret::of(canary));
  EXPECT_EQ(stored("konto:github.com:me"), canary);
  // The account "me" owns "me/tool", so importing recomputes the external flag just as connecting
  // does.
  EXPECT_FALSE(state->config.copy().repos[0].external);

  // No follow-up: the failed repository is not tried again.
  EXPECT_TRUE(state->tasks().wait_idle(5s));
  for (const auto& req : server.requests()) EXPECT_NE(req.target, test::refs_target("me/tool"));
  // The token may live in the account and the secret store; the answer, the events, the log file
  // and the config file must not contain it.
  EXPECT_EQ(r.value().find(canary), std::string::npos);
  for (const auto& e : sink.events()) EXPECT_EQ(e.payload.find(canary), std::string::npos) << e.name;
  EXPECT_EQ(test::read_file(state->log().file()).find(canary), std::string::npos);
  EXPECT_EQ(test::read_file(state->paths().config_file).find(canary), std::string::npos);
}

TEST_F(AccountCommandsTest, WhenTheGithubCommandLineGivesNoToken) {
  start(AppConfig{});
  const std::string nobody = "In der GitHub-Kommandozeile ist niemand angemeldet.";
  {
    // Holds for this block alone; the fake gh programs below need to be found again.
    test::NoProgramsOnPath none;
    EXPECT_EQ(call("account_import_gh").error(), "Die GitHub-Kommandozeile (gh) ist nicht installiert.");
  }
  // Each script gives no usable token in its own way: a token with a failing exit code, blank
  // output, far too much output, and text on the error stream only. All must end in the same
  // message.
  const std::pair<std::string, std::string> cases[] = {
      {"echo gho_token\nexit 1\n", nobody},
      {"printf ' \\n\\t'\n", nobody},
      // More than any token: whatever it printed is not one.
      {"head -c 102400 /dev/zero | tr '\\0' a\n", nobody},
      {"echo signed out >&2\n", nobody},
  };
  for (const auto& [script, text] : cases) {
    test::FakeProgram gh("gh", script);
    EXPECT_EQ(call("account_import_gh").error(), text) << script;
  }
  // None of the attempts may have asked GitHub or touched the settings, since no token was ever
  // accepted.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(settings().accounts.empty());
  EXPECT_TRUE(sink.events().empty());
  set_ui_english(true);
  test::FakeProgram failing("gh", "exit 4\n");
  EXPECT_EQ(call("account_import_gh").error(), "Nobody is signed in to the GitHub command line.");
}

TEST_F(AccountCommandsTest, AGithubCommandLineThatHangsIsEnded) {
  start(AppConfig{});
  // The limit is shared by the whole process, so the old value is kept and put back after the
  // call. The expected message still speaks of 30 seconds.
  const auto saved = set_gh_time_limit(1s);
  // The shell writes its own process id and then becomes sleep through exec, which keeps that id.
  // The file therefore names the very process that hangs.
  test::FakeProgram gh("gh", "echo $$ > \"$FAKE_DIR/pid\"\nexec sleep 30\n");
  EXPECT_EQ(call("account_import_gh").error(),
            "Die GitHub-Kommandozeile (gh) hat nicht innerhalb von 30 Sekunden geantwortet.");
  set_gh_time_limit(saved);
  std::string pid = test::read_file(gh.folder() / "pid");
  // Cuts the line break echo added: for "1234\n" the last other character is at 3, so erasing
  // starts at 4.
  pid.erase(pid.find_last_not_of('\n') + 1);
  // The hanging program must be gone once the command has answered, not merely abandoned.
  EXPECT_FALSE(test::process_running(pid));
  EXPECT_TRUE(settings().accounts.empty());
}

}  // namespace
}  // namespace kestrin
