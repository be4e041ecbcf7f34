#pragma once
// Events from the core to the page. The shell delivers each one to every
// window, in the order of emission; tests record them.
#include <string>

namespace kestrin {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // `payload_json` is the compact JSON text of the event's payload.
  virtual void emit(const std::string& event, std::string payload_json) = 0;
};

// Drops every event; for headless use before a window exists.
class NullEventSink final : public EventSink {
 public:
  void emit(const std::string&, std::string) override {}
};

}  // namespace kestrin
