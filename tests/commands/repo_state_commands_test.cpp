/*
 * Marks repositories as seen and sets their flags through commands, then measures the side
 * effects: files written, events to the page and tooltip updates. The fixture starts the engine
 * with four repositories in different seen states. File writes and tooltips are running totals, so
 * a test notes them first and compares the difference afterwards, while the event sink starts out
 * empty.
 */
#include "commands/repo_state_commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_test_support.hpp"

namespace kestrin {
namespace {

using nlohmann::json;

class RepoStateCommandsTest : public test::CommandFixture {
 protected:
  // "seen" has its remote head marked as seen, "fresh" has a head but no mark, "never" has no
  // head, and "changed" has a mark that differs from its head. Only fresh and changed have
  // something to mark. The list order matters, since tests compare event order and read stored
  // entries by index.
  RepoStateCommandsTest() {
    AppConfig config;
    RepoEntry seen = test::make_repo("octo", "seen");
    seen.remote.sha = "1111111111111111111111111111111111111111";
    seen.seen_sha = seen.remote.sha;
    RepoEntry fresh = test::make_repo("octo", "fresh");
    fresh.remote.sha = "2222222222222222222222222222222222222222";
    fresh.watch_only = true;
    RepoEntry never = test::make_repo("octo", "never");
    RepoEntry changed = test::make_repo("octo", "changed");
    changed.remote.sha = "3333333333333333333333333333333333333333";
    changed.seen_sha = "0000000000000000000000000000000000000000";
    config.repos = {seen, fresh, never, changed};
    start(std::move(config));
    // Drops whatever starting the engine sent, so the tests can count events from zero.
    sink.clear();
  }

  // The id must be listed, because the lookup result is used unchecked.
  RepoEntry repo(const std::string& id) const { return *state->find_repo(id); }
  std::uint64_t saves() const { return state->state_file().files_written(); }
  std::vector<std::string> updated_ids() const {
    std::vector<std::string> ids;
    for (const auto& e : sink.named("repo-updated")) ids.push_back(e.json().at("id").get<std::string>());
    return ids;
  }
  std::size_t tooltips() const { return desktop.calls_named("set_tray_tooltip").size(); }
};

TEST_F(RepoStateCommandsTest, MarkSeenForAllSavesOnceAndTellsThePageInListOrder) {
  const std::size_t tooltips_before = tooltips();
  const auto saves_before = saves();
  EXPECT_EQ(answer("mark_seen"), json());
  EXPECT_EQ(saves(), saves_before + 1);
  EXPECT_EQ(updated_ids(), (std::vector<std::string>{"octo/fresh#main", "octo/changed#main"}));
  // Two repositories changed, yet the tooltip is set once for the whole command, just as the file
  // is written once.
  EXPECT_EQ(tooltips(), tooltips_before + 1);

  // An id of null is every repository too; everything is seen by now, so nothing is saved or sent.
  EXPECT_EQ(answer("mark_seen", {{"id", nullptr}}), json());
  EXPECT_EQ(saves(), saves_before + 1);
  EXPECT_EQ(sink.count("repo-updated"), 2u);
  EXPECT_EQ(tooltips(), tooltips_before + 1);

  EXPECT_EQ(repo("octo/fresh#main").seen_sha, repo("octo/fresh#main").remote.sha);
  EXPECT_EQ(repo("octo/changed#main").seen_sha, repo("octo/changed#main").remote.sha);
  EXPECT_EQ(repo("octo/changed#main").seen_at, clock.now());
  // The skipped entries stay as they were: no head means no mark, and a head already seen gets no
  // new time.
  EXPECT_FALSE(repo("octo/never#main").seen_sha);
  EXPECT_FALSE(repo("octo/seen#main").seen_at);
}

TEST_F(RepoStateCommandsTest, MarkSeenForOneRepositoryTouchesOnlyIt) {
  const std::size_t tooltips_before = tooltips();
  const auto saves_before = saves();
  EXPECT_EQ(answer("mark_seen", {{"id", "octo/changed#main"}}), json());
  EXPECT_EQ(saves(), saves_before + 1);
  EXPECT_EQ(updated_ids(), std::vector<std::string>{"octo/changed#main"});
  EXPECT_EQ(tooltips(), tooltips_before + 1);
  EXPECT_NE(repo("octo/fresh#main").seen_sha, repo("octo/fresh#main").remote.sha);

  // Without a remote head, with the head already seen, or for an unknown id: nothing is saved or sent.
  for (const char* id : {"octo/never#main", "octo/seen#main", "octo/gone"}) {
    EXPECT_EQ(answer("mark_seen", {{"id", id}}), json()) << id;
    EXPECT_EQ(saves(), saves_before + 1) << id;
  }
  EXPECT_EQ(sink.count("repo-updated"), 1u);
  EXPECT_EQ(tooltips(), tooltips_before + 1);
}

TEST_F(RepoStateCommandsTest, FlagsAreSetSavedAndSent) {
  const auto saves_before = saves();
  EXPECT_EQ(answer("set_paused", {{"id", "octo/seen#main"}, {"paused", true}}), json());
  EXPECT_EQ(answer("set_watch_only", {{"id", "octo/fresh#main"}, {"on", false}}), json());
  EXPECT_TRUE(repo("octo/seen#main").paused);
  EXPECT_FALSE(repo("octo/fresh#main").watch_only);
  // Each flag command saves for itself, so two commands make two writes.
  EXPECT_EQ(saves(), saves_before + 2);
  EXPECT_EQ(updated_ids(), (std::vector<std::string>{"octo/seen#main", "octo/fresh#main"}));
  // Reading the file back shows that the flags reached the disk and not just memory. Index 0 is
  // "seen" and 1 is "fresh".
  const auto stored = load_config(state->state_file().path(), clock).config;
  EXPECT_TRUE(stored.repos.at(0).paused);
  EXPECT_FALSE(stored.repos.at(1).watch_only);
}

TEST_F(RepoStateCommandsTest, SetPausedOnAnUnknownIdSavesAndReportsTheRowRemoved) {
  const auto before = state->config.copy().repos;
  const auto saves_before = saves();
  EXPECT_EQ(answer("set_paused", {{"id", "octo/gone"}, {"paused", true}}), json());
  EXPECT_EQ(state->config.copy().repos, before);
  // The write happens even though no entry changed, unlike mark_seen, which leaves the file alone
  // for an unknown id.
  EXPECT_EQ(saves(), saves_before + 1);
  ASSERT_EQ(sink.count("repo-removed"), 1u);
  EXPECT_EQ(sink.named("repo-removed")[0].json(), "octo/gone");
  EXPECT_EQ(sink.count("repo-updated"), 0u);
}

TEST_F(RepoStateCommandsTest, AMistypedFlagChangesNothing) {
  const auto saves_before = saves();
  // The text "yes" is not converted to a boolean. The arguments are refused before the command
  // changes, saves or sends anything.
  CommandResult r = call("set_paused", {{"id", "octo/seen#main"}, {"paused", "yes"}});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("invalid args `paused` for command `set_paused`: ")) << r.error();
  EXPECT_FALSE(repo("octo/seen#main").paused);
  EXPECT_EQ(saves(), saves_before);
  EXPECT_TRUE(sink.events().empty());
}

}  // namespace
}  // namespace kestrin
