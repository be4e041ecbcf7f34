/*
 * Holds a wall time and a steady time that move only on request, and a sleeper that records each
 * sleep and passes it to the clock.
 */
#include "support/fake_clock.hpp"

namespace kestrin::test {

FakeClock::FakeClock(std::chrono::system_clock::time_point start) : wall_(start) {}

std::chrono::system_clock::time_point FakeClock::now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

std::chrono::steady_clock::time_point FakeClock::steady_now() const {
  std::lock_guard lock(mu_);
  return steady_;
}

void FakeClock::advance(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  wall_ += d;
  steady_ += d;
}

// Moves only the wall time, even backwards; steady_ stays, so durations measured with it are
// unaffected.
void FakeClock::set(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(mu_);
  wall_ = t;
}

void FakeSleeper::sleep_for(std::chrono::milliseconds d) {
  {
    std::lock_guard lock(mu_);
    sleeps_.push_back(d);
  }
  // The sleeper's own lock is released by now, so the two mutexes are never held together.
  if (clock_) clock_->advance(d);
}

std::vector<std::chrono::milliseconds> FakeSleeper::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

}  // namespace kestrin::test
