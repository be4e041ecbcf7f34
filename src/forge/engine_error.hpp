#pragma once
// The one failure value of the backup engine and of the forge requests it
// makes on its shared HTTP client. The user text is made only when the error
// is shown, in the language of that moment; a Message carries text already
// chosen when it was made.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "forge/http_client.hpp"

namespace kestrin {

enum class EngineErrorKind : uint8_t {
  Offline,
  NotFound,
  BranchMissing,
  EmptyRepository,
  RateLimited,
  HttpStatus,
  Message,
  FileError,
  Cancelled,
};

class EngineError {
 public:
  using Time = std::chrono::system_clock::time_point;

  static EngineError offline(std::string detail);
  static EngineError not_found();
  static EngineError branch_missing(std::string branch);
  static EngineError empty_repository();
  static EngineError rate_limited(std::optional<Time> reset_at = std::nullopt);
  static EngineError http_status(uint16_t status);
  static EngineError message(std::string text);
  static EngineError file_error(std::string io_text);
  static EngineError cancelled();

  EngineErrorKind kind() const { return kind_; }
  // Offline: the failure and its causes; BranchMissing: the branch;
  // Message: the finished text; FileError: the I/O text; else empty.
  const std::string& detail() const { return text_; }
  const std::optional<Time>& reset_at() const { return reset_at_; }  // RateLimited only
  uint16_t status() const { return status_; }                        // HttpStatus only

  bool operator==(const EngineError&) const = default;

 private:
  EngineError(EngineErrorKind kind) : kind_(kind) {}
  EngineErrorKind kind_;
  std::string text_;
  std::optional<Time> reset_at_;
  uint16_t status_ = 0;
};

// The user text in the current language. Offline never shows its detail and
// RateLimited never its reset time; every text names GitHub, for GitLab too.
std::string engine_error_text(const EngineError& error);

// Offline, with the detail "text: cause: cause…".
EngineError offline_error(const HttpError& error);

EngineError file_error(const std::error_code& error);

}  // namespace kestrin
