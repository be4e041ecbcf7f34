#pragma once
// Wall time of a piece of work, for the benchmarks that print it as a ratio to a baseline timed the same way.
#include <chrono>
#include <functional>

namespace kestrin::bench {

inline double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace kestrin::bench
