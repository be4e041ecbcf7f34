#pragma once
// A bounded fan-out for blocking work: release checks of a run, the
// repository jobs of a run, git checks of one mirror job.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace kestrin {

// Runs `work(i)` for i in [0, count) on up to `width` threads, each taking the next index as it becomes
// free, so the items start in order and a finished one makes room for the next. Returns when all are done.
// Without a thread of its own the work runs on the calling thread.
template <class Work>
void run_limited(std::size_t count, std::size_t width, Work&& work) {
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i = next++; i < count; i = next++) work(i);
  };
  std::vector<std::jthread> threads;
  const std::size_t n = std::min(count, width);
  threads.reserve(n);
  for (std::size_t t = 0; t < n; ++t) {
    try {
      threads.emplace_back(worker);
    } catch (const std::system_error&) {
      break;  // the threads already running take the rest
    }
  }
  if (threads.empty()) worker();
}

}  // namespace kestrin
