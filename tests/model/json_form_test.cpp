// The text forms and the common reader rules every record shares.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model/accounts.hpp"
#include "model/import_list.hpp"
#include "model/json_record.hpp"
#include "model/settings.hpp"
#include "model/timestamp.hpp"

namespace kestrin {
namespace {

using namespace std::chrono;

// A tiny record for the value kinds the real records use.
struct Probe {
  // The default is not zero, so a test can tell a field that was left alone from one that was read
  // as 0.
  std::uint32_t count = 7;
  // An empty optional is written as null, not left out.
  std::optional<std::uint64_t> big;
  std::optional<double> ratio;
  // The map is ordered by key, so the written order does not depend on the order of insertion.
  std::map<std::string, std::string> refs;
  std::string word;
};

}  // namespace

// A specialization has to stand in a namespace that encloses its template, so the unnamed
// namespace is closed before this one and opened again after it.
template <>
struct JsonRecord<Probe> {
  // Appears in error messages, as in "expected struct Probe".
  static constexpr std::string_view name = "Probe";
  // The order here matters twice: it is the order in which keys are written, and the position of
  // each value when a record is read from an array.
  static constexpr auto fields = std::tuple{
      field("count", &Probe::count), field("big", &Probe::big),   field("ratio", &Probe::ratio),
      field("refs", &Probe::refs),   field("word", &Probe::word),
  };
};

namespace {

TEST(JsonForm, U32AcceptsOnlyPlainIntegersInRange) {
  struct Case {
    const char* text;
    bool ok;
    std::uint32_t value;
  };
  // The upper limit is 2^32 - 1 = 4294967295, and one more is refused. The written form counts as
  // well as the value: -0, 1.0 and 1e3 are whole numbers but not plain unsigned integers.
  const Case cases[] = {
      {"0", true, 0},           {"4294967295", true, 4294967295u},
      {"4294967296", false, 0}, {"-1", false, 0},
      {"-0", false, 0},         {"1.0", false, 0},
      {"1e3", false, 0},        {"\"5\"", false, 0},
      {"null", false, 0},       {"true", false, 0},
  };
  for (const Case& c : cases) {
    // The text is pasted in raw, so a case that wants a JSON string brings its own quotes.
    auto r = read_json<Probe>(std::string("{\"count\": ") + c.text + "}");
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (r.ok()) {
      EXPECT_EQ(r->count, c.value) << c.text;
    }
  }
  // A negative integer has the right type but a bad value, while 1.0 already has the wrong type;
  // the two messages differ accordingly.
  EXPECT_EQ(read_json<Probe>("{\"count\": -1}").error(), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(read_json<Probe>("{\"count\": 1.0}").error(), "invalid type: floating point `1.0`, expected u32");
  // 2^64 - 1 has no exact double, so this value would change if it passed through floating point
  // on the way.
  auto big = read_json<Probe>("{\"big\": 18446744073709551615}");
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(*big->big, 18446744073709551615ull);
}

TEST(JsonForm, FloatForm) {
  // Whole numbers keep a ".0", so they still read as floating point. Plain notation is used from
  // 0.00001 up to just below 1e16; beyond either end an exponent appears, with a plus sign when it
  // is positive. The sum 0.1 + 0.2 needs all 17 digits to read back as the same double.
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},
      {1280.0, "1280.0"},
      {-7.0, "-7.0"},
      {0.5, "0.5"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e16, "1e+16"},
      {1e100, "1e+100"},
      {9999999999999998.0, "9999999999999998.0"},
      {123.456, "123.456"},
      {-2.5e20, "-2.5e+20"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& [v, want] : cases) {
    std::string out;
    append_float(out, v);
    EXPECT_EQ(out, want);
    EXPECT_EQ(std::stod(out), v) << out;
  }
  // The function appends and never clears, so two non-finite values in one string give "nullnull".
  std::string nan;
  append_float(nan, std::numeric_limits<double>::quiet_NaN());
  append_float(nan, std::numeric_limits<double>::infinity());
  EXPECT_EQ(nan, "nullnull");
}

TEST(JsonForm, F64ReadsIntegersAndWritesNonFiniteAsNull) {
  // Integers and exponent forms are accepted for a double field: 1280 gives 1280.0 and 2.5e1 gives
  // 25.0. A null leaves the optional `y` empty.
  auto r = read_json<WindowGeom>(R"({"width": 1280, "height": -3, "x": 2.5e1, "y": null})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->width, 1280.0);
  EXPECT_EQ(r->height, -3.0);
  EXPECT_EQ(*r->x, 25.0);
  EXPECT_FALSE(r->y);
  // JSON has no infinity or NaN. Once written, the NaN in `x` looks the same as the empty optional
  // `y`.
  WindowGeom g;
  g.width = std::numeric_limits<double>::infinity();
  g.x = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(*write_json_compact(g), R"({"width":null,"height":0.0,"x":null,"y":null,"maximized":false})");
}

TEST(JsonForm, TimestampWrittenWithThreeSixOrNineDigits) {
  // The fraction takes the shortest of none, three, six or nine digits that loses nothing. 250 ms
  // needs three, 123456 us needs six, and 123456700 ns needs nine, with its trailing zeros kept.
  const Timestamp base = sys_days{2026y / March / 1} + 8h + 5min + 9s;
  EXPECT_EQ(format_timestamp(base), "2026-03-01T08:05:09Z");
  EXPECT_EQ(format_timestamp(base + 250ms), "2026-03-01T08:05:09.250Z");
  EXPECT_EQ(format_timestamp(base + 123456us), "2026-03-01T08:05:09.123456Z");
  EXPECT_EQ(format_timestamp(base + 123456700ns), "2026-03-01T08:05:09.123456700Z");
  EXPECT_EQ(format_timestamp(Timestamp{}), "1970-01-01T00:00:00Z");
  // One nanosecond before the epoch belongs to the previous second, so the split into seconds and
  // fraction has to round down, not towards zero.
  EXPECT_EQ(format_timestamp(Timestamp{} - 1ns), "1969-12-31T23:59:59.999999999Z");
}

TEST(JsonForm, TimestampAcceptedForms) {
  const Timestamp want = sys_days{2026y / March / 1} + 8h + 5min + 9s;
  // Each offset is taken off to reach UTC: 09:05:09+01:00 is 08:05:09, and 07:35:09-00:30 is
  // 08:05:09 too. Digits past the ninth are cut, not rounded, so .1234567899 gives 123456789 ns.
  const std::pair<const char*, Timestamp> good[] = {
      {"2026-03-01T08:05:09Z", want},
      {"2026-03-01t08:05:09z", want},
      {"2026-03-01 09:05:09+01:00", want},
      {"2026-03-01T09:05:09+0100", want},
      {"2026-03-01T09:05:09+01 00", want},
      {"2026-03-01T07:35:09-00:30", want},
      {"2026-03-01T08:05:09 UTC", want},
      {"2026-03-01T08:05:09utc  ", want},
      {"2026-03-01T08:05:09.250Z", want + 250ms},
      {"2026-03-01T08:05:09.123456Z", want + 123456us},
      {"2026-03-01T08:05:09.1234567899Z", want + 123456789ns},
      {"2026-03-01T08:05:09.5 Z", want + 500ms},
  };
  for (const auto& [text, t] : good) {
    auto r = parse_timestamp(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error();
    EXPECT_EQ(*r, t) << text;
  }
  // An offset is required and must include minutes. Dates and times that do not exist are refused,
  // not carried over into the next day. The date in year 1 is well formed, but a 64-bit count of
  // nanoseconds around 1970 reaches back only to 1677.
  const char* bad[] = {
      "2026-03-01T08:05:09",       "2026-03-01T08:05:09+01",
      "2026-03-01X08:05:09Z",      "2026-02-30T08:05:09Z",
      "2026-03-01T24:00:00Z",      "2026-03-01T08:05:09Z x",
      "2026-03-01T08:05:09.Z",     "2026-3-01T08:05:09Z",
      "0001-01-01T00:00:00Z",      "",
      "2026-03-01T08:05:09+25:00",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_timestamp(text).ok()) << text;
  EXPECT_EQ(parse_timestamp("2026-03-01T08:05:09").error(), "premature end of input");
}

TEST(JsonForm, StringEscaping) {
  std::string out;
  append_json_string(out, "a\"b\\c/\n\r\t\b\f\x01\x1f\x7f ü €");
  EXPECT_EQ(out, "\"a\\\"b\\\\c/\\n\\r\\t\\b\\f\\u0001\\u001f\x7f ü €\"");
  out.clear();
  // An invalid byte makes the call answer false, yet the output is still a complete string with
  // U+FFFD, the bytes EF BF BD, in place of that byte.
  EXPECT_FALSE(append_json_string(out, "bad\xff byte"));
  EXPECT_EQ(out, "\"bad\xEF\xBF\xBD byte\"");
}

TEST(JsonForm, PrettyAndCompactLayout) {
  Probe p;
  p.refs = {{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(*write_json_pretty(p),
            "{\n  \"count\": 7,\n  \"big\": null,\n  \"ratio\": null,\n  \"refs\": {\n    \"a\": \"1\",\n"
            "    \"b\": \"2\"\n  },\n  \"word\": \"\"\n}");
  // An empty container stays on one line as {} or [], even in the pretty form.
  p.refs.clear();
  EXPECT_EQ(*write_json_pretty(p),
            "{\n  \"count\": 7,\n  \"big\": null,\n  \"ratio\": null,\n  \"refs\": {},\n  \"word\": \"\"\n}");
  EXPECT_EQ(*write_json_compact(p), R"({"count":7,"big":null,"ratio":null,"refs":{},"word":""})");
  EXPECT_EQ(*write_json_pretty(std::vector<std::string>{}), "[]");
}

TEST(JsonForm, KeyRules) {
  struct Case {
    const char* text;
    // An asterisk means that reading must fail but the message is not compared.
    const char* error;  // nullptr: reads
  };
  // A repeated field of a record is an error, while a repeated key inside a map is not. Field
  // names match by exact case, so "Count" is an unknown key whose value is skipped without a type
  // check. An array fills the fields by position: it may stop early, but a sixth element has no
  // field among the five.
  const Case cases[] = {
      {R"({"count": 1, "count": 2})", "duplicate field `count`"},
      {R"({"refs": {"x": "1", "x": "2"}})", nullptr},
      {R"({"Count": "skipped", "other": [1, {"a": []}]})", nullptr},
      {R"({"word": null})", "invalid type: null, expected a string"},
      {R"({"refs": {"x": 1}})", "invalid type: integer `1`, expected a string"},
      {"\xEF\xBB\xBF{}", "byte-order mark at the start of the JSON text"},
      {"{} x", "*"},
      {"", "*"},
      {R"("text")", "invalid type: string \"text\", expected struct Probe"},
      {R"([3, null, 0.5])", nullptr},
      {R"([3, null, 0.5, {}, "w", 6])", "invalid length 6, expected fewer elements in array"},
  };
  for (const Case& c : cases) {
    auto r = read_json<Probe>(c.text);
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << c.text << ": " << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      if (std::string_view(c.error) != "*") {
        EXPECT_EQ(r.error(), c.error) << c.text;
      }
    }
  }
  // The later "x" wins in the map, and the skipped "Count" leaves `count` at its default of 7.
  auto last = read_json<Probe>(R"({"refs": {"x": "1", "x": "2"}, "Count": 9})");
  EXPECT_EQ(last->refs.at("x"), "2");
  EXPECT_EQ(last->count, 7u);
  // By position, 3 goes to `count`, null to `big` and 0.5 to `ratio`; the remaining fields are not
  // given.
  auto arr = read_json<Probe>(R"([3, null, 0.5])");
  EXPECT_EQ(arr->count, 3u);
  EXPECT_EQ(*arr->ratio, 0.5);
}

TEST(JsonForm, AliasCountsAsTheSameKey) {
  // The alias is for reading only; writing uses the main name.
  auto one = read_json<GhUser>(R"({"login": "o", "avatar_url": "https://a"})");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one->avatar_url, "https://a");
  EXPECT_EQ(*write_json_compact(*one), R"({"login":"o","name":null,"avatarUrl":"https://a"})");
  // Both spellings fill one field, so together they are a duplicate, reported under the main name.
  auto both = read_json<GhUser>(R"({"avatarUrl": "https://a", "avatar_url": "https://b"})");
  EXPECT_EQ(both.error(), "duplicate field `avatarUrl`");
}

TEST(JsonForm, EnumWordsAndObjectForm) {
  EXPECT_EQ(*forge_kind_from_name("gitlab"), ForgeKind::gitlab);
  EXPECT_EQ(forge_kind_from_name("GitHub").error(),
            "unknown variant `GitHub`, expected `github` or `gitlab`");
  EXPECT_FALSE(forge_kind_from_name(" github").ok());
  // An enum may also come as an object whose key is the word and whose value is null; a value such
  // as 1 is refused.
  EXPECT_EQ(read_json<Account>(R"({"forge": {"gitlab": null}})")->forge, ForgeKind::gitlab);
  EXPECT_FALSE(read_json<Account>(R"({"forge": {"gitlab": 1}})").ok());
  EXPECT_FALSE(read_json<Account>(R"({"forge": 1})").ok());
  // Keys match by exact case here too, and an unknown one gives the marker for a field to skip.
  EXPECT_EQ(rule_field_from_key("zip"), 7u);
  EXPECT_EQ(rule_field_from_key("Zip"), kRuleSkipField);
}

TEST(JsonForm, ImportListFile) {
  struct Case {
    const char* text;
    const char* error;
    std::vector<Item> items;
  };
  // Unlike the fields of Probe, `url` and `repos` are required, while missing flags read as false
  // and unknown keys are skipped. In the array form [[["x", true]]] the outer array is the file,
  // the next one its `repos`, and the innermost an item with "x" as `url` and true as `paused`. An
  // empty array therefore fails for lack of a required field.
  const Case cases[] = {
      {R"({"repos": [{"url": "https://x/a/b", "title": "T"}]})", nullptr, {{"https://x/a/b", false, false}}},
      {R"({"kestrinList": 1, "version": 2, "exported": "now", "repos": [{"url": "u", "paused": true,
           "watchOnly": true, "host": "h", "branch": null}]})",
       nullptr,
       {{"u", true, true}}},
      {R"({"repos": []})", nullptr, {}},
      {R"([[["x", true]]])", nullptr, {{"x", true, false}}},
      {R"({"repos": [{"paused": true}]})", "missing field `url`", {}},
      {R"({"repos": [{"URL": "u"}]})", "missing field `url`", {}},
      {R"({"repos": null})", "invalid type: null, expected a sequence", {}},
      {R"({})", "missing field `repos`", {}},
      {R"([[[]]])", "invalid length 0, expected struct Item with 3 elements", {}},
      {R"([])", "invalid length 0, expected struct Datei with 1 element", {}},
      {R"({"repos": []} trailing)", "*", {}},
      {"https://github.com/a/b\n", "*", {}},
  };
  for (const Case& c : cases) {
    auto r = read_import_list(c.text);
    if (!c.error) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
      EXPECT_EQ(*r, c.items) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      if (std::string_view(c.error) != "*") {
        EXPECT_EQ(r.error(), c.error) << c.text;
      }
    }
  }
  EXPECT_EQ(read_json<Rule>(R"("rule")").error(), "invalid type: string \"rule\", expected struct Rule");
}

TEST(JsonForm, ReadsAnAlreadyParsedValueByTheSameRules) {
  // Here the text has already been parsed elsewhere. Field matching and error messages must be the
  // same as when reading from text.
  auto rule = read_json_value<Rule>(nlohmann::json::parse(R"({"sourceAccount": "a", "zip": true})"));
  ASSERT_TRUE(rule.ok());
  EXPECT_TRUE(rule->zip);
  EXPECT_EQ(read_json_value<Rule>(nlohmann::json::parse(R"({"zip": "yes"})")).error(),
            "invalid type: string \"yes\", expected a boolean");
}

TEST(JsonForm, DeeplyNestedUnknownValuesAreSkipped) {
  // With 100,000 nested arrays, a skip that made one call per level could exhaust the stack. Both
  // the text reader and the reader of parsed values have to get past it and still find `count`.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string text = R"({"other": )" + deep + R"(, "count": 3})";
  auto r = read_json<Probe>(text);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->count, 3u);
  auto v = read_json_value<Probe>(nlohmann::json::parse(text));
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(v->count, 3u);
}

TEST(JsonForm, PartsFromValue) {
  // The result holds an optional: null is a successful read that gives no parts. That is why the
  // lines below dereference twice, first the result and then the optional.
  auto none = parts_from_value(nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  EXPECT_EQ(**parts_from_value(nlohmann::json::array()), Parts{});
  EXPECT_EQ(**parts_from_value(nlohmann::json::object()), Parts{});
  // Parts that are not given stay true, so [false] switches off the first one only.
  EXPECT_EQ(**parts_from_value(nlohmann::json::parse("[false]")), (Parts{false, true, true, true}));
  // "Wiki" is an unknown key because of its capital letter, so its number is ignored and no type
  // error arises.
  EXPECT_EQ(**parts_from_value(nlohmann::json::parse(R"({"lfs": false, "Wiki": 3})")),
            (Parts{true, false, true, true}));
  // There are four parts, so a fifth element is refused. The cases after it show that strings and
  // numbers do not pass for booleans, and that a bare boolean does not stand for the whole set.
  EXPECT_FALSE(parts_from_value(nlohmann::json::parse("[true,true,true,true,true]")).ok());
  EXPECT_FALSE(parts_from_value(nlohmann::json::parse(R"({"meta": "no"})")).ok());
  EXPECT_FALSE(parts_from_value(nlohmann::json::parse("[1]")).ok());
  EXPECT_FALSE(parts_from_value(true).ok());
}

}  // namespace
}  // namespace kestrin
