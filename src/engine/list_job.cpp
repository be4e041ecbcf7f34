#include "engine/list_job.hpp"

#include <mutex>
#include <utility>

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
    s = starter();
  }
  if (s) s(state, std::move(ids), trigger);
}

ListJobStarter set_list_job_starter(ListJobStarter next) {
  std::lock_guard lock(starter_mu);
  return std::exchange(starter(), std::move(next));
}

}  // namespace kestrin
