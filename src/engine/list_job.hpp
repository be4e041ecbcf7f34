#pragma once
// The detached list job that checks and downloads a list of repositories right after they were added,
// imported or adopted: repository jobs in update mode on a task of the engine's own. Callers hand over the
// ids and return at once; they never wait for the job.
#include <functional>
#include <string>
#include <vector>

namespace kestrin {

class EngineState;

// What started the list job, for the job's own bookkeeping.
enum class ListJobTrigger { add, import, adopt };

// Starts the job detached and returns at once. Only quitting stops it; a cancel of a run does not. A list job
// touches no run state and sends no run events.
void start_list_job(EngineState& state, std::vector<std::string> ids, ListJobTrigger trigger);

using ListJobStarter = std::function<void(EngineState&, std::vector<std::string>, ListJobTrigger)>;
// Lets tests take the list in place of the job (an empty starter brings the job back) and gives the previous
// starter back.
ListJobStarter set_list_job_starter(ListJobStarter starter);

// retry_failed_repos on a task of its own, for after an account was connected.
void start_retry_failed_repos(EngineState& state);

}  // namespace kestrin
