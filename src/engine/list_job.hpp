#pragma once
// List jobs: repository jobs in update mode over the repositories just added,
// imported or adopted, on a task of their own that nobody waits for.
#include <string>
#include <vector>

#include "engine/engine_state.hpp"

namespace kestrin {

// Starts the list job and returns at once. Only a cancel asked after this
// call stops it. A list job touches no run state and sends no run events.
void start_list_job(EngineState& state, std::vector<std::string> ids);

// retry_failed_repos on a task of its own, for after an account was connected.
void start_retry_failed_repos(EngineState& state);

}  // namespace kestrin
