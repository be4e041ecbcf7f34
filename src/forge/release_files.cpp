/*
 * Turns the names and texts of a forge release into what is stored on disk, and decides which of
 * its assets are wanted. The functions share no state and return new values. Both name cleaners
 * walk their input code point by code point and end with the same check for results made of dots.
 * A user's filter goes through split_patterns first; filter_takes relies on its lower-case output,
 * lowers the asset name itself and tests patterns as globs or substrings.
 */
#include "forge/release_files.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "model/text.hpp"

namespace kestrin {

namespace {

// A negative value is no code point and is refused before ICU is asked. The N mask covers all
// number categories, so "²" counts as well as "7".
bool letter_or_digit(UChar32 c) {
  if (c < 0) return false;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  return (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
}

// Also true for empty text, which is how an empty name reaches the fallbacks below.
bool only_dots(std::string_view text) { return text.find_first_not_of('.') == std::string_view::npos; }

bool contains(std::string_view text, char c) { return text.find(c) != std::string_view::npos; }

}  // namespace

std::string release_folder_name(std::string_view tag) {
  std::string out;
  out.reserve(tag.size());
  // One "_" per code point, not per byte, and kept characters retain their own bytes: "v1/β:2"
  // becomes "v1_β_2".
  for_each_code_point(tag, [&](UChar32 c, std::string_view raw) {
    const bool keep = letter_or_digit(c) || c == '-' || c == '_' || c == '.' || c == '+' || c == '(' ||
                      c == ')' || c == ' ';
    if (keep) {
      out.append(raw);
    } else {
      out.push_back('_');
    }
  });
  if (only_dots(out)) return "release";
  return out;
}

std::string release_file_name(std::string_view asset_name) {
  static constexpr std::string_view kReplaced = "<>:\"/\\|?*";
  std::string out;
  out.reserve(asset_name.size());
  for_each_code_point(asset_name, [&](UChar32 c, std::string_view raw) {
    const bool control = (c >= 0 && c <= 0x1F) || (c >= 0x7F && c <= 0x9F);
    // The range check must come before the cast: U+013A cut down to a char would be 0x3A, the
    // colon, and a harmless letter would be replaced.
    const bool replaced = control || (c >= 0 && c < 0x80 && contains(kReplaced, static_cast<char>(c)));
    if (replaced) {
      out.push_back('_');
    } else {
      out.append(raw);
    }
  });
  if (only_dots(out)) return "datei";
  return out;
}

bool is_single_path_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return !contains(name, '/') && !contains(name, '\\') && !contains(name, '\0');
}

// For example " *.ZIP; ;!Debug" gives "*.zip" and "!debug".
std::vector<std::string> split_patterns(std::string_view filter) {
  std::vector<std::string> patterns;
  while (true) {
    const std::size_t cut = filter.find_first_of(",;\n");
    const std::string_view piece = trim_white_space(filter.substr(0, cut));
    if (!piece.empty()) patterns.push_back(lowercase(piece));
    // Must leave before the line below, where npos + 1 would wrap to 0, remove nothing and loop
    // forever.
    if (cut == std::string_view::npos) break;
    filter.remove_prefix(cut + 1);
  }
  return patterns;
}

bool glob_match(std::string_view pattern, std::string_view name) {
  // Greedy matching that returns to the last "*" on a mismatch and lets it take one more byte: the same
  // answer as trying every suffix, shortest skip first, without the exponential cost of several stars.
  std::size_t p = 0, n = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    // The star is tested before the literal comparison, so that a "*" in the name cannot use it up
    // as an ordinary byte.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      // With "*ab" on "aab", "b" fails against the second "a"; the star then swallows the first
      // "a" and matching resumes at byte 1, which succeeds.
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {

bool pattern_matches(std::string_view pattern, std::string_view name) {
  if (contains(pattern, '*') || contains(pattern, '?')) return glob_match(pattern, name);
  return name.find(pattern) != std::string_view::npos;
}

}  // namespace

bool filter_takes(const std::vector<std::string>& patterns, std::string_view asset_name) {
  // Matching compares bytes, so the name has to be lowered just as the patterns were.
  const std::string name = lowercase(asset_name);
  for (const std::string& p : patterns) {
    if (!p.starts_with('!')) continue;
    const std::string_view excluded = trim_white_space(std::string_view(p).substr(1));
    // A lone "!" is ignored; as an empty substring it would be found in every name and exclude
    // everything.
    if (!excluded.empty() && pattern_matches(excluded, name)) return false;
  }
  bool any_inclusion = false;
  for (const std::string& p : patterns) {
    if (p.starts_with('!')) continue;
    any_inclusion = true;
    if (pattern_matches(p, name)) return true;
  }
  return !any_inclusion;
}

std::string release_notes(const ForgeRelease& release, std::string_view kind, std::string_view source) {
  std::string kind_word;
  if (kind == "nightly") {
    kind_word = "Nightly";
  } else if (kind == "pre") {
    kind_word = pick_text("Vorschau", "Pre-release");
  } else {
    kind_word = pick_text("Stabil", "Stable");
  }
  const std::string& title = release.name.empty() ? release.tag : release.name;
  return fmt::format("# {}\n\n- Tag: {}\n- {}: {}\n- {}: {}\n- {}: https://{}\n\n{}\n", title, release.tag,
                     pick_text("Art", "Kind"), kind_word, pick_text("Veröffentlicht", "Published"),
                     release.published.value_or("–"), pick_text("Quelle", "Source"), source, release.body);
}

}  // namespace kestrin
