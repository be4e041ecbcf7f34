#pragma once
// Replies of the fake AI vendor, and a gate that holds its replies back until a test lets them go.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace kestrin::test {

// An answer object as the model would write it.
inline nlohmann::json answer_object(std::string title = "Super Mario 64 – Decompilation") {
  return {{"title", std::move(title)},
          {"category", "Decompilation"},
          {"game", "Super Mario 64"},
          {"summary", "Eine Decompilation."},
          {"tags", {"N64", "C"}}};
}

// A Messages reply carrying `text` as its one text block.
inline std::string messages_reply_text(const std::string& text, const std::string& model = "claude-replied") {
  return nlohmann::json{{"model", model},
                        {"stop_reason", "end_turn"},
                        {"content", {{{"type", "text"}, {"text", text}}}},
                        {"usage", {{"input_tokens", 12}, {"output_tokens", 34}}}}
      .dump();
}
inline std::string messages_reply(const nlohmann::json& answer = answer_object()) {
  return messages_reply_text(answer.dump());
}

inline std::string error_body(const std::string& message) {
  return nlohmann::json{{"type", "error"}, {"error", {{"type", "x"}, {"message", message}}}}.dump();
}

// Holds every handler that passes it until open() (or the time-out), counting how many wait at once.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mu_);
    ++inside_;
    max_inside_ = std::max(max_inside_, inside_);
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return open_; });
    --inside_;
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True once `n` wait at the same time.
  bool wait_inside(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return inside_ >= n; });
  }
  int max_inside() {
    std::lock_guard lock(mu_);
    return max_inside_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int inside_ = 0;
  int max_inside_ = 0;
};

}  // namespace kestrin::test
