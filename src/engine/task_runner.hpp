#pragma once
// Detached work: command tasks, list jobs, background analyses. Each task gets a thread of its own because
// tasks block on the network and git and wait on one another (a run waits on its jobs, a job on a dialog);
// a fixed pool of workers could fill up with waiters and starve the tasks they wait for.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrin {

class TaskRunner {
 public:
  // Receives what a task threw, on that task's thread. Without a hook the exception is dropped: a failing
  // task must never end the process.
  using ErrorHook = std::function<void(std::exception_ptr)>;

  explicit TaskRunner(ErrorHook on_error = {});
  // Does not wait: a task may block for as long as a dialog stays open. Running tasks keep the counter
  // alive on their own; whatever else they use must outlive them (wait_idle before tearing it down).
  ~TaskRunner() = default;
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Starts `task` on a new thread. Throws std::system_error when no thread can be made; the task has then
  // not run and is not counted.
  void spawn(std::function<void()> task);

  std::size_t live() const;
  // True once no task is running, false when `timeout` passes first.
  bool wait_idle(std::chrono::milliseconds timeout) const;

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable idle;
    std::size_t live = 0;
    ErrorHook on_error;
  };
  std::shared_ptr<Shared> shared_;
};

// Starts `worker` on up to `count` threads of their own, for work that the workers share out among
// themselves (each takes the next item as it becomes free). Fewer threads than asked only make the work
// slower; when not even one can be made, `worker` runs on the calling thread before this returns, so the
// work is done either way and a missing thread never ends the process. The threads join when the result
// goes.
std::vector<std::jthread> start_workers(std::size_t count, const std::function<void()>& worker);

// Runs job(0) … job(count - 1) in that order of starting, at most `slots` at once, and returns when all have
// ended. Each slot is a thread of its own, because the jobs block on the network and the disk; a job that
// throws ends only itself. When not even one thread can be made, the calling thread does all the jobs.
void run_in_slots(std::size_t count, std::size_t slots, const std::function<void(std::size_t)>& job);

}  // namespace kestrin
