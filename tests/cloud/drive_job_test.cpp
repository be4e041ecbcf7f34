// The bulk job behind the bulk additions of targets, with its mirror jobs recorded.
#include "cloud/drive_job.hpp"

#include <gtest/gtest.h>

#include "support/engine_fixture.hpp"

namespace kestrin {
namespace {

class BulkTargetsJobTest : public test::EngineFixture {
 protected:
  void SetUp() override {
    RepoEntry paused = test::make_repo("octo", "paused", std::nullopt);
    paused.paused = true;
    RepoEntry remote_only = test::make_repo("octo", "remote", std::nullopt);
    remote_only.no_local = true;
    AppConfig config;
    RepoEntry with_drive = test::make_repo("octo", "b", std::nullopt);
    // octo/a gets just the paused target and octo/b a paused and an active one, so the expected
    // drive job for octo/b alone shows that one active target is enough.
    DriveTarget paused_target, active_target;
    paused_target.paused = true;
    with_drive.drive = {paused_target, active_target};
    RepoEntry paused_drive = test::make_repo("octo", "a", std::nullopt);
    paused_drive.drive = {paused_target};
    config.repos = {paused_drive, paused, remote_only, with_drive};
    start(std::move(config));
    // Drops whatever start sent, so the snapshot counts below belong to the job.
    sink.clear();
  }

  // Records each job; `on_job` runs inside it.
  BulkTargetSteps recording(std::function<void()> on_job = {}) {
    // The steps note their id, and the mirror and drive steps then report failure, so a run that
    // reaches the last id also shows that a failed job does not stop the rest. The on_job hook
    // runs in the mirror and refresh steps, not in the drive step.
    return {.mirror = [this, on_job](EngineState&, const std::string& id, const MirrorJobOptions& options,
                                     CancelToken cancel) -> Status<std::string> {
              EXPECT_EQ(options, MirrorJobOptions{}) << id;
              EXPECT_FALSE(cancel.cancelled()) << id;
              jobs.push_back(id);
              if (on_job) on_job();
              return fail(std::string("recorded"));
            },
            .drive = [this](EngineState&, const std::string& id,
                            const CancelToken& cancel) -> Status<JobFailure> {
              EXPECT_FALSE(cancel.cancelled()) << id;
              jobs.push_back("drive " + id);
              return fail(JobFailure("recorded"));
            },
            .refresh_and_backup =
                [this, on_job](EngineState&, const std::string& id, const CancelToken& cancel) {
                  EXPECT_FALSE(cancel.cancelled()) << id;
                  jobs.push_back("refresh and drive " + id);
                  if (on_job) on_job();
                  return false;
                }};
  }

  // octo/gone has no entry in the config, so the job must skip an id it cannot find.
  const std::vector<std::string> ids = {"octo/a", "octo/gone", "octo/paused", "octo/remote", "octo/b"};
  std::vector<std::string> jobs;
};

TEST_F(BulkTargetsJobTest, ACancelledRunBeforeItEmptiesNothing) {
  (void)test::cancelled_run_token(*state);
  bulk_targets_job(*state, ids, recording());
  EXPECT_EQ(jobs,
            (std::vector<std::string>{"octo/a", "refresh and drive octo/remote", "octo/b", "drive octo/b"}))
      << "missing and paused ones skipped, a Drive job only after an unpaused Drive target's mirror job";
  // One snapshot for the whole run, not one per repository.
  EXPECT_EQ(sink.count("snapshot"), 1u);
}

TEST_F(BulkTargetsJobTest, ARunsCancelDuringItChangesNothingAndQuittingStopsIt) {
  // The user cancels a check run while the job works: the run's cancel is not the user's word on it.
  bulk_targets_job(*state, ids, recording([this] {
    // The size check picks the first job: its id was pushed just before the hook ran.
    if (jobs.size() == 1) (void)test::cancelled_run_token(*state);
  }));
  EXPECT_EQ(jobs,
            (std::vector<std::string>{"octo/a", "refresh and drive octo/remote", "octo/b", "drive octo/b"}));

  jobs.clear();
  sink.clear();
  bulk_targets_job(*state, ids, recording([this] { state->request_quit(); }));
  // The quit comes inside the first job. That job still runs to its end, the ids after it are not
  // started, and one snapshot goes out all the same.
  EXPECT_EQ(jobs, std::vector<std::string>{"octo/a"});
  EXPECT_EQ(sink.count("snapshot"), 1u);
}

}  // namespace
}  // namespace kestrin
