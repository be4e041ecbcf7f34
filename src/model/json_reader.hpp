#pragma once
// The JSON reader behind every record reader. nlohmann-json's SAX parser turns
// the text into a flat tape of tokens (it reports every key, so a key given
// twice is seen, which a DOM would hide); the record readers then pull from the
// tape straight into their records. Each container token knows where it ends,
// so skipping an unknown key's value costs nothing and needs no recursion.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "model/result.hpp"

namespace kestrin {

enum class JsonTok : std::uint8_t {
  null,
  boolean,
  integer,    // a negative integer
  unsigned_,  // a non-negative integer
  floating,   // a number with a fraction or an exponent, or one too large for 64 bits
  string,
  key,
  begin_object,
  end_object,
  begin_array,
  end_array,
};

struct JsonToken {
  JsonTok type;
  bool flag = false;
  std::uint32_t end = 0;  // containers: index of the closing token
  std::uint32_t len = 0;  // strings and keys: bytes in the arena
  std::size_t off = 0;
  union {
    std::int64_t i;
    std::uint64_t u;
    double d;
  };
};

class JsonReader {
 public:
  // Parses a whole text: one value, white space around it, no byte-order mark.
  static Result<JsonReader> from_text(std::string_view text);
  // Walks an already parsed value (command arguments arrive that way).
  static JsonReader from_value(const nlohmann::json& value);

  const JsonToken& peek() const { return tape_[pos_]; }
  void next() { ++pos_; }
  std::string_view text(const JsonToken& t) const { return {arena_.data() + t.off, t.len}; }
  // Skips the value at the current position, whatever its shape.
  void skip() {
    const JsonToken& t = tape_[pos_];
    pos_ = (t.type == JsonTok::begin_object || t.type == JsonTok::begin_array) ? t.end + 1 : pos_ + 1;
  }
  // Number of values in the array whose opening token is at the current position.
  std::size_t array_size() const;
  bool at_end() const { return pos_ >= tape_.size(); }

  // Failures: the first message wins; each returns false for `return r.fail(...)`.
  bool fail(std::string message);
  bool invalid_type(std::string_view expected);
  bool invalid_value(std::string_view expected);
  std::string describe_current() const;
  const std::string& error() const { return error_; }
  std::string take_error() { return std::move(error_); }

  std::vector<JsonToken>& tape() { return tape_; }
  std::string& arena() { return arena_; }

 private:
  std::vector<JsonToken> tape_;
  std::string arena_;
  std::size_t pos_ = 0;
  std::string error_;
};

}  // namespace kestrin
