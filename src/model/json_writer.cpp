/*
 * Turns numbers and text into JSON bytes appended to a string the caller owns. A number written
 * through the writer first settles its separator with prefix(), while append_float and
 * append_json_string know nothing of commas or nesting, so their caller must have done that
 * before. Text is checked as UTF-8 while it is escaped, and a bad byte is replaced rather than
 * stopping the output.
 */
#include "model/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace kestrin {

void JsonWriter::u64(std::uint64_t v) {
  prefix();
  // The largest 64-bit value has 20 digits, so to_chars cannot run out of room and its error code
  // needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void append_float(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null", 4);
    return;
  }
  // Zero compares below 1e-5 and would otherwise take the exponent form. Since -0.0 == 0, only
  // signbit can tell the two apart.
  if (v == 0) {
    out.append(std::signbit(v) ? "-0.0" : "0.0");
    return;
  }
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  // buf holds [-]d[.ddd]e(+|-)xx with the shortest digits that read back.
  const char* p = buf;
  const bool neg = *p == '-';
  if (neg) ++p;
  char digits[24];
  int n = 0;
  while (*p != 'e') {
    if (*p != '.') digits[n++] = *p;
    ++p;
  }
  ++p;
  int exp = 0;
  // from_chars accepts a minus sign but rejects a plus.
  if (*p == '+') ++p;
  std::from_chars(p, r.ptr, exp);
  if (neg) out.push_back('-');
  const double a = std::fabs(v);
  // Here exp runs from -5 to 15. 1280 arrives as 1.28e+03: digits 128, int_len 4, so one zero and
  // ".0" follow, giving 1280.0. 1e-05 gets four zeros after "0.", giving 0.00001.
  if (a >= 1e-5 && a < 1e16) {
    if (exp >= 0) {
      const int int_len = exp + 1;
      if (n <= int_len) {
        out.append(digits, static_cast<std::size_t>(n));
        out.append(static_cast<std::size_t>(int_len - n), '0');
        out.append(".0", 2);
      } else {
        out.append(digits, static_cast<std::size_t>(int_len));
        out.push_back('.');
        out.append(digits + int_len, static_cast<std::size_t>(n - int_len));
      }
    } else {
      out.append("0.", 2);
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out.append(digits, static_cast<std::size_t>(n));
    }
    return;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits + 1, static_cast<std::size_t>(n - 1));
  }
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  char eb[8];
  // Rewriting the exponent drops to_chars' padding zero: 1.5e-07 becomes 1.5e-7.
  auto er = std::to_chars(eb, eb + sizeof eb, exp < 0 ? -exp : exp);
  out.append(eb, er.ptr);
}

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0.
std::size_t utf8_len(const unsigned char* s, std::size_t i, std::size_t n) {
  // The narrower second-byte ranges reject overlong forms (E0, F0), surrogates (ED) and values
  // above U+10FFFF (F4). cont tests the bound before it reads, so a sequence cut off by the end
  // gives 0.
  const unsigned char c = s[i];
  auto cont = [&](std::size_t k, unsigned char lo, unsigned char hi) {
    return i + k < n && s[i + k] >= lo && s[i + k] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1, 0x80, 0xBF) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2, 0x80, 0xBF) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) {
    return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  }
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  return 0;
}

}  // namespace

bool append_json_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  bool valid = true;
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of bytes copied unchanged
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t len = utf8_len(s, i, n);
      if (len != 0) {
        i += len;
        continue;
      }
    }
    // Flush the clean bytes before this one; run restarts after it below.
    out.append(text.data() + run, i - run);
    switch (c) {
      case '"':
        out.append("\\\"", 2);
        break;
      case '\\':
        out.append("\\\\", 2);
        break;
      case '\b':
        out.append("\\b", 2);
        break;
      case '\f':
        out.append("\\f", 2);
        break;
      case '\n':
        out.append("\\n", 2);
        break;
      case '\r':
        out.append("\\r", 2);
        break;
      case '\t':
        out.append("\\t", 2);
        break;
      default:
        if (c < 0x20) {
          const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
          out.append(esc, 6);
        } else {
          out.append("\xEF\xBF\xBD", 3);
          valid = false;
        }
    }
    // Only one byte is consumed even when a longer sequence failed: E2 82 followed by "A" gives
    // two U+FFFD, and the "A" survives.
    ++i;
    run = i;
  }
  out.append(text.data() + run, n - run);
  out.push_back('"');
  return valid;
}

}  // namespace kestrin
