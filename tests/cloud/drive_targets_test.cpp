/*
 * Checks how Drive targets are added to a repository, changed, marked with an upload and given
 * history lines. Most tests work on an engine with two accounts and two repositories, and look at
 * three effects of a call: the configuration in memory, the state file on disk and the event sent
 * to the page. Adding and updating save and send an event, while recording an upload only changes
 * memory. The history test needs no engine and works on a bare target.
 */
#include "cloud/drive_targets.hpp"

#include <gtest/gtest.h>

#include <tuple>

#include "support/engine_fixture.hpp"

namespace kestrin {
namespace {

using namespace std::chrono_literals;

class DriveTargetsTest : public test::EngineFixture {
 protected:
  void SetUp() override {
    AppConfig config;
    DriveAccount a;
    a.id = "google:kim@example.org";
    a.email = "kim@example.org";
    // Copied from the first account, so the id is all that tells the two apart.
    DriveAccount b = a;
    b.id = "google:lee@example.org";
    config.settings.drive_accounts = {a, b};
    config.repos = {test::make_repo("octo", "one"), test::make_repo("octo", "two")};
    start(std::move(config));
  }

  // Returns a copy, which later changes to the state do not touch. The repository must exist,
  // since the lookup is not checked.
  std::vector<DriveTarget> targets(const std::string& repo) const { return state->find_repo(repo)->drive; }
  // Only looks whether the file exists, so a test that wants to see one particular save removes
  // the file first.
  bool saved() const { return std::filesystem::exists(state->paths().config_file); }
};

TEST_F(DriveTargetsTest, InsertHoldsKeepWithinItsLimitsAndOneTargetPerAccount) {
  struct Case {
    std::string repo, account;
    std::uint32_t keep;
    bool releases;
    std::optional<std::string> failure;  // else the target is added with `stored_keep`
    std::uint32_t stored_keep;
  };
  // The cases build on each other in one engine: the fourth is refused only because the first
  // already put kim's account on octo/one. Keep is held to 1 through 100, so 0 is stored as 1, 250
  // as 100, and 7 stays 7.
  const std::vector<Case> cases = {
      {"octo/one#main", "google:kim@example.org", 0, true, std::nullopt, 1},
      {"octo/two#main", "google:kim@example.org", 250, false, std::nullopt, 100},
      // A second target of the same repository on another account is fine, on the same one it is not.
      {"octo/one#main", "google:lee@example.org", 7, true, std::nullopt, 7},
      {"octo/one#main", "google:kim@example.org", 5, true,
       "Dieses Repository wird schon in diesem Drive gesichert.", 0},
      {"octo/none#main", "google:kim@example.org", 5, true, "Unbekanntes Repository.", 0},
      // The account is checked first: the unknown repository is not even looked at.
      {"octo/none#main", "google:gone@example.org", 5, true, "Unbekanntes Drive-Konto.", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repo + " " + c.account);
    sink.clear();
    // A full copy of the repositories, so a refused insert is shown to have changed nothing in any
    // of them.
    const auto before = state->config.copy().repos;
    auto added = insert_drive_target(*state, c.repo, c.account, c.keep, c.releases);
    if (c.failure) {
      ASSERT_FALSE(added.ok());
      EXPECT_EQ(added.error(), *c.failure);
      EXPECT_EQ(state->config.copy().repos, before);
      EXPECT_EQ(sink.count("repo-updated"), 0u);
      continue;
    }
    ASSERT_TRUE(added.ok()) << added.error();
    const auto list = targets(c.repo);
    // New targets go to the end of the list, so the last one is the one just added.
    const DriveTarget& t = list.back();
    EXPECT_EQ(t.id, added.value());
    EXPECT_EQ(t.account, c.account);
    EXPECT_EQ(t.keep, c.stored_keep);
    EXPECT_EQ(t.releases, c.releases);
    EXPECT_EQ(t.status, "pending");
    EXPECT_TRUE(saved());
    EXPECT_EQ(sink.count("repo-updated"), 1u);
  }
  // The clock stood still: ids of one repository moved on by a millisecond, starting at now.
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
  const auto one = targets("octo/one#main");
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[0].id, "drive-" + std::to_string(now_ms));
  EXPECT_EQ(one[1].id, "drive-" + std::to_string(now_ms + 1));
  // Ids are kept apart only within one repository: the first target of octo/two has the same id as
  // the first of octo/one.
  EXPECT_EQ(targets("octo/two#main")[0].id, "drive-" + std::to_string(now_ms));

  set_ui_english(true);
  auto english = insert_drive_target(*state, "octo/one#main", "google:nobody", 5, true);
  // Set back before the ASSERT, which could otherwise leave the test with English still on for
  // those that follow.
  set_ui_english(false);
  ASSERT_FALSE(english.ok());
  EXPECT_EQ(english.error(), "Unknown Drive account.");
}

TEST_F(DriveTargetsTest, UpdateChangesTheTargetAndSavesAndTellsThePageEvenWhenNothingMatches) {
  const std::string id =
      insert_drive_target(*state, "octo/one#main", "google:kim@example.org", 5, true).value();
  // Takes away the file the insert wrote, so that a file found later must come from an update.
  std::filesystem::remove(state->paths().config_file);
  sink.clear();

  update_drive_target(*state, "octo/one#main", id, 0, false, true);
  DriveTarget t = targets("octo/one#main").at(0);
  EXPECT_EQ(t.keep, 1u);
  EXPECT_FALSE(t.releases);
  EXPECT_TRUE(t.paused);
  // One above the upper limit, so 100 is stored. The call above tried the lower end, where 0
  // became 1.
  update_drive_target(*state, "octo/one#main", id, 101, true, false);
  EXPECT_EQ(targets("octo/one#main").at(0).keep, 100u);

  // The page learns of the unknown target's repository as it is, and that an unknown repository is gone.
  for (auto [repo, target, event] : {std::tuple{"octo/one#main", "drive-0", "repo-updated"},
                                     std::tuple{"octo/gone#main", id.c_str(), "repo-removed"}}) {
    SCOPED_TRACE(repo);
    const auto before = state->config.copy().repos;
    // Removed in each round, so that each call has to prove its own save.
    std::filesystem::remove(state->paths().config_file);
    sink.clear();
    update_drive_target(*state, repo, target, 9, true, true);
    EXPECT_EQ(state->config.copy().repos, before);
    EXPECT_TRUE(saved());
    EXPECT_EQ(sink.count(event), 1u);
  }
}

TEST_F(DriveTargetsTest, RecordingAnUploadNotesItWithoutSaving) {
  const std::string id =
      insert_drive_target(*state, "octo/one#main", "google:kim@example.org", 5, true).value();
  std::filesystem::remove(state->paths().config_file);
  record_drive_upload(*state, "octo/one#main", id, "fp-1", "one_2026.bundle");
  // Neither an unknown target nor a known target id under an unknown repository may touch the real
  // target, which must still hold fp-1 afterwards.
  record_drive_upload(*state, "octo/one#main", "drive-unknown", "fp-2", "x.bundle");
  record_drive_upload(*state, "octo/gone#main", id, "fp-3", "y.bundle");
  const DriveTarget t = targets("octo/one#main").at(0);
  EXPECT_EQ(t.last_refs, "fp-1");
  EXPECT_EQ(t.last_bundle, "one_2026.bundle");
  EXPECT_FALSE(saved());
}

TEST(DriveHistory, TheThirtyFirstLinePushesTheOldestOut) {
  DriveTarget t;
  const Timestamp start{std::chrono::seconds{1'767'225'600}};
  for (int i = 0; i < 31; ++i)
    push_drive_history(t, i % 2 == 0, "line " + std::to_string(i), start + std::chrono::minutes(i));
  ASSERT_EQ(t.history.size(), 30u);
  EXPECT_EQ(t.history.front().text, "line 30");
  EXPECT_EQ(t.history.front().at, start + 30min);
  EXPECT_TRUE(t.history.front().ok);
  EXPECT_EQ(t.history.back().text, "line 1");  // line 0 went
  EXPECT_FALSE(t.history.back().ok);
}

}  // namespace
}  // namespace kestrin
