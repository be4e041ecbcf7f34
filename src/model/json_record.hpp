#pragma once
// Records are plain structs. Each record declares its JSON form once, as a
// table of its fields in written order:
//
//   template <> struct JsonRecord<GhUser> {
//     static constexpr std::string_view name = "GhUser";
//     static constexpr auto fields = std::tuple{
//         field("login", &GhUser::login),
//         field("avatarUrl", &GhUser::avatar_url).alias("avatar_url"),
//     };
//   };
//
// A field is its key, an optional second key text, the member, and whether it
// is required. The value kind follows from the member's type (std::string is
// text, std::optional<std::string> optional text, std::map<std::string,
// std::string> a text map, a record type R is R, std::optional<R> is R or null,
// and so on), so a table cannot disagree with its struct. A missing key keeps
// the value the struct's default member initializer gives: those initializers
// are the record's defaults, and a default-constructed record is the record
// read from an empty object.
//
// One generic reader and one generic writer below serve every table.
#include <fmt/format.h>

#include <bitset>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "model/json_reader.hpp"
#include "model/json_writer.hpp"
#include "model/result.hpp"
#include "model/secret.hpp"
#include "model/timestamp.hpp"

namespace kestrin {

template <class T>
struct JsonRecord;  // name and fields of a record type

template <class E>
struct JsonEnum;  // name and words of an enumeration: words = std::array of {value, word}

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
  bool is_required = false;
  std::string_view second_key = {};

  constexpr Field required() const {
    Field f = *this;
    f.is_required = true;
    return f;
  }
  constexpr Field alias(std::string_view k) const {
    Field f = *this;
    f.second_key = k;
    return f;
  }
  bool matches(std::string_view k) const { return k == key || (!second_key.empty() && k == second_key); }
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
  return {key, member};
}

template <class T>
concept JsonRecordType = requires {
  JsonRecord<T>::name;
  JsonRecord<T>::fields;
};

template <class E>
concept JsonEnumType = requires {
  JsonEnum<E>::words;
};

// "struct Account": how failures name the expected record.
template <JsonRecordType T>
std::string describe_record_type() {
  return fmt::format("struct {}", JsonRecord<T>::name);
}

template <JsonRecordType T>
constexpr std::size_t record_field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(JsonRecord<T>::fields)>>;
}

// "struct Item with 3 elements": how failures name a record given as a too short array.
template <JsonRecordType T>
std::string describe_record_array() {
  constexpr std::size_t n = record_field_count<T>();
  return fmt::format("struct {} with {} element{}", JsonRecord<T>::name, n, n == 1 ? "" : "s");
}

template <class V, class Enable = void>
struct JsonCodec;

template <>
struct JsonCodec<std::string> {
  static bool read(JsonReader& r, std::string& v) {
    const JsonToken& t = r.peek();
    if (t.type != JsonTok::string) return r.invalid_type("a string");
    v.assign(r.text(t));
    r.next();
    return true;
  }
  static void write(JsonWriter& w, const std::string& v) { w.string(v); }
};

template <>
struct JsonCodec<bool> {
  static bool read(JsonReader& r, bool& v) {
    const JsonToken& t = r.peek();
    if (t.type != JsonTok::boolean) return r.invalid_type("a boolean");
    v = t.flag;
    r.next();
    return true;
  }
  static void write(JsonWriter& w, bool v) { w.boolean(v); }
};

template <class U>
struct JsonCodec<U, std::enable_if_t<std::is_same_v<U, std::uint32_t> || std::is_same_v<U, std::uint64_t>>> {
  static constexpr std::string_view expecting = std::is_same_v<U, std::uint32_t> ? "u32" : "u64";
  static bool read(JsonReader& r, U& v) {
    const JsonToken& t = r.peek();
    if (t.type == JsonTok::unsigned_) {
      if (t.u > std::numeric_limits<U>::max()) return r.invalid_value(expecting);
      v = static_cast<U>(t.u);
    } else if (t.type == JsonTok::integer) {
      // Written with a sign, "-0" included: the file format allows none.
      return r.invalid_value(expecting);
    } else {
      return r.invalid_type(expecting);
    }
    r.next();
    return true;
  }
  static void write(JsonWriter& w, U v) { w.u64(v); }
};

template <>
struct JsonCodec<double> {
  static bool read(JsonReader& r, double& v) {
    const JsonToken& t = r.peek();
    switch (t.type) {
      case JsonTok::floating:
        v = t.d;
        break;
      case JsonTok::unsigned_:
        v = static_cast<double>(t.u);
        break;
      case JsonTok::integer:
        v = static_cast<double>(t.i);
        break;
      default:
        return r.invalid_type("f64");
    }
    r.next();
    return true;
  }
  static void write(JsonWriter& w, double v) { w.f64(v); }
};

template <>
struct JsonCodec<Timestamp> {
  static bool read(JsonReader& r, Timestamp& v) {
    const JsonToken& t = r.peek();
    if (t.type != JsonTok::string) return r.invalid_type("an RFC 3339 formatted date and time string");
    auto parsed = parse_timestamp(r.text(t));
    if (!parsed) return r.fail(parsed.error());
    v = *parsed;
    r.next();
    return true;
  }
  static void write(JsonWriter& w, Timestamp v) { w.timestamp(v); }
};

// Paths are taken as written, without any check.
template <>
struct JsonCodec<std::filesystem::path> {
  static bool read(JsonReader& r, std::filesystem::path& v) {
    const JsonToken& t = r.peek();
    if (t.type != JsonTok::string) return r.invalid_type("path string");
    v = std::filesystem::path(std::string(r.text(t)));
    r.next();
    return true;
  }
  static void write(JsonWriter& w, const std::filesystem::path& v) { w.path_string(v.native()); }
};

// A secret is read from an older file so that it can move to the secret store;
// it is always written as null.
template <>
struct JsonCodec<Secret> {
  static bool read(JsonReader& r, Secret& v) {
    const JsonToken& t = r.peek();
    if (t.type == JsonTok::null) {
      v = Secret::absent();
    } else if (t.type == JsonTok::string) {
      v = Secret::of(std::string(r.text(t)));
    } else {
      return r.invalid_type("a string");
    }
    r.next();
    return true;
  }
  static void write(JsonWriter& w, const Secret&) { w.null(); }
};

template <class X>
struct JsonCodec<std::optional<X>> {
  static bool read(JsonReader& r, std::optional<X>& v) {
    if (r.peek().type == JsonTok::null) {
      v.reset();
      r.next();
      return true;
    }
    if (!v) v.emplace();
    return JsonCodec<X>::read(r, *v);
  }
  static void write(JsonWriter& w, const std::optional<X>& v) {
    if (v) {
      JsonCodec<X>::write(w, *v);
    } else {
      w.null();
    }
  }
};

template <class X>
struct JsonCodec<std::vector<X>> {
  static bool read(JsonReader& r, std::vector<X>& v) {
    if (r.peek().type != JsonTok::begin_array) return r.invalid_type("a sequence");
    r.next();
    v.clear();
    while (r.peek().type != JsonTok::end_array) {
      if (!JsonCodec<X>::read(r, v.emplace_back())) return false;
    }
    r.next();
    return true;
  }
  static void write(JsonWriter& w, const std::vector<X>& v) {
    w.begin_array();
    for (const X& e : v) JsonCodec<X>::write(w, e);
    w.end_array();
  }
};

// Text maps and maps of records: members in byte order of the keys (std::map's
// order); a key given twice keeps its last value.
template <class X>
struct JsonCodec<std::map<std::string, X>> {
  static bool read(JsonReader& r, std::map<std::string, X>& v) {
    if (r.peek().type != JsonTok::begin_object) return r.invalid_type("a map");
    r.next();
    v.clear();
    while (r.peek().type != JsonTok::end_object) {
      std::string key(r.text(r.peek()));
      r.next();
      X value{};
      if (!JsonCodec<X>::read(r, value)) return false;
      v.insert_or_assign(std::move(key), std::move(value));
    }
    r.next();
    return true;
  }
  static void write(JsonWriter& w, const std::map<std::string, X>& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      JsonCodec<X>::write(w, e);
    }
    w.end_object();
  }
};

namespace json_detail {

inline std::string list_words(const std::vector<std::string_view>& words) {
  if (words.empty()) return "no variants";
  if (words.size() == 1) return fmt::format("`{}`", words[0]);
  if (words.size() == 2) return fmt::format("`{}` or `{}`", words[0], words[1]);
  std::string s = "one of ";
  for (std::size_t i = 0; i < words.size(); ++i) s += fmt::format("{}`{}`", i ? ", " : "", words[i]);
  return s;
}

template <JsonEnumType E>
Result<E> enum_from_word(std::string_view word) {
  std::vector<std::string_view> all;
  for (const auto& [value, w] : JsonEnum<E>::words) {
    if (w == word) return value;
    all.push_back(w);
  }
  return fail(fmt::format("unknown variant `{}`, expected {}", word, list_words(all)));
}

template <JsonRecordType T>
struct RecordIo {
  static constexpr const auto& F = JsonRecord<T>::fields;
  static constexpr std::size_t N = record_field_count<T>();
  using Seq = std::make_index_sequence<N>;
  static_assert(N <= 64);

  template <class M>
  static bool read_member(const Field<T, M>& f, JsonReader& r, T& out) {
    return JsonCodec<M>::read(r, out.*(f.member));
  }

  template <std::size_t... I>
  static int match(std::string_view k, std::index_sequence<I...>) {
    int found = -1;
    (void)((std::get<I>(F).matches(k) ? (found = static_cast<int>(I), true) : false) || ...);
    return found;
  }

  template <std::size_t... I>
  static bool read_at(int idx, JsonReader& r, T& out, std::index_sequence<I...>) {
    bool ok = false;
    (void)((idx == static_cast<int>(I) ? (ok = read_member(std::get<I>(F), r, out), true) : false) || ...);
    return ok;
  }

  // The first required field (in table order) not given, or -1.
  template <std::size_t... I>
  static int first_missing(const std::bitset<64>& seen, std::size_t from, std::index_sequence<I...>) {
    int found = -1;
    (void)(((I >= from && std::get<I>(F).is_required && !seen[I]) ? (found = static_cast<int>(I), true)
                                                                  : false) ||
           ...);
    return found;
  }

  template <std::size_t... I>
  static std::string_view key_at(int idx, std::index_sequence<I...>) {
    std::string_view k;
    (void)((idx == static_cast<int>(I) ? (k = std::get<I>(F).key, true) : false) || ...);
    return k;
  }

  // Forge replies are objects; a record read from one takes no array form.
  static constexpr bool objects_only() {
    if constexpr (requires { JsonRecord<T>::objects_only; }) {
      return JsonRecord<T>::objects_only;
    } else {
      return false;
    }
  }

  static bool read(JsonReader& r, T& out) {
    const JsonToken& t = r.peek();
    std::bitset<64> seen;
    if (t.type == JsonTok::begin_object) {
      r.next();
      while (r.peek().type != JsonTok::end_object) {
        const std::string_view k = r.text(r.peek());
        r.next();
        const int idx = match(k, Seq{});
        if (idx < 0) {
          r.skip();
          continue;
        }
        if (seen[idx]) return r.fail(fmt::format("duplicate field `{}`", key_at(idx, Seq{})));
        seen[idx] = true;
        if (!read_at(idx, r, out, Seq{})) return false;
      }
      r.next();
      if (const int m = first_missing(seen, 0, Seq{}); m >= 0) {
        return r.fail(fmt::format("missing field `{}`", key_at(m, Seq{})));
      }
      return true;
    }
    if (t.type == JsonTok::begin_array && !objects_only()) {
      // The values in table order; never written, but accepted as readers have always done.
      const std::size_t n = r.array_size();
      if (n > N) return r.fail(fmt::format("invalid length {}, expected fewer elements in array", n));
      r.next();
      for (std::size_t i = 0; i < n; ++i) {
        if (!read_at(static_cast<int>(i), r, out, Seq{})) return false;
      }
      r.next();
      if (first_missing(seen, n, Seq{}) >= 0) {
        return r.fail(fmt::format("invalid length {}, expected {}", n, describe_record_array<T>()));
      }
      return true;
    }
    return r.invalid_type(describe_record_type<T>());
  }

  template <std::size_t... I>
  static void write_fields(JsonWriter& w, const T& v, std::index_sequence<I...>) {
    ((w.key(std::get<I>(F).key), write_one(w, v.*(std::get<I>(F).member))), ...);
  }
  template <class M>
  static void write_one(JsonWriter& w, const M& m) {
    JsonCodec<M>::write(w, m);
  }
  static void write(JsonWriter& w, const T& v) {
    w.begin_object();
    write_fields(w, v, Seq{});
    w.end_object();
  }
};

}  // namespace json_detail

template <JsonRecordType T>
struct JsonCodec<T> {
  static bool read(JsonReader& r, T& v) { return json_detail::RecordIo<T>::read(r, v); }
  static void write(JsonWriter& w, const T& v) { json_detail::RecordIo<T>::write(w, v); }
};

// An enumeration is its word; {"word": null} is accepted as the same value.
template <JsonEnumType E>
struct JsonCodec<E> {
  static bool read(JsonReader& r, E& v) {
    const JsonToken& t = r.peek();
    if (t.type == JsonTok::string) {
      auto e = json_detail::enum_from_word<E>(r.text(t));
      if (!e) return r.fail(e.error());
      v = *e;
      r.next();
      return true;
    }
    if (t.type == JsonTok::begin_object) {
      r.next();
      if (r.peek().type == JsonTok::end_object) return r.fail("invalid length 0, expected a single variant");
      auto e = json_detail::enum_from_word<E>(r.text(r.peek()));
      if (!e) return r.fail(e.error());
      r.next();
      if (r.peek().type != JsonTok::null) return r.invalid_type("unit variant");
      r.next();
      if (r.peek().type != JsonTok::end_object) return r.fail("invalid length 2, expected a single variant");
      r.next();
      v = *e;
      return true;
    }
    return r.invalid_type(fmt::format("enum {}", JsonEnum<E>::name));
  }
  static void write(JsonWriter& w, E v) {
    for (const auto& [value, word] : JsonEnum<E>::words) {
      if (value == v) {
        w.string(word);
        return;
      }
    }
    w.null();
  }
};

// Index of the field a key names (its table position), or the field count when
// the key names none.
template <JsonRecordType T>
std::size_t record_field_from_key(std::string_view key) {
  const int i = json_detail::RecordIo<T>::match(key, std::make_index_sequence<record_field_count<T>()>{});
  return i < 0 ? record_field_count<T>() : static_cast<std::size_t>(i);
}

// Reads one value at the reader's position into `out`, which holds the defaults.
template <class T>
bool read_value(JsonReader& r, T& out) {
  return JsonCodec<T>::read(r, out);
}

template <class T>
void write_value(JsonWriter& w, const T& v) {
  JsonCodec<T>::write(w, v);
}

// Reads a whole JSON text as one T: all or nothing.
template <class T>
Result<T> read_json(std::string_view text) {
  auto reader = JsonReader::from_text(text);
  if (!reader) return fail(std::move(reader.error()));
  T out{};
  if (!JsonCodec<T>::read(*reader, out)) return fail(reader->take_error());
  return out;
}

// Reads an already parsed value (command arguments, forge replies) by the same rules.
template <class T>
Result<T> read_json_value(const nlohmann::json& value) {
  JsonReader reader = JsonReader::from_value(value);
  T out{};
  if (!JsonCodec<T>::read(reader, out)) return fail(reader.take_error());
  return out;
}

inline constexpr std::string_view kBadPathText = "path contains invalid UTF-8 characters";

template <class T>
Result<std::string> write_json(const T& v, JsonWriter::Style style) {
  JsonWriter w(style);
  JsonCodec<T>::write(w, v);
  if (w.bad_path()) return fail(std::string(kBadPathText));
  return w.take();
}

template <class T>
Result<std::string> write_json_pretty(const T& v) {
  return write_json(v, JsonWriter::Style::pretty);
}

template <class T>
Result<std::string> write_json_compact(const T& v) {
  return write_json(v, JsonWriter::Style::compact);
}

}  // namespace kestrin
