#include "engine/list_job.hpp"

#include "engine/repo_jobs.hpp"

namespace kestrin {

void start_list_job(EngineState& state, std::vector<std::string> ids) {
  const CancelToken cancel = state.cancel_token();
  state.tasks().spawn(
      [&state, ids = std::move(ids), cancel] { run_repo_jobs(state, ids, UpdateMode::Update, cancel); });
}

void start_retry_failed_repos(EngineState& state) {
  state.tasks().spawn([&state] { retry_failed_repos(state); });
}

}  // namespace kestrin
