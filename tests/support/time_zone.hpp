#pragma once
// Sets the process's TZ for one scope and restores the old value (or its absence) afterwards. glibc's
// localtime_r reads TZ only through tzset, so both the change and the restore call it. POSIX rule strings
// ("CET-1CEST,M3.5.0,M10.5.0/3") need no zone database.
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::test {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(std::string_view tz);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  // Switches again within the same scope; the destructor still restores the value from before the scope.
  void use(std::string_view tz);

 private:
  std::optional<std::string> saved_;
};

inline constexpr std::string_view kBerlinRules = "CET-1CEST,M3.5.0,M10.5.0/3";
inline constexpr std::string_view kNewYorkRules = "EST5EDT,M3.2.0,M11.1.0";

}  // namespace kestrin::test
