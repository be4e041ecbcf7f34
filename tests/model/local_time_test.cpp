/*
 * Checks the conversion between wall clock times and instants under fixed time zone rules, so the
 * results do not depend on the machine's own zone. One table resolves wall clocks to an instant
 * with its UTC offset, or to nothing when that time does not exist. The other test goes the
 * opposite way and shows that the stored offset, not the current zone, decides the wall clock.
 */
#include "model/local_time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string_view>

#include "support/time_zone.hpp"

namespace kestrin {
namespace {

using std::chrono::system_clock;

// Builds the expected instants by calendar arithmetic alone, so they do not depend on the zone
// under test.
system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return std::chrono::sys_days{std::chrono::year{y} / mo / d} + std::chrono::hours(h) +
         std::chrono::minutes(mi) + std::chrono::seconds(s);
}

TEST(LocalTime, WallClocksRepeatedOrSkippedByDaylightSaving) {
  // In Berlin, 02:30 on 27 October 2024 occurs at 00:30 UTC with offset 7200 and again at 01:30
  // UTC with offset 3600; the earlier one is wanted. On 31 March the clock jumps from 02:00 to
  // 03:00, so nothing in between resolves.
  const struct {
    std::string_view zone;
    CivilTime wall;
    std::optional<LocalDateTime> resolved;
  } cases[] = {
      // The repeated hour gives its first instant, in summer time.
      {test::kBerlinRules, {2024, 10, 27, 2, 30, 0}, LocalDateTime{utc(2024, 10, 27, 0, 30, 0), 7200}},
      {test::kBerlinRules, {2024, 10, 27, 3, 0, 0}, LocalDateTime{utc(2024, 10, 27, 2, 0, 0), 3600}},
      {test::kBerlinRules, {2024, 3, 31, 2, 0, 0}, std::nullopt},
      {test::kBerlinRules, {2024, 3, 31, 2, 59, 59}, std::nullopt},
      {test::kBerlinRules, {2024, 3, 31, 3, 0, 0}, LocalDateTime{utc(2024, 3, 31, 1, 0, 0), 7200}},
      {test::kBerlinRules, {2024, 1, 15, 9, 30, 0}, LocalDateTime{utc(2024, 1, 15, 8, 30, 0), 3600}},
      {test::kNewYorkRules, {2024, 11, 3, 1, 30, 0}, LocalDateTime{utc(2024, 11, 3, 5, 30, 0), -14400}},
      {test::kNewYorkRules, {2024, 3, 10, 2, 30, 0}, std::nullopt},
      {test::kNewYorkRules, {2024, 7, 4, 12, 0, 0}, LocalDateTime{utc(2024, 7, 4, 16, 0, 0), -14400}},
      {"UTC0", {2024, 10, 27, 2, 30, 0}, LocalDateTime{utc(2024, 10, 27, 2, 30, 0), 0}},
      // No such date or time: mktime would move these to a neighbouring one.
      {"UTC0", {2024, 2, 30, 12, 0, 0}, std::nullopt},
      {"UTC0", {2023, 2, 29, 12, 0, 0}, std::nullopt},
      {"UTC0", {2024, 5, 1, 24, 0, 0}, std::nullopt},
      {"UTC0", {2024, 5, 1, 12, 60, 0}, std::nullopt},
      {"UTC0", {2024, 5, 1, 12, 0, 60}, std::nullopt},
      {"UTC0", {2024, 13, 1, 12, 0, 0}, std::nullopt},
      {"UTC0", {2024, 2, 29, 12, 0, 0}, LocalDateTime{utc(2024, 2, 29, 12, 0, 0), 0}},
  };
  test::ScopedTimeZone zone("UTC0");
  for (const auto& c : cases) {
    zone.use(c.zone);
    EXPECT_EQ(resolve_local_time(c.wall), c.resolved)
        << c.zone << " " << c.wall.year << "-" << c.wall.month << "-" << c.wall.day << " " << c.wall.hour
        << ":" << c.wall.minute << ":" << c.wall.second;
  }
}

TEST(LocalTime, KeepsTheOffsetOfItsInstant) {
  test::ScopedTimeZone zone(test::kBerlinRules);
  // This is the second 02:30 of that night, after the change. The 250 ms do not show in the wall
  // clock, which ends at seconds.
  const auto winter = to_local_date_time(utc(2024, 10, 27, 1, 30, 0) + std::chrono::milliseconds(250));
  EXPECT_EQ(winter.utc_offset_seconds, 3600);
  EXPECT_EQ(wall_clock(winter), (CivilTime{2024, 10, 27, 2, 30, 0}));
  EXPECT_EQ(to_local_date_time(utc(2024, 10, 27, 0, 30, 0)).utc_offset_seconds, 7200);

  // The wall clock follows the stored offset, whatever the zone says now.
  zone.use("UTC0");
  EXPECT_EQ(wall_clock(winter), (CivilTime{2024, 10, 27, 2, 30, 0}));
  // 23:00 less one hour is 22:00 on the same day. Both instants lie before the epoch, so the
  // division into days has to round down.
  EXPECT_EQ(wall_clock(LocalDateTime{utc(1969, 12, 31, 23, 0, 0), -3600}),
            (CivilTime{1969, 12, 31, 22, 0, 0}));
}

}  // namespace
}  // namespace kestrin
