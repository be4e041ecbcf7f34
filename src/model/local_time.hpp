#pragma once
// Local date-times as the system stores and shows them: an instant together with the UTC offset that was in
// force at it, so a time can be written with its offset later even after the zone rules changed. The zone is
// the process's own (TZ); g++ 12 has no chrono time zones, so localtime_r and mktime do the zone work.
#include <chrono>
#include <cstdint>
#include <optional>

namespace kestrin {

struct LocalDateTime {
  std::chrono::system_clock::time_point instant;
  std::int32_t utc_offset_seconds = 0;

  bool operator==(const LocalDateTime&) const = default;
};

// A wall-clock reading without zone: month 1–12, day 1–31, hour 0–23.
struct CivilTime {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;

  bool operator==(const CivilTime&) const = default;
};

// The instant with the offset the process's zone has at it.
LocalDateTime to_local_date_time(std::chrono::system_clock::time_point instant);

// The wall clock the value shows: its instant shifted by its own offset (not by today's zone rules).
CivilTime wall_clock(const LocalDateTime& time);

// The instant a wall-clock reading names in the process's zone. When the reading occurs twice (the hour
// repeated when summer time ends) the earlier instant is taken; when it never occurs (the hour skipped when
// summer time starts) or is no valid date and time at all, there is none.
std::optional<LocalDateTime> resolve_local_time(const CivilTime& wall);

}  // namespace kestrin
