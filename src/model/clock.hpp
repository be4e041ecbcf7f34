#pragma once
// Time goes through a clock and a sleeper so that tests can replace both.
#include <chrono>
#include <memory>

namespace kestrin {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time (UTC); used for every stored or shown time.
  virtual std::chrono::system_clock::time_point now() const = 0;
  // Monotonic time; used for intervals such as progress throttling.
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
};

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::now();
  }
};

class ThreadSleeper final : public Sleeper {
 public:
  void sleep_for(std::chrono::milliseconds duration) override;
};

// One ThreadSleeper for the whole process; it holds no state, so every thread may share it.
Sleeper& thread_sleeper();

}  // namespace kestrin
