#include "model/local_time.hpp"

#include <ctime>

namespace kestrin {

namespace {

using std::chrono::system_clock;

CivilTime civil_of(const std::tm& tm) {
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

}  // namespace

LocalDateTime to_local_date_time(system_clock::time_point instant) {
  const std::time_t seconds =
      static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(instant.time_since_epoch()).count());
  std::tm tm{};
  if (::localtime_r(&seconds, &tm) == nullptr) return {instant, 0};
  return {instant, static_cast<std::int32_t>(tm.tm_gmtoff)};
}

CivilTime wall_clock(const LocalDateTime& time) {
  using namespace std::chrono;
  const auto shifted = floor<seconds>(time.instant) + seconds(time.utc_offset_seconds);
  const auto day = floor<days>(shifted);
  const year_month_day date{day};
  const hh_mm_ss clock{shifted - day};
  return {static_cast<int>(date.year()),
          static_cast<int>(static_cast<unsigned>(date.month())),
          static_cast<int>(static_cast<unsigned>(date.day())),
          static_cast<int>(clock.hours().count()),
          static_cast<int>(clock.minutes().count()),
          static_cast<int>(clock.seconds().count())};
}

std::optional<LocalDateTime> resolve_local_time(const CivilTime& wall) {
  using namespace std::chrono;
  const year_month_day date{year{wall.year}, month{static_cast<unsigned>(wall.month)},
                            day{static_cast<unsigned>(wall.day)}};
  if (!date.ok() || wall.hour < 0 || wall.hour > 23 || wall.minute < 0 || wall.minute > 59 ||
      wall.second < 0 || wall.second > 59) {
    return std::nullopt;
  }
  // The reading taken as UTC; the instant it names lies within a day of it. Every offset in force around it
  // gives a candidate, and only candidates that read back as the same wall clock count: none for a skipped
  // reading, two for a repeated one, of which the earlier wins. Only localtime_r is used: mktime re-reads
  // the zone on every call, which made listing thousands of versions slow.
  const std::time_t guess = static_cast<std::time_t>(
      (sys_days{date} + hours{wall.hour} + minutes{wall.minute} + seconds{wall.second})
          .time_since_epoch()
          .count());
  std::optional<LocalDateTime> earliest;
  for (std::time_t probe : {guess - 86400, guess, guess + 86400}) {
    std::tm around{};
    if (::localtime_r(&probe, &around) == nullptr) continue;
    const std::time_t candidate = guess - around.tm_gmtoff;
    std::tm back{};
    if (::localtime_r(&candidate, &back) == nullptr || civil_of(back) != wall) continue;
    const auto instant = system_clock::from_time_t(candidate);
    if (!earliest || instant < earliest->instant) {
      earliest = LocalDateTime{instant, static_cast<std::int32_t>(back.tm_gmtoff)};
    }
  }
  return earliest;
}

}  // namespace kestrin
