/*
 * Provides the real sleeper, one static object built on first use, which blocks the calling
 * thread.
 */
#include "model/clock.hpp"

#include <thread>

namespace kestrin {
void ThreadSleeper::sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

Sleeper& thread_sleeper() {
  static ThreadSleeper sleeper;
  return sleeper;
}
}  // namespace kestrin
