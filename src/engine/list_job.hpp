#pragma once
// The detached list job that checks and downloads a list of repositories right after they were added,
// imported or adopted. Callers hand over the ids and return at once; they never wait for the job.
#include <functional>
#include <string>
#include <vector>

namespace kestrin {

class EngineState;

// What started the list job, for the job's own bookkeeping.
enum class ListJobTrigger { add, import, adopt };

// Starts the job detached and returns at once; its handle is dropped. Until the repository jobs are in
// place this hands the list to the registered starter, which by default does nothing.
void start_list_job(EngineState& state, std::vector<std::string> ids, ListJobTrigger trigger);

using ListJobStarter = std::function<void(EngineState&, std::vector<std::string>, ListJobTrigger)>;
// Replaces the starter (an empty one does nothing) and gives the previous one back.
ListJobStarter set_list_job_starter(ListJobStarter starter);

}  // namespace kestrin
