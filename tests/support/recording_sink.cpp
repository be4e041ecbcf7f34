/*
 * Stores emitted events in order under a mutex and wakes waiting threads after each one, so a test
 * can block until the events it expects have arrived. A separate polling helper serves conditions
 * that no event announces.
 */
#include "support/recording_sink.hpp"

#include <thread>

namespace kestrin::test {

void RecordingSink::emit(const std::string& event, std::string payload_json) {
  {
    std::lock_guard lock(mu_);
    events_.push_back({event, std::move(payload_json)});
  }
  cv_.notify_all();
}

std::vector<RecordedEvent> RecordingSink::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<RecordedEvent> RecordingSink::named(const std::string& name) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedEvent> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

void RecordingSink::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

// The predicate runs with mu_ held, so it must use the list it is given; calling events() or
// count() from it would lock the mutex twice.
bool RecordingSink::wait_until(const std::function<bool(const std::vector<RecordedEvent>&)>& pred,
                               std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
}

bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check catches a condition met during the final sleep, and gives a zero timeout one
  // try.
  return pred();
}

}  // namespace kestrin::test
