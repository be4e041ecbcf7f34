#pragma once
// Stored times are UTC instants with the system clock's nanosecond precision,
// which the written form needs to pick 0, 3, 6 or 9 fraction digits.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "model/result.hpp"

namespace kestrin {

using Timestamp = std::chrono::system_clock::time_point;
static_assert(std::is_same_v<Timestamp::duration, std::chrono::nanoseconds>,
              "the timestamp form relies on nanosecond precision");

// RFC 3339 in UTC with "Z"; a fraction only when it is not zero, with 3, 6 or
// 9 digits as the nanoseconds allow.
void append_timestamp(std::string& out, Timestamp t);
std::string format_timestamp(Timestamp t);

// Accepts the RFC 3339 date-time with the usual allowances: "T", "t" or a
// blank between date and time, any number of fraction digits (beyond the ninth
// ignored), white space before the offset, "Z", "z", "UTC" in any case or a
// signed hours-minutes offset with ":", " " or nothing between. An offset is
// required; only white space may follow.
Result<Timestamp> parse_timestamp(std::string_view text);

// `prefix` followed by the milliseconds of `now` since the Unix epoch, the id
// of a record made now. While `taken` says the id is in use among its kind,
// the next millisecond is tried: two records made within one millisecond (a
// bulk addition) would otherwise share an id, and removing one would remove
// both.
std::string stamped_id(std::string_view prefix, Timestamp now,
                       const std::function<bool(const std::string&)>& taken);

}  // namespace kestrin
