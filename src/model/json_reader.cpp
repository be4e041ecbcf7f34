/*
 * Flattens JSON into a tape of tokens plus one arena for the bytes of all strings and keys. Text
 * goes through the library's SAX parser, an already parsed value through a loop that makes the
 * same callbacks, so both fill the tape in document order. The opening token of a container stores
 * the index of its closing token, which lets a reader jump over a whole subtree. The remaining
 * functions count elements on that tape and word the errors about the current token.
 */
#include "model/json_reader.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "model/json_writer.hpp"

namespace kestrin {
namespace {

// Receives the SAX callbacks and appends to the reader's tape and arena, which it only refers to
// and which must outlive it. Returning false from a callback stops the parser.
class TapeBuilder {
 public:
  TapeBuilder(std::vector<JsonToken>& tape, std::string& arena) : tape_(tape), arena_(arena) {}

  bool null() {
    push(JsonTok::null);
    return true;
  }
  bool boolean(bool b) {
    push(JsonTok::boolean).flag = b;
    return true;
  }
  bool number_integer(std::int64_t v) {
    push(JsonTok::integer).i = v;
    return true;
  }
  bool number_unsigned(std::uint64_t v) {
    push(JsonTok::unsigned_).u = v;
    return true;
  }
  bool number_float(double v, const std::string&) {
    push(JsonTok::floating).d = v;
    return true;
  }
  bool string(std::string& s) { return push_text(JsonTok::string, s); }
  bool key(std::string& s) { return push_text(JsonTok::key, s); }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(JsonTok::begin_object); }
  bool end_object() { return close(JsonTok::end_object); }
  bool start_array(std::size_t) { return open(JsonTok::begin_array); }
  bool end_array() { return close(JsonTok::end_array); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag; keep its words.
    if (auto p = what.find("] "); !what.empty() && what.front() == '[' && p != std::string_view::npos) {
      what.remove_prefix(p + 2);
    }
    error = std::string(what);
    return false;
  }

  std::string error;

 private:
  // The reference holds only until the next push, because the tape may move when it grows.
  JsonToken& push(JsonTok t) {
    JsonToken& tok = tape_.emplace_back();
    tok.type = t;
    tok.u = 0;
    return tok;
  }
  bool push_text(JsonTok t, std::string_view s) {
    // The token keeps its length in 32 bits, so a longer string cannot be described.
    if (s.size() > UINT32_MAX) {
      error = "string too long";
      return false;
    }
    JsonToken& tok = push(t);
    // An offset stays valid when the arena grows, where a pointer would not. If the arena holds
    // "id", the string "name" gets offset 2 and length 4.
    tok.off = arena_.size();
    tok.len = static_cast<std::uint32_t>(s.size());
    arena_.append(s);
    return true;
  }
  bool open(JsonTok t) {
    // Remembers where the opening token will stand, so that close can fill in its end.
    open_.push_back(static_cast<std::uint32_t>(tape_.size()));
    push(t);
    return true;
  }
  bool close(JsonTok t) {
    // Set before the push, so it is the index of the closing token itself. For [1,2] the tokens
    // are 0 to 3, and token 0 gets end 3.
    tape_[open_.back()].end = static_cast<std::uint32_t>(tape_.size());
    open_.pop_back();
    push(t);
    return true;
  }

  std::vector<JsonToken>& tape_;
  std::string& arena_;
  // Tape indexes of the containers still open, innermost last.
  std::vector<std::uint32_t> open_;
};

// Iterative, so that no nesting depth of a value handed in can exhaust the stack.
void walk(const nlohmann::json& root, TapeBuilder& b) {
  using V = nlohmann::json::value_t;
  struct Frame {
    const nlohmann::json* container;
    nlohmann::json::const_iterator it;
  };
  std::vector<Frame> stack;
  const nlohmann::json* v = &root;
  // Each round emits the value in `v`, if there is one, then takes the next child of the innermost
  // open container or closes it. A container pushed in this round is therefore entered before its
  // later siblings.
  while (true) {
    if (v) {
      switch (v->type()) {
        case V::null:
        case V::discarded:
        case V::binary:
          // Neither a discarded nor a binary value has a form in JSON text.
          b.null();
          break;
        case V::boolean:
          b.boolean(v->get<bool>());
          break;
        case V::number_integer: {
          const auto i = v->get<std::int64_t>();
          // A value built from a signed C++ integer holds 5 as signed, while the parser reports 5
          // in a text as unsigned. Storing non-negative numbers as unsigned gives both routes the
          // same token.
          if (i < 0) {
            b.number_integer(i);
          } else {
            b.number_unsigned(static_cast<std::uint64_t>(i));
          }
          break;
        }
        case V::number_unsigned:
          b.number_unsigned(v->get<std::uint64_t>());
          break;
        case V::number_float:
          b.number_float(v->get<double>(), {});
          break;
        case V::string: {
          // The callback takes a mutable string, so it gets a copy and the value stays untouched.
          std::string s = v->get<std::string>();
          b.string(s);
          break;
        }
        case V::array:
          b.start_array(v->size());
          stack.push_back({v, v->cbegin()});
          break;
        case V::object:
          b.start_object(v->size());
          stack.push_back({v, v->cbegin()});
          break;
      }
    }
    // Reached at once for a scalar root, otherwise after the outermost container was closed.
    if (stack.empty()) return;
    Frame& top = stack.back();
    if (top.it == top.container->cend()) {
      if (top.container->is_object()) {
        b.end_object();
      } else {
        b.end_array();
      }
      stack.pop_back();
      // Nothing is left to emit for the closed container; keeping `v` would open it a second time.
      v = nullptr;
      continue;
    }
    if (top.container->is_object()) {
      std::string k = top.it.key();
      b.key(k);
    }
    // The iterator moves on before the child is handled, so the parent resumes at the next
    // sibling. `top` must not be used past this round, since a push may move the stack.
    v = &*top.it;
    ++top.it;
  }
}

}  // namespace

Result<JsonReader> JsonReader::from_text(std::string_view text) {
  // The library would skip a byte-order mark silently; the file format has none.
  if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    // Qualified, because the member function of the same name would hide the free one here.
    return kestrin::fail(std::string("byte-order mark at the start of the JSON text"));
  }
  JsonReader r;
  // Both reservations are estimates that save reallocations; a wrong guess costs only time or
  // memory.
  r.tape_.reserve(text.size() / 16 + 16);
  r.arena_.reserve(text.size() / 2 + 16);
  TapeBuilder b(r.tape_, r.arena_);
  // Strict mode also refuses anything but whitespace after the first complete value.
  const bool ok =
      nlohmann::json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json,
                                /*strict=*/true);
  if (!ok) return kestrin::fail(b.error.empty() ? std::string("invalid JSON text") : b.error);
  return r;
}

JsonReader JsonReader::from_value(const nlohmann::json& value) {
  JsonReader r;
  TapeBuilder b(r.tape_, r.arena_);
  walk(value, b);
  return r;
}

// Expects the current token to open an array and counts its direct elements without moving the
// reader. For [1,[2,3],4] it visits tokens 1, 2 and 6, jumping from 2 past the inner end at 5, and
// gives 3.
std::size_t JsonReader::array_size() const {
  std::size_t n = 0;
  std::size_t p = pos_ + 1;
  const std::size_t end = tape_[pos_].end;
  while (p < end) {
    const JsonToken& t = tape_[p];
    p = (t.type == JsonTok::begin_object || t.type == JsonTok::begin_array) ? t.end + 1 : p + 1;
    ++n;
  }
  return n;
}

bool JsonReader::fail(std::string message) {
  // The first message is kept, as later ones tend to be consequences of it. The result is always
  // false, so a caller can return it directly.
  if (error_.empty()) error_ = std::move(message);
  return false;
}

std::string JsonReader::describe_current() const {
  // Tested first, since past the end there is no token to look at.
  if (at_end()) return "end of input";
  const JsonToken& t = peek();
  switch (t.type) {
    case JsonTok::null:
      return "null";
    case JsonTok::boolean:
      return fmt::format("boolean `{}`", t.flag ? "true" : "false");
    case JsonTok::integer:
      return fmt::format("integer `{}`", t.i);
    case JsonTok::unsigned_:
      return fmt::format("integer `{}`", t.u);
    case JsonTok::floating: {
      std::string f;
      // Uses the writer's own formatting, so the number reads in the message as it would in
      // written JSON.
      append_float(f, t.d);
      return fmt::format("floating point `{}`", f);
    }
    case JsonTok::string:
    case JsonTok::key: {
      std::string s;
      // Quotes and escapes the text, which keeps control characters out of the message.
      append_json_string(s, text(t));
      return "string " + s;
    }
    case JsonTok::begin_object:
      return "map";
    case JsonTok::begin_array:
      return "sequence";
    // Closing tokens end up here, for example when a value is expected but the array is already
    // over.
    default:
      return "end of container";
  }
}

bool JsonReader::invalid_type(std::string_view expected) {
  // For a token true and the expectation "a string" this gives: invalid type: boolean `true`,
  // expected a string.
  return fail(fmt::format("invalid type: {}, expected {}", describe_current(), expected));
}

bool JsonReader::invalid_value(std::string_view expected) {
  return fail(fmt::format("invalid value: {}, expected {}", describe_current(), expected));
}

}  // namespace kestrin
