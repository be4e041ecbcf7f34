/*
 * Starts background tasks for a list of repositories and for the retry of failed ones. A list goes
 * to the replacement starter when one is set, else to a task that only the quit token cancels.
 */
#include "engine/list_job.hpp"

#include <mutex>
#include <utility>

#include "engine/repo_jobs.hpp"

namespace kestrin {

namespace {

std::mutex starter_mu;
ListJobStarter& starter() {
  static ListJobStarter s;
  return s;
}

}  // namespace

void start_list_job(EngineState& state, std::vector<std::string> ids, ListJobTrigger trigger) {
  ListJobStarter s;
  {
    std::lock_guard lock(starter_mu);
    // Copied under the lock but called after it, so a starter may itself call set_list_job_starter
    // without deadlocking.
    s = starter();
  }
  if (s) {
    s(state, std::move(ids), trigger);
    return;
  }
  const CancelToken cancel = state.quit_token();
  state.tasks().spawn(
      [&state, ids = std::move(ids), cancel] { run_repo_jobs(state, ids, UpdateMode::Update, cancel); });
}

ListJobStarter set_list_job_starter(ListJobStarter next) {
  std::lock_guard lock(starter_mu);
  return std::exchange(starter(), std::move(next));
}

void start_retry_failed_repos(EngineState& state) {
  state.tasks().spawn([&state] { retry_failed_repos(state); });
}

}  // namespace kestrin
