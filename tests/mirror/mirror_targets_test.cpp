/*
 * Checks the bookkeeping of backup targets: how outcomes change a target's record, how ids are
 * looked up, how names become ref labels, and how an account is accepted or refused. The record
 * and name tests call free functions on plain local values, so they need no engine. The account
 * and pause tests start an engine from a config built in the test, because their functions read
 * the accounts or repositories from its state, and pausing also writes the config file and sends
 * page events. Expected messages are compared word for word, so a change of wording must be made
 * here too.
 */
#include "mirror/mirror_targets.hpp"

#include <gtest/gtest.h>

#include "support/engine_fixture.hpp"
#include "support/git_backend.hpp"

namespace kestrin {
namespace {
namespace fs = std::filesystem;

// Times are offsets from one fixed second, so at(2) is later than at(1) and equal on each run,
// without reading the clock.
Timestamp at(int second) { return Timestamp{std::chrono::seconds{1'767'225'600 + second}}; }

// Targets built here differ in nothing but the id, which lets a test compare whole records and
// notice a change to any other compared field.
MirrorTarget target(std::string id) {
  MirrorTarget t;
  t.id = std::move(id);
  t.account = "github.com:me";
  t.namespace_ = "me";
  t.name = "tool";
  return t;
}

TEST(TargetRecords, HistoryKeepsTheNewestThirty) {
  MirrorTarget t = target("t1");
  // One entry more than the limit. Even numbers are successes, so entry 31 is a failure; it comes
  // first because the newest leads, and entry 1 is the one dropped, leaving entry 2 last.
  for (int i = 1; i <= 31; ++i) push_target_history(t, i % 2 == 0, "entry " + std::to_string(i), at(i));
  ASSERT_EQ(t.history.size(), 30u);
  EXPECT_EQ(t.history.front(), (HistEntry{at(31), false, "entry 31"}));
  EXPECT_EQ(t.history.back().text, "entry 2");
}

TEST(TargetRecords, AnErrorAfterAnAttentionKeepsWhatNeedsADecision) {
  MirrorTarget t = target("t1");
  // An attention sets last_try's record but is no success: last_ok stays empty, and the history
  // holds it as a failed entry.
  record_target_attention(t, "diverged", {"refs/heads/main"}, "Die Sicherung wurde direkt geändert.", at(1));
  EXPECT_EQ(t.status, "attention");
  EXPECT_EQ(t.attention, "diverged");
  EXPECT_EQ(t.last_ok, std::nullopt);

  // The error replaces status and text but leaves the attention and its refs, so the open decision
  // is not lost to a passing network failure. Only the success further down clears them.
  record_target_error(t, "Netzwerkfehler", at(2));
  EXPECT_EQ(t.status, "error");
  EXPECT_EQ(t.status_text, "Netzwerkfehler");
  EXPECT_EQ(t.attention, "diverged");
  EXPECT_EQ(t.attention_refs, std::vector<std::string>{"refs/heads/main"});
  EXPECT_EQ(t.last_try, at(2));

  record_target_success(t, "3 Refs geschrieben", at(3));
  EXPECT_EQ(t.status, "ok");
  // The success text goes to the history alone; the status text is emptied.
  EXPECT_EQ(t.status_text, std::nullopt);
  EXPECT_EQ(t.attention, std::nullopt);
  EXPECT_TRUE(t.attention_refs.empty());
  EXPECT_EQ(t.last_ok, at(3));
  EXPECT_EQ(t.last_try, at(3));
  const std::vector<HistEntry> history = {{at(3), true, "3 Refs geschrieben"},
                                          {at(2), false, "Netzwerkfehler"},
                                          {at(1), false, "Die Sicherung wurde direkt geändert."}};
  EXPECT_EQ(t.history, history);
}

TEST(TargetRecords, LookupsRemovalAndEffectiveParts) {
  // The id t1 is there twice on purpose: the lookup returns the first match, while removal drops
  // both, so four entries become two and the rest keep their order. Ids are compared with case,
  // hence no hit for T1.
  std::vector<MirrorTarget> targets = {target("t1"), target("t2"), target("t1"), target("t3")};
  EXPECT_EQ(find_target_entry(targets, "t1"), &targets[0]);
  EXPECT_EQ(find_target_entry(targets, "T1"), nullptr);
  remove_target_entry(targets, "t1");
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].id, "t2");
  EXPECT_EQ(targets[1].id, "t3");

  std::vector<RepoEntry> repos = {test::make_repo("a", "b"), test::make_repo("c", "d")};
  EXPECT_EQ(find_repo_entry(repos, repos[1].id), &repos[1]);
  EXPECT_EQ(find_repo_entry(repos, "nope"), nullptr);

  Settings settings;
  settings.mirror_parts.wiki = false;
  EXPECT_FALSE(effective_parts(repos[0], settings).wiki) << "no own choice follows the setting";
  // The own choice differs from the setting in wiki, and it wins as a complete set of parts.
  repos[0].parts = Parts{.wiki = true, .lfs = false, .releases = true, .meta = true};
  EXPECT_EQ(effective_parts(repos[0], settings), *repos[0].parts) << "taken whole, no merge";
}

// Only github.com itself, in any case, is not GitLab. Any other host counts as GitLab, even one
// with github in its name.
TEST(NameHelpers, GitlabHost) {
  EXPECT_FALSE(is_gitlab_host("github.com"));
  EXPECT_FALSE(is_gitlab_host("GITHUB.COM"));
  EXPECT_TRUE(is_gitlab_host("github.example.com"));
  EXPECT_TRUE(is_gitlab_host("gitlab.com"));
}

// Characters git forbids, and the slash, each become one underscore, while umlauts and parentheses
// stay. A dot is replaced only when the output before it ends in a dot: in "a...b" the second
// becomes an underscore, so the third may stay. Of a ".lock" ending only the last dot changes, so
// "x.lock.lock" gives "x.lock_lock".
TEST(NameHelpers, RescueLabelsAreRefComponentsGitAccepts) {
  struct Case {
    ForgeKind forge;
    const char* name;
    const char* label;
  } cases[] = {
      {ForgeKind::github, "tool", "sicherung-github-tool"},
      {ForgeKind::gitlab, "a/b c:d", "sicherung-gitlab-a_b_c_d"},
      {ForgeKind::github, "a b", "sicherung-github-a_b"},
      {ForgeKind::github, "a..b", "sicherung-github-a._b"},
      {ForgeKind::github, "a...b", "sicherung-github-a._.b"},
      {ForgeKind::github, "x.lock", "sicherung-github-x_lock"},
      {ForgeKind::github, "x.lock.lock", "sicherung-github-x.lock_lock"},
      {ForgeKind::github, "Über (alt)", "sicherung-github-Über_(alt)"},
      {ForgeKind::github, "a@{b}~^?*[", "sicherung-github-a__b______"},
      {ForgeKind::github, "", "sicherung-github-"},
  };
  for (const auto& c : cases) {
    const std::string label = rescue_label(c.forge, c.name);
    EXPECT_EQ(label, c.label) << c.name;
    // Git judges the label inside a full ref name as well, so the table is not the only measure.
    // The command needs no repository, hence no directory.
    test::git_in(std::nullopt, {"check-ref-format", "refs/kestrin-gerettet/" + label + "/refs/heads/main"});
  }
}

class TargetAccountTest : public test::EngineFixture {
 protected:
  EngineState& with_accounts(std::vector<Account> accounts) {
    AppConfig config;
    config.settings.accounts = std::move(accounts);
    return start(std::move(config));
  }
  static Account account(std::string id, ForgeKind forge, std::string host, Secret token) {
    return test::make_account(std::move(id), forge, std::move(host), std::move(token));
  }
};

TEST_F(TargetAccountTest, TheAccountWithAClientOrWhyNot) {
  // One usable account and four that fail: no token, a token of blanks, a token whose state is
  // unknown, and an id naming another host than the stored one. The last is refused although it
  // has a token.
  EngineState& s = with_accounts({
      account("gitlab.example.org:me", ForgeKind::gitlab, "gitlab.example.org", Secret::of("glpat-1")),
      account("github.com:gone", ForgeKind::github, "github.com", Secret::absent()),
      account("github.com:blank", ForgeKind::github, "github.com", Secret::of("  ")),
      account("github.com:locked", ForgeKind::github, "github.com", Secret::unknown()),
      account("gitlab.com:moved", ForgeKind::gitlab, "gitlab.example.org", Secret::of("glpat-2")),
  });
  auto found = check_target_account(s, "gitlab.example.org:me");
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(found->account.id, "gitlab.example.org:me");
  EXPECT_EQ(found->client.forge, ForgeKind::gitlab);
  EXPECT_EQ(found->client.host, "gitlab.example.org");
  EXPECT_EQ(found->client.token, "glpat-1");

  // Blank and absent tokens share one message, while an unreadable keyring has its own. The id
  // with capital letters counts as not connected, because account ids must match exactly.
  struct Case {
    const char* id;
    const char* german;
    const char* english;
  } cases[] = {
      {"github.com:nobody", "Das Konto der Sicherung ist nicht mehr verbunden.",
       "The backup's account is no longer connected."},
      {"GitLab.example.org:me", "Das Konto der Sicherung ist nicht mehr verbunden.",
       "The backup's account is no longer connected."},
      {"github.com:gone", "Für dieses Konto fehlt der Zugangsschlüssel. Bitte unter Konten neu verbinden.",
       "This account has no access token. Please reconnect it under Accounts."},
      {"github.com:blank", "Für dieses Konto fehlt der Zugangsschlüssel. Bitte unter Konten neu verbinden.",
       "This account has no access token. Please reconnect it under Accounts."},
      {"github.com:locked",
       "Der Schlüsselbund des Systems ist nicht erreichbar – der Zugangsschlüssel lässt sich nicht lesen.",
       "The system keyring can’t be reached – the access token can’t be read."},
      {"gitlab.com:moved", "Der gespeicherte Host passt nicht zum Konto – bitte das Konto neu verbinden.",
       "The stored host does not match the account – please reconnect it."},
  };
  for (const auto& c : cases) {
    auto refused = check_target_account(s, c.id);
    ASSERT_FALSE(refused.ok()) << c.id;
    EXPECT_EQ(refused.error(), c.german) << c.id;
    // The language is read when the message is made, so the same call is repeated after the
    // switch. It is set back before the next row, which expects German first.
    set_ui_english(true);
    EXPECT_EQ(check_target_account(s, c.id).error(), c.english) << c.id;
    set_ui_english(false);
  }
}

TEST_F(TargetAccountTest, PausingATargetSavesAndTellsThePageEvenWhenNothingMatches) {
  AppConfig config;
  RepoEntry repo = test::make_repo("octo", "tool");
  repo.targets = {target("t1"), target("t2")};
  config.repos = {repo};
  EngineState& s = start(std::move(config));
  const fs::path file = s.paths().config_file;

  apply_target_paused(s, repo.id, "t2", true);
  EXPECT_EQ(s.find_repo(repo.id)->targets[1].paused, true);
  EXPECT_EQ(s.find_repo(repo.id)->targets[0].paused, false);
  EXPECT_NE(test::read_file(file).find("\"paused\": true"), std::string::npos);
  EXPECT_EQ(sink.count("repo-updated"), 1u);

  // With the file deleted, its return can only come from a new save.
  fs::remove(file);
  apply_target_paused(s, repo.id, "t9", true);
  EXPECT_TRUE(fs::exists(file)) << "saved although no target matched";
  // The sink counts over the whole test, so two means one more event for the call that matched
  // nothing.
  EXPECT_EQ(sink.count("repo-updated"), 2u);
  // Comparing the complete list shows that t9 was not added and that t2 is still paused from the
  // first call.
  EXPECT_EQ(s.find_repo(repo.id)->targets, (std::vector<MirrorTarget>{target("t1"), [] {
                                                                        MirrorTarget t = target("t2");
                                                                        t.paused = true;
                                                                        return t;
                                                                      }()}));

  // An unknown repository leads to a removal event instead of an update.
  apply_target_paused(s, "unknown", "t1", true);
  EXPECT_EQ(sink.count("repo-removed"), 1u) << "the page learns the repository is gone";
}

}  // namespace
}  // namespace kestrin
