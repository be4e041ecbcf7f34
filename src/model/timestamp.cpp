/*
 * Converts between instants and their RFC 3339 text, and makes record ids from the clock. Writing
 * splits an instant into day and time of day and appends fixed-width digits. Parsing moves a
 * Scanner once from left to right, checks the ranges after the whole text is read, and then
 * computes UTC nanoseconds. Syntax errors, range errors and overflow all come back as a failed
 * Result with one of four fixed messages.
 */
#include "model/timestamp.hpp"

#include <cstdint>

namespace kestrin {
namespace {

// v must be below 100, or the first character is no digit; 7 gives "07".
void put2(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// Fills the buffer from the right, so short values get leading zeros: 5 with width 3 gives "005".
// Digits beyond width are dropped, and width must not exceed the 20 characters of buf.
void put_digits(std::string& out, std::uint64_t v, int width) {
  char buf[20];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr const char* kTooShort = "premature end of input";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kRange = "input is out of range";
constexpr const char* kTrailing = "trailing input";

// A cursor over text that must outlive it. digits and expect return false and leave a message in
// error, so a chain joined with && stops at the first failure and keeps its reason. peek does not
// check for the end; callers ask done first.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool done() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  void skip() { ++i_; }
  void skip_space() {
    while (!done() && is_space(peek())) ++i_;
  }
  // Reads exactly n digits; the error is set when it cannot.
  bool digits(int n, int& value) {
    value = 0;
    for (int k = 0; k < n; ++k) {
      if (done()) return set(kTooShort);
      if (!is_digit(peek())) return set(kInvalid);
      value = value * 10 + (peek() - '0');
      ++i_;
    }
    return true;
  }
  bool expect(char c) {
    if (done()) return set(kTooShort);
    if (peek() != c) return set(kInvalid);
    ++i_;
    return true;
  }
  bool set(const char* e) {
    error = e;
    return false;
  }
  std::string_view rest() const { return s_.substr(i_); }
  void advance(std::size_t n) { i_ += n; }
  const char* error = nullptr;

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

void append_timestamp(std::string& out, Timestamp t) {
  using namespace std::chrono;
  // floor rounds toward the past, also before 1970, so the rest is never negative. One nanosecond
  // before the epoch falls on 1969-12-31 with 86399999999999 left.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const auto ns = (t - day).count();  // 0 .. 86399999999999
  const auto secs = static_cast<std::uint64_t>(ns / 1'000'000'000);
  const auto frac = static_cast<std::uint64_t>(ns % 1'000'000'000);
  const int y = static_cast<int>(ymd.year());
  if (y < 0) {
    out.push_back('-');
    put_digits(out, static_cast<std::uint64_t>(-y), 4);
  } else {
    put_digits(out, static_cast<std::uint64_t>(y), 4);
  }
  out.push_back('-');
  put2(out, static_cast<unsigned>(ymd.month()));
  out.push_back('-');
  put2(out, static_cast<unsigned>(ymd.day()));
  out.push_back('T');
  put2(out, static_cast<unsigned>(secs / 3600));
  out.push_back(':');
  put2(out, static_cast<unsigned>(secs / 60 % 60));
  out.push_back(':');
  put2(out, static_cast<unsigned>(secs % 60));
  if (frac != 0) {
    out.push_back('.');
    // Picks the shortest of the three widths that loses nothing: 500000000 is written as ".500",
    // 120000 as ".000120" and 1500 as ".000001500".
    if (frac % 1'000'000 == 0) {
      put_digits(out, frac / 1'000'000, 3);
    } else if (frac % 1'000 == 0) {
      put_digits(out, frac / 1'000, 6);
    } else {
      put_digits(out, frac, 9);
    }
  }
  out.push_back('Z');
}

std::string format_timestamp(Timestamp t) {
  std::string out;
  append_timestamp(out, t);
  return out;
}

Result<Timestamp> parse_timestamp(std::string_view text) {
  using namespace std::chrono;
  Scanner sc(text);
  int y, mo, d, h, mi, s;
  // Use this only after digits or expect has failed; until then error is null and cannot become a
  // string.
  auto err = [&]() -> Result<Timestamp> { return fail(std::string(sc.error)); };
  if (!sc.digits(4, y) || !sc.expect('-') || !sc.digits(2, mo) || !sc.expect('-') || !sc.digits(2, d)) {
    return err();
  }
  if (sc.done()) return fail(std::string(kTooShort));
  if (sc.peek() != 'T' && sc.peek() != 't' && sc.peek() != ' ') return fail(std::string(kInvalid));
  sc.skip();
  if (!sc.digits(2, h) || !sc.expect(':') || !sc.digits(2, mi) || !sc.expect(':') || !sc.digits(2, s)) {
    return err();
  }
  std::int64_t nanos = 0;
  if (!sc.done() && sc.peek() == '.') {
    sc.skip();
    int n = 0;
    while (!sc.done() && is_digit(sc.peek())) {
      // Digits after the ninth are counted but cut off, not rounded. For ".5" nanos is 5 and n is
      // 1, so the loop below multiplies by ten eight times to reach 500000000.
      if (n < 9) nanos = nanos * 10 + (sc.peek() - '0');
      ++n;
      sc.skip();
    }
    if (n == 0) return fail(std::string(sc.done() ? kTooShort : kInvalid));
    for (int k = n; k < 9; ++k) nanos *= 10;
  }
  sc.skip_space();
  if (sc.done()) return fail(std::string(kTooShort));
  int offset_minutes = 0;
  const char c = sc.peek();
  if (c == 'Z' || c == 'z') {
    sc.skip();
  } else if (sc.rest().size() >= 3 && (sc.rest()[0] | 0x20) == 'u' && (sc.rest()[1] | 0x20) == 't' &&
             (sc.rest()[2] | 0x20) == 'c') {
    sc.advance(3);
  } else if (c == '+' || c == '-') {
    sc.skip();
    int oh, om;
    if (!sc.digits(2, oh)) return err();
    if (!sc.done() && (sc.peek() == ':' || sc.peek() == ' ')) sc.skip();
    if (!sc.digits(2, om)) return err();
    if (oh > 23 || om > 59) return fail(std::string(kRange));
    // The sign applies to hours and minutes together, so "-00:30" gives -30 although its hours are
    // zero.
    offset_minutes = (oh * 60 + om) * (c == '-' ? -1 : 1);
  } else {
    return fail(std::string(kInvalid));
  }
  sc.skip_space();
  if (!sc.done()) return fail(std::string(kTrailing));

  // Building the date checks nothing; ok() below rejects month 13 or 30 February before sys_days
  // uses it.
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // A leap second (60) is accepted as RFC 3339 allows and lands on the next second.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return fail(std::string(kRange));
  // The written time is local to its offset, so the offset is subtracted:
  // 1970-01-01T01:00:00+02:00 gives 3600 - 7200 = -3600, an hour before the epoch.
  const std::int64_t secs = static_cast<std::int64_t>(sys_days{ymd}.time_since_epoch().count()) * 86400 +
                            h * 3600 + mi * 60 + s - std::int64_t{offset_minutes} * 60;
  // 64-bit nanoseconds reach roughly from 1677 to 2262. A valid date such as one in the year 9999
  // passes the checks above and is turned down here.
  std::int64_t total;
  if (__builtin_mul_overflow(secs, std::int64_t{1'000'000'000}, &total) ||
      __builtin_add_overflow(total, nanos, &total)) {
    return fail(std::string(kRange));
  }
  return Timestamp{nanoseconds{total}};
}

std::string stamped_id(std::string_view prefix, Timestamp now,
                       const std::function<bool(const std::string&)>& taken) {
  // If 1000 is taken, 1001 is tried next, and so on until taken says no. The id is not reserved
  // here, so the caller must record it before asking for another.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::string id = std::string(prefix) + std::to_string(ms);
  while (taken(id)) id = std::string(prefix) + std::to_string(++ms);
  return id;
}

}  // namespace kestrin
