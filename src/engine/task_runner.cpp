#include "engine/task_runner.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace kestrin {

TaskRunner::TaskRunner(ErrorHook on_error) : shared_(std::make_shared<Shared>()) {
  shared_->on_error = std::move(on_error);
}

void TaskRunner::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(shared_->mu);
    ++shared_->live;
  }
  auto finish = [](Shared& s) {
    std::lock_guard lock(s.mu);
    if (--s.live == 0) s.idle.notify_all();
  };
  try {
    std::thread([shared = shared_, task = std::move(task), finish]() mutable {
      try {
        task();
      } catch (...) {
        if (shared->on_error) {
          try {
            shared->on_error(std::current_exception());
          } catch (...) {
            // The hook failing too leaves nothing sensible to do with either exception.
          }
        }
      }
      // The task's captures go before the counter drops, so a waiter that saw idle can tear down
      // whatever they referred to.
      task = nullptr;
      finish(*shared);
    }).detach();
  } catch (...) {
    finish(*shared_);
    throw;
  }
}

std::size_t TaskRunner::live() const {
  std::lock_guard lock(shared_->mu);
  return shared_->live;
}

bool TaskRunner::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mu);
  return shared_->idle.wait_for(lock, timeout, [&] { return shared_->live == 0; });
}

std::vector<std::jthread> start_workers(std::size_t count, const std::function<void()>& worker) {
  std::vector<std::jthread> threads;
  threads.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    try {
      threads.emplace_back(worker);
    } catch (const std::system_error&) {
      break;  // the threads already running take the rest
    }
  }
  if (threads.empty() && count > 0) worker();
  return threads;
}

void run_in_slots(std::size_t count, std::size_t slots, const std::function<void(std::size_t)>& job) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) {
      // One failing job must not end the others, nor the process.
      try {
        job(i);
      } catch (...) {
      }
    }
  };
  const auto workers = start_workers(std::min(slots, count), work);
}

}  // namespace kestrin
