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
    config.repos = {test::make_repo("octo", "a", std::nullopt), paused, remote_only,
                    test::make_repo("octo", "b", std::nullopt)};
    start(std::move(config));
    sink.clear();
  }

  // Records each job; `on_job` runs inside it.
  BulkTargetSteps recording(std::function<void()> on_job = {}) {
    return {.mirror = [this, on_job](EngineState&, const std::string& id, const MirrorJobOptions& options,
                                     CancelToken cancel) -> Status<std::string> {
      EXPECT_EQ(options, MirrorJobOptions{}) << id;
      EXPECT_FALSE(cancel.cancelled()) << id;
      jobs.push_back(id);
      if (on_job) on_job();
      return fail(std::string("recorded"));
    }};
  }

  const std::vector<std::string> ids = {"octo/a", "octo/gone", "octo/paused", "octo/remote", "octo/b"};
  std::vector<std::string> jobs;
};

TEST_F(BulkTargetsJobTest, ACancelledRunBeforeItEmptiesNothing) {
  state->request_cancel();
  bulk_targets_job(*state, ids, recording());
  EXPECT_EQ(jobs, (std::vector<std::string>{"octo/a", "octo/remote", "octo/b"}))
      << "missing and paused ones skipped, one in \"Nothing on this PC\" mode mirrored too";
  EXPECT_EQ(sink.count("snapshot"), 1u);
}

TEST_F(BulkTargetsJobTest, ACancelDuringItStopsBeforeTheNextRepository) {
  bulk_targets_job(*state, ids, recording([this] { state->request_cancel(); }));
  EXPECT_EQ(jobs, std::vector<std::string>{"octo/a"});
  EXPECT_EQ(sink.count("snapshot"), 1u);
}

}  // namespace
}  // namespace kestrin
