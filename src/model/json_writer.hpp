#pragma once
// Our own JSON writer: the state file's pretty form and the page's compact
// form, with the float, timestamp and escaping rules the file format fixes
// (no library writes exactly these).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/timestamp.hpp"

namespace kestrin {

// Shortest round-trip text: 0.0, 1280.0, 0.5, 0.00001 in plain notation from
// 1e-5 up to 1e16, else 1e+16, 1.5e-7. Non-finite values are written null.
void append_float(std::string& out, double v);

// JSON string escaping. Bytes that are not UTF-8 are written as U+FFFD so the
// file stays readable; the result tells whether the text was valid UTF-8.
bool append_json_string(std::string& out, std::string_view s);

class JsonWriter {
 public:
  enum class Style { pretty, compact };
  explicit JsonWriter(Style style) : pretty_(style == Style::pretty) {}

  void begin_object() {
    prefix();
    out_.push_back('{');
    open_.push_back(true);
  }
  void end_object() { close('}'); }
  void begin_array() {
    prefix();
    out_.push_back('[');
    open_.push_back(true);
  }
  void end_array() { close(']'); }
  void key(std::string_view k) {
    prefix();
    append_json_string(out_, k);
    if (pretty_) {
      out_.append(": ", 2);
    } else {
      out_.push_back(':');
    }
    after_key_ = true;
  }
  void null() {
    prefix();
    out_.append("null", 4);
  }
  void boolean(bool b) {
    prefix();
    if (b) {
      out_.append("true", 4);
    } else {
      out_.append("false", 5);
    }
  }
  void u64(std::uint64_t v);
  void f64(double v) {
    prefix();
    append_float(out_, v);
  }
  void string(std::string_view s) {
    prefix();
    append_json_string(out_, s);
  }
  // A path must be UTF-8 to be stored; one that is not marks the writing failed.
  void path_string(std::string_view s) {
    prefix();
    if (!append_json_string(out_, s)) bad_path_ = true;
  }
  void timestamp(Timestamp t) {
    prefix();
    out_.push_back('"');
    append_timestamp(out_, t);
    out_.push_back('"');
  }

  bool bad_path() const { return bad_path_; }
  std::string& out() { return out_; }
  std::string take() { return std::move(out_); }
  void reserve(std::size_t n) { out_.reserve(n); }

 private:
  void prefix() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (open_.empty()) return;
    if (!open_.back()) out_.push_back(',');
    open_.back() = false;
    newline(open_.size());
  }
  void close(char c) {
    const bool empty = open_.back();
    open_.pop_back();
    if (!empty) newline(open_.size());
    out_.push_back(c);
  }
  void newline(std::size_t depth) {
    if (!pretty_) return;
    out_.push_back('\n');
    out_.append(depth * 2, ' ');
  }

  std::string out_;
  std::vector<bool> open_;  // per open container: nothing written in it yet
  bool pretty_;
  bool after_key_ = false;
  bool bad_path_ = false;
};

}  // namespace kestrin
