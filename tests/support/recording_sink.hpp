#pragma once
// Records every event sent to the page, for assertions.
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "model/events.hpp"
#include "support/patience.hpp"

namespace kestrin::test {

struct RecordedEvent {
  std::string name;
  std::string payload;  // compact JSON text as emitted
  nlohmann::json json() const { return nlohmann::json::parse(payload); }
};

class RecordingSink final : public EventSink {
 public:
  void emit(const std::string& event, std::string payload_json) override;

  std::vector<RecordedEvent> events() const;
  std::vector<RecordedEvent> named(const std::string& name) const;
  size_t count(const std::string& name) const { return named(name).size(); }
  void clear();
  // Waits until `pred` holds for the recorded events, or the time-out passes.
  bool wait_until(const std::function<bool(const std::vector<RecordedEvent>&)>& pred,
                  std::chrono::milliseconds timeout = kPatience) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
};

// Polls `pred` until it holds or `timeout` passes; returns its last value.
bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kPatience);

}  // namespace kestrin::test
