#pragma once
// The activity log: what the program did, for the user. Every entry goes
// three ways at once: one line appended to "activity.log", one entry at the
// front of the newest 400 in memory, and one event "log" to the page. The
// program never reads the file back.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model/clock.hpp"
#include "model/events.hpp"

namespace kestrin {

struct LogEntry {
  std::chrono::system_clock::time_point time;  // when the entry was written
  int utc_offset_seconds = 0;                  // the local offset at `time`
  std::string level;                           // "info", "warn", "error" or "success"; not checked
  std::string message;
  std::optional<std::string> repo;  // the caller's label of the repository, absent for general entries
};

class ActivityLog {
 public:
  static constexpr std::size_t kMaxEntries = 400;

  ActivityLog(std::filesystem::path file, EventSink& sink, const Clock& clock);

  // Appends the line, records the entry and sends the event; never fails. A
  // line that cannot reach the file is lost silently, the entry and the event
  // still go out. Callable from any thread, but not while holding another lock
  // of the engine's state: the event is sent from inside.
  void write(std::string level, std::string message, std::optional<std::string> repo = std::nullopt);

  // The entries in memory, newest first.
  std::vector<LogEntry> entries() const;
  const std::filesystem::path& file() const { return file_; }

 private:
  const std::filesystem::path file_;
  EventSink& sink_;
  const Clock& clock_;
  mutable std::mutex mu_;  // guards entries_ only
  std::deque<LogEntry> entries_;
};

// Size at which the log is moved aside at start.
inline constexpr std::uintmax_t kLogRotateAboveBytes = 2 * 1024 * 1024;

// At start: a log larger than 2 MiB becomes "activity.old.log" (replacing an
// older one), and the next line starts a new file. Failures are ignored.
void rotate_activity_log(const std::filesystem::path& log_file);

// The file line: local "%Y-%m-%d %H:%M:%S", " [level] ", "repo: " when given,
// the message as it is, "\n".
std::string log_file_line(const LogEntry& entry);

// The payload of the event "log": compact JSON with `time` (RFC 3339 with the
// local offset), `level`, `message` and `repo` (null when absent), in that order.
std::string log_entry_json(const LogEntry& entry);

// Sends "log" with that payload; a failed send is dropped.
void emit_log_entry(EventSink& sink, const LogEntry& entry);

// Local date and time as RFC 3339 with the offset, e.g. 2026-03-01T09:05:09.250+01:00;
// a fraction only when it is not zero, in 3, 6 or 9 digits.
std::string local_rfc3339(std::chrono::system_clock::time_point time, int utc_offset_seconds);

}  // namespace kestrin
