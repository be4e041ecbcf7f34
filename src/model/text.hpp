#pragma once
// Small text and naming helpers every subsystem uses: the German/English choice, size and count texts,
// file-name-safe segments, folder sizes, URL segment encoding, JSON string reading and backup keys.
#include <unicode/utf8.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin {

// The process-wide language flag: false (the default) is German, true is English. Every text choice reads it
// at the moment of the choice, so a text built before a switch keeps the old language.
bool ui_english();
void set_ui_english(bool english);

// A copy of `english` when the flag is set, else of `german`.
std::string pick_text(std::string_view german, std::string_view english);

// "0 B" … "1023 B", then "1 KB" (no decimals), "1,5 MB" (one decimal), "1,00 GB" (two decimals, also for
// 1024 GB and more). The decimal separator is a comma, there is no thousands separator, ties round to even.
std::string format_size(std::uint64_t bytes);

// format_size with the decimal sign of the language flag: a point in English ("1.5 MB"), the comma in German.
// For sizes inside texts chosen by pick_text; activity-log lines are German and keep format_size.
std::string format_size_shown(std::uint64_t bytes);

// "1 Repository", else "<count> Repositories"; the same in both languages.
std::string format_repo_count(std::uint64_t count);

// Every Unicode scalar value that is neither alphabetic nor numeric nor "-", "_", "." becomes one "_".
// Nothing is trimmed or collapsed: "." and ".." stay as they are, and callers must refuse them where a
// segment becomes a path. A malformed UTF-8 sequence counts as one character to replace.
std::string sanitize_path_segment(std::string_view text);

// For file names the user chooses the folder of: like sanitize_path_segment, but "(", ")" and the blank
// stay too. "." and ".." stay as they are.
std::string sanitize_name(std::string_view text);

// Total size in bytes of everything below `folder`, as the listing reports it; links are never followed
// and count with their own size. A folder that cannot be listed counts 0; unreadable entries are skipped.
// Blocks while it walks the tree.
std::uint64_t folder_size(const std::filesystem::path& folder);

// Every byte outside A–Z, a–z, 0–9, "-", ".", "_", "~" as "%XX" (upper-case hex), so a text such as
// "group/sub project" becomes the single path segment "group%2Fsub%20project".
std::string percent_encode(std::string_view text);

// Standard Base64 (RFC 4648 alphabet, "=" padding).
std::string base64_encode(std::string_view bytes);
// The URL-safe alphabet ("-" and "_" for "+" and "/") without "=" padding.
std::string base64url_encode(std::string_view bytes);

// The string held by a JSON string value; none for every other kind.
std::optional<std::string> json_string_value(const nlohmann::json& value);

// The text with every ill-formed UTF-8 sequence (each maximal ill-formed part) replaced by U+FFFD; valid
// text comes back unchanged. For file names and paths, which Linux keeps as bytes, before they are shown.
std::string to_valid_utf8(std::string_view text);

// Whether the text is well-formed UTF-8 throughout (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view text);

// Walks the text one Unicode scalar value at a time: `fn(c, raw)` gets the code point (negative for an
// invalid UTF-8 sequence) and the bytes it was read from.
template <class F>
void for_each_code_point(std::string_view text, F&& fn) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    fn(c, text.substr(start, i - start));
  }
}

// The first `limit` characters (Unicode scalar values; an invalid UTF-8 sequence counts as one); never
// cuts inside one.
std::string first_chars(std::string_view text, std::size_t limit);

// The longest start of the text of at most `limit` bytes that does not end
// inside a UTF-8 sequence (for limits of file names and stored texts).
std::string_view first_bytes(std::string_view text, std::size_t limit);

// The text without the Unicode white space at both ends.
std::string_view trim_white_space(std::string_view text);

// ASCII-only case folding, for host names, switches and protocol words.
char ascii_lower(char c);
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

// Full Unicode lower-casing without locale rules; invalid UTF-8 comes back unchanged.
std::string lowercase(std::string_view text);

// host ":" owner_path "/" name, lower-cased as a whole with full Unicode lower-casing (no locale rules), the
// key by which backups found on disk are matched with known repositories.
std::string repo_key_lowercase(std::string_view host, std::string_view owner_path, std::string_view name);

// The word after the first "--lang" switch, lower-cased, when it is "de" or "en"; none when the switch is
// missing, has no word after it or names another language. `args` excludes the program name.
std::optional<std::string> read_lang_arg(const std::vector<std::string>& args);
std::optional<std::string> read_lang_arg(int argc, const char* const* argv);

}  // namespace kestrin
