/*
 * Swaps the process-wide TZ variable and puts it back on destruction.
 */
#include "support/time_zone.hpp"

#include <cstdlib>
#include <ctime>

namespace kestrin::test {

ScopedTimeZone::ScopedTimeZone(std::string_view tz) {
  // Copied before use() runs, since setenv may invalidate the pointer from getenv.
  if (const char* old = std::getenv("TZ")) saved_ = old;
  use(tz);
}

ScopedTimeZone::~ScopedTimeZone() {
  // An empty optional means TZ was unset, which differs from TZ set to an empty string.
  if (saved_) {
    ::setenv("TZ", saved_->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

void ScopedTimeZone::use(std::string_view tz) {
  ::setenv("TZ", std::string(tz).c_str(), 1);
  ::tzset();
}

}  // namespace kestrin::test
