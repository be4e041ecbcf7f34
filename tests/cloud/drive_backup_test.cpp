// The Drive job of one repository over its targets, with the fake Google and
// a bare copy real git made.
#include "cloud/drive_backup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "drive_test_support.hpp"
#include "engine/local_copies.hpp"
#include "engine/repo_job.hpp"
#include "mirror/mirror_job.hpp"

namespace kestrin {
namespace {

namespace fs = std::filesystem;
using test::drive_target;
using test::FakeReply;
using test::FakeRequest;

class DriveBackupTest : public test::DriveFixture {
 protected:
  // Runs the job on the calling thread with the state's quit token, so request_quit from an
  // interceptor cancels it midway.
  Status<JobFailure> job(const std::string& id = "octo/tool", DriveJobOptions options = {}) {
    return drive_backup_repo(*state, id, options, state->quit_token());
  }
  std::string job_error(const std::string& id = "octo/tool", DriveJobOptions options = {}) {
    auto r = job(id, options);
    return r ? "succeeded" : r.error().text;
  }
  // Turns the log round to oldest first, so the lines stand in the order the targets were worked
  // through, and puts the level in front of each message.
  std::vector<std::string> drive_lines() const {
    std::vector<std::string> out;
    const auto entries = state->log().entries();  // newest first
    for (auto e = entries.rbegin(); e != entries.rend(); ++e)
      if (e->message.find("→ Google Drive") != std::string::npos) out.push_back(e->level + " " + e->message);
    return out;
  }
};

TEST_F(DriveBackupTest, RecordsEachTargetAndJoinsTheFailures) {
  const std::string gone = "Das Google-Drive-Konto ist nicht mehr verbunden.";
  // Puts the target on an account the state does not hold, which makes its pass fail with the text
  // above.
  auto other = [](std::string id, std::string account) {
    DriveTarget t = drive_target(std::move(id));
    t.account = std::move(account);
    return t;
  };
  struct Case {
    const char* name;
    std::vector<DriveTarget> targets;
    std::string result;
    std::vector<std::string> statuses;
    std::vector<std::string> lines;
  };
  // A paused target is passed over: it stays pending, gets no history entry and no log line, and
  // the job still succeeds. A failed target does not keep the next one from running, and the
  // failure texts are joined with " · ".
  const std::vector<Case> cases = {
      {"all paused", {drive_target("d1", 5, true)}, "succeeded", {"pending"}, {}},
      {"the second fails",
       {drive_target("d1"), other("d2", "google:gone@example.org")},
       gone,
       {"ok", "error"},
       {"success octo/tool → Google Drive: Bündel", "error octo/tool → Google Drive: " + gone}},
      {"both fail",
       {other("d1", "google:a@example.org"), other("d2", "google:b@example.org")},
       gone + " · " + gone,
       {"error", "error"},
       {"error octo/tool → Google Drive: " + gone, "error octo/tool → Google Drive: " + gone}},
  };
  for (const Case& c : cases) {
    // The old state goes before begin builds the next one on the same folder. The copy under it
    // survives from case to case, so it is seeded once.
    state.reset();
    begin(c.targets);
    if (!fs::exists(dir / "copies")) seed_copy();
    sink.clear();
    EXPECT_EQ(job_error(), c.result) << c.name;
    std::vector<std::string> statuses;
    const std::vector<DriveTarget> targets = state->find_repo("octo/tool")->drive;
    for (const DriveTarget& t : targets) {
      statuses.push_back(t.status);
      EXPECT_EQ(t.history.size(), t.status == "pending" ? 0u : 1u) << c.name;
      EXPECT_EQ(t.status_text.has_value(), t.status == "error") << c.name;
    }
    EXPECT_EQ(statuses, c.statuses) << c.name;
    const auto lines = drive_lines();
    ASSERT_EQ(lines.size(), c.lines.size()) << c.name;
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(c.lines[i])) << lines[i];
    // The job must give back its claim, and it sends one snapshot however many targets it had.
    EXPECT_TRUE(std::holds_alternative<RepoIdle>(state->repo_activity("octo/tool"))) << c.name;
    EXPECT_EQ(sink.count("snapshot"), 1u) << c.name;
  }

  // Unknown and busy repositories: nothing touched.
  EXPECT_EQ(job_error("octo/none"), "Unbekanntes Repository.");
  // The test holds the claim itself. A refused job must leave the entry and the checking state
  // alone, since releasing a claim it does not own would let a second job in.
  ASSERT_TRUE(state->claim_repo("octo/tool"));
  const RepoEntry before = *state->find_repo("octo/tool");
  EXPECT_EQ(job_error(), "Läuft gerade schon.");
  EXPECT_EQ(*state->find_repo("octo/tool"), before);
  EXPECT_TRUE(std::holds_alternative<RepoChecking>(state->repo_activity("octo/tool")));
}

TEST_F(DriveBackupTest, ATargetRemovedDuringItsPassIsDropped) {
  begin({drive_target("d1"), drive_target("d2")});
  // d2 gets an unknown account so that it fails and leaves a visible result, while d1 runs against
  // the fake and is removed by its own first request.
  state->config.with([](AppConfig& c) { c.repos[0].drive[1].account = "google:other@example.org"; });
  seed_copy();
  std::atomic<bool> removed{false};
  google.intercept([&](const FakeRequest&) -> std::optional<FakeReply> {
    if (!removed.exchange(true))
      state->config.with(
          [](AppConfig& c) { std::erase_if(c.repos[0].drive, [](auto& t) { return t.id == "d1"; }); });
    return std::nullopt;
  });
  // d2's text is all that comes back, and d1 is not put back into the config. Storing results by
  // position would go wrong here: once d1 is erased, d2 sits at index 0.
  EXPECT_EQ(job_error(), "Das Google-Drive-Konto ist nicht mehr verbunden.");
  const auto targets = state->find_repo("octo/tool")->drive;
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].status, "error");
}

TEST_F(DriveBackupTest, ACancelMidUploadLeavesNothingBehind) {
  begin();
  seed_copy();
  google.intercept([&](const FakeRequest& r) -> std::optional<FakeReply> {
    // The POST that opens the upload passes, so the quit arrives while the bundle's bytes are
    // being sent. The 503 must not win over the cancel, or the target would record an error.
    if (r.method != "PUT") return std::nullopt;
    state->request_quit();
    return test::FakeGoogle::error_reply(503, "Backend Error");
  });
  const DriveTarget before = target();
  auto r = job();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, JobFailure::Kind::cancelled);
  EXPECT_EQ(r.error().text, "Abgebrochen.");
  EXPECT_TRUE(files_below("Kestrin/").empty());
  // None of these fields may change: a cancelled pass counts neither as a try nor as a failure.
  const DriveTarget after = target();
  EXPECT_EQ(after.status, before.status);
  EXPECT_EQ(after.history, before.history);
  EXPECT_EQ(after.last_refs, before.last_refs);
  EXPECT_EQ(after.last_try, before.last_try);
  EXPECT_TRUE(drive_lines().empty());
  EXPECT_TRUE(fs::is_empty(mirror_temp_folder(*state, false)));
}

TEST_F(DriveBackupTest, TwoForksUploadAtOnce) {
  RepoEntry fork = test::make_repo("bob", "tool", std::nullopt);
  fork.host = "github.com";
  fork.drive = {drive_target("d1")};
  fork.remote.default_branch = "main";
  begin();
  state->config.with([&](AppConfig& c) { c.repos.push_back(fork); });
  const fs::path octo_copy = seed_copy("octo");
  test::git_in(std::nullopt, {"clone", "--quiet", "--mirror", octo_copy.string(),
                              (dir / "copies" / "github.com" / "bob" / "tool.git").string()});
  // Both bundles are staged before either is sent.
  std::mutex mu;
  std::condition_variable cv;
  int sessions = 0;
  google.intercept([&](const FakeRequest& r) -> std::optional<FakeReply> {
    // Holds back the POST that opens an upload until both jobs have got that far. The wait ends
    // after five seconds, so jobs that ran one after the other cannot hang the test.
    if (r.method != "POST" || r.path().find("/upload/") == std::string::npos) return std::nullopt;
    std::unique_lock lock(mu);
    ++sessions;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return sessions >= 2; });
    return std::nullopt;
  });
  Status<JobFailure> a = ok_unit, b = ok_unit;
  std::thread other([&] { b = job("bob/tool"); });
  a = job("octo/tool");
  // b is written on the other thread, so it may be read only after the join.
  other.join();
  EXPECT_TRUE(a) << (a ? "" : a.error().text);
  EXPECT_TRUE(b) << (b ? "" : b.error().text);
  const auto octo = files_below("Kestrin/octo/tool/Git/"), bob = files_below("Kestrin/bob/tool/Git/");
  ASSERT_EQ(octo.size(), 1u);
  ASSERT_EQ(bob.size(), 1u);
  EXPECT_EQ(octo[0].name, bob[0].name) << "forks share names and commits";
  EXPECT_EQ(octo[0].content.size(), bob[0].content.size());
}

TEST_F(DriveBackupTest, TwoStandaloneJobsKeepTheInterimCopyUntilBothEnd) {
  RepoEntry repo = test::make_repo("octo", "tool", std::nullopt);
  repo.host = "github.com";
  repo.no_local = true;
  begin({drive_target("d1")}, repo);
  const fs::path copy = *local_copy_path(*state, *state->find_repo("octo/tool"));
  fs::create_directories(copy);
  // A folder with a HEAD file is enough here: the job is refused before it would read the copy.
  std::ofstream(copy / "HEAD") << "ref: refs/heads/main\n";
  {
    // The first job still bundles the copy; a second one is refused at its claim.
    BusyMark first(*state, "octo/tool");
    std::optional<RepoClaim> held = RepoClaim::take(*state, "octo/tool");
    ASSERT_TRUE(held);
    EXPECT_EQ(job_error("octo/tool", {.standalone = true}), "Läuft gerade schon.");
    EXPECT_TRUE(fs::exists(copy)) << "the refused job took away only its own mark";
    held->release();
    // The claim is gone now but first still marks the repository busy, so finishing must leave the
    // copy in place.
    finish_repository_job(*state, "octo/tool");
    EXPECT_TRUE(fs::exists(copy));
  }
  // The mark ended with the block above, so nothing holds the repository any more and the interim
  // copy of a no_local repository may go.
  finish_repository_job(*state, "octo/tool");
  EXPECT_FALSE(fs::exists(copy)) << "gone once both are done";
}

}  // namespace
}  // namespace kestrin
