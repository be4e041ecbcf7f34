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
  // mktime resolves a reading that exists once whatever flag it is given, but for a repeated or skipped
  // reading the result depends on tm_isdst, and a skipped one is moved silently. So both flags are tried and
  // only results that read back as the same wall clock count; an invalid date (30 February, hour 24) is moved
  // by mktime's normalisation and fails the same check.
  std::optional<LocalDateTime> earliest;
  for (int is_dst : {0, 1}) {
    std::tm tm{};
    tm.tm_year = wall.year - 1900;
    tm.tm_mon = wall.month - 1;
    tm.tm_mday = wall.day;
    tm.tm_hour = wall.hour;
    tm.tm_min = wall.minute;
    tm.tm_sec = wall.second;
    tm.tm_isdst = is_dst;
    const std::time_t seconds = std::mktime(&tm);
    std::tm back{};
    if (::localtime_r(&seconds, &back) == nullptr || civil_of(back) != wall) continue;
    const auto instant = system_clock::from_time_t(seconds);
    if (!earliest || instant < earliest->instant) {
      earliest = LocalDateTime{instant, static_cast<std::int32_t>(back.tm_gmtoff)};
    }
  }
  return earliest;
}

}  // namespace kestrin
