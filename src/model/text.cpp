/*
 * Turns raw bytes and numbers into texts for display, file names, URLs and lookup keys, and adds
 * up the sizes in a folder tree. The two sanitizers, to_valid_utf8 and first_chars hand a callback
 * to for_each_code_point, and each decides for itself what an ill-formed sequence becomes. Other
 * functions refine a simpler one: format_size_shown rewrites the result of format_size,
 * base64url_encode that of base64_encode, and repo_key_lowercase sends its joined key through
 * lowercase. The language flag is the one piece of state shared between calls.
 */
#include "model/text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>

namespace kestrin {

namespace {

// Length of the Unicode white-space character encoded at the start of s, or 0.
std::size_t space_len(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c < 0x80) return 0;
  // U+0085 and U+00A0, encoded as C2 85 and C2 A0. Both bytes must match, because A0 also ends
  // other characters, such as "à" (C3 A0).
  if (s.size() >= 2 && c == 0xC2 &&
      (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xA0)) {
    return 2;
  }
  if (s.size() < 3) return 0;
  const auto c1 = static_cast<unsigned char>(s[1]);
  const auto c2 = static_cast<unsigned char>(s[2]);
  if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
  if (c == 0xE2 && c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character that ends s, or 0.
std::size_t trailing_space_len(std::string_view s) {
  // Tries the last one, two and three bytes, three being the longest encoding space_len knows. The
  // length must equal n: for the tail " x" space_len gives 1, not 2, so a blank followed by
  // another character is not taken for the end.
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    const auto tail = s.substr(s.size() - n);
    if (space_len(tail) == n) return n;
  }
  return 0;
}

// Only the flag itself is shared; nothing is ordered by it, so relaxed accesses suffice.
std::atomic<bool> g_ui_english{false};

// The units are powers of 1024, although format_size labels them KB, MB and GB.
constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = kKiB * 1024;
constexpr std::uint64_t kGiB = kMiB * 1024;

// fmt rounds the exact binary value with ties to even (1.5 → 2, 2.5 → 2) and, unlike printf, never takes
// the decimal point from the process locale, which the desktop shell sets from the environment.
std::string decimal_with_comma(double value, int decimals) {
  std::string text = fmt::format("{:.{}f}", value, decimals);
  std::replace(text.begin(), text.end(), '.', ',');
  return text;
}

bool keeps_in_segment(UChar32 c) {
  // U8_NEXT reports an ill-formed sequence as a negative value, which is no code point to look up
  // properties for.
  if (c < 0) return false;
  if (c == '-' || c == '_' || c == '.') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  return (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;  // Nd, Nl and No: digits of every script, ², Ⅻ, ½
}

std::uint64_t size_of_open_folder(int dir_fd) {
  // fdopendir owns dir_fd from here on; closedir releases it.
  DIR* dir = ::fdopendir(dir_fd);
  // A failed fdopendir leaves the descriptor with the caller, so it is closed here. Thus dir_fd is
  // used up on every path and callers must not close it again.
  if (dir == nullptr) {
    ::close(dir_fd);
    return 0;
  }
  std::uint64_t total = 0;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    // Following these two would walk the same folder again or climb to its parent, and the
    // recursion would leave the tree.
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW: should the folder be swapped for a link after the stat, it is not followed.
      int child = ::openat(dir_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // The child call closes its own descriptor. This level keeps dir_fd open meanwhile, so a
      // walk holds one descriptor for each level of nesting; a folder that cannot be opened adds
      // nothing.
      if (child >= 0) total += size_of_open_folder(child);
    } else {
      // This is the length of the file, not the disk blocks it occupies, and a file with two hard
      // links in the tree counts twice.
      total += static_cast<std::uint64_t>(st.st_size);
    }
  }
  ::closedir(dir);
  return total;
}

}  // namespace

bool ui_english() { return g_ui_english.load(std::memory_order_relaxed); }

void set_ui_english(bool english) { g_ui_english.store(english, std::memory_order_relaxed); }

std::string pick_text(std::string_view german, std::string_view english) {
  return std::string(ui_english() ? english : german);
}

std::string format_size(std::uint64_t bytes) {
  // The unit is chosen from the exact byte count before rounding, so 1048575 bytes, one short of a
  // MiB, give "1024 KB" and not "1,0 MB".
  if (bytes < kKiB) return fmt::format("{} B", bytes);
  const double size = static_cast<double>(bytes);
  if (bytes < kMiB) return fmt::format("{:.0f} KB", size / static_cast<double>(kKiB));
  if (bytes < kGiB) return decimal_with_comma(size / static_cast<double>(kMiB), 1) + " MB";
  return decimal_with_comma(size / static_cast<double>(kGiB), 2) + " GB";
}

std::string format_size_shown(std::uint64_t bytes) {
  std::string text = format_size(bytes);
  // The only comma format_size writes is the decimal one.
  if (ui_english()) std::replace(text.begin(), text.end(), ',', '.');
  return text;
}

std::string format_repo_count(std::uint64_t count) {
  if (count == 1) return "1 Repository";
  return fmt::format("{} Repositories", count);
}

std::string sanitize_path_segment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Kept characters are copied as their original bytes and replaced ones shrink to one byte, so
  // the result is never longer than the input. Different texts can meet in one segment: "a/b" and
  // "a b" both give "a_b".
  for_each_code_point(text, [&](UChar32 c, std::string_view raw) {
    if (keeps_in_segment(c)) {
      out.append(raw);
    } else {
      out.push_back('_');
    }
  });
  return out;
}

std::string sanitize_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_code_point(text, [&](UChar32 c, std::string_view raw) {
    // Only the plain blank is let through; a no-break space still becomes "_". "v1 (beta)/x" gives
    // "v1 (beta)_x".
    if (keeps_in_segment(c) || c == '(' || c == ')' || c == ' ') {
      out.append(raw);
    } else {
      out.push_back('_');
    }
  });
  return out;
}

std::uint64_t folder_size(const std::filesystem::path& folder) {
  // The starting folder may be given through a link, which this open follows; O_NOFOLLOW applies
  // to the folders found below it.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  return size_of_open_folder(fd);
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Without the unsigned type, a byte from 0x80 up could be negative and the shift below would
    // index outside kHex. Encoding goes byte by byte, so "ü" (C3 BC) becomes "%C3%BC". "%" is
    // encoded too, so a second pass would change the text again.
    const auto byte = static_cast<unsigned char>(ch);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                            byte == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

std::optional<std::string> json_string_value(const nlohmann::json& value) {
  // get<std::string>() throws on any other kind of value, so the kind is tested first.
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

bool is_valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  // One bad byte grows to the three bytes of U+FFFD, so the result can exceed the reserved size.
  for_each_code_point(text, [&](UChar32 c, std::string_view raw) { out.append(c < 0 ? kReplacement : raw); });
  return out;
}

std::string_view first_bytes(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[cut] is the first byte left out, and it exists because the text is longer than limit. If
  // it is a continuation byte, the cut lies inside a character and moves back to its lead byte:
  // "aä" (61 C3 A4) with limit 2 goes from cut 2 to 1 and gives "a".
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string first_chars(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  std::size_t bytes = 0;
  for_each_code_point(text, [&](int32_t, std::string_view raw) {
    // The walk cannot be stopped early, so the callback goes on to the end of the text and merely
    // stops adding. "äöü" with limit 2 leaves bytes at 4.
    if (count < limit) {
      ++count;
      bytes += raw.size();
    }
  });
  return std::string(text.substr(0, bytes));
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string lowercase(std::string_view text) {
  // The root locale ("") gives the language-independent full mapping: "İ" becomes "i̇", never a Turkish
  // "i", and a final sigma becomes "ς", whatever the user's locale is.
  std::string lower;
  // The sink appends to lower, and the size is just a hint, since lower-casing can change the
  // length: "İ" takes two bytes, its lower-case form three.
  icu::StringByteSink<std::string> sink(&lower, static_cast<int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
                            nullptr, status);
  // On an error the input is returned, not whatever part has reached the sink.
  if (U_FAILURE(status)) return std::string(text);
  return lower;
}

std::string repo_key_lowercase(std::string_view host, std::string_view owner_path, std::string_view name) {
  std::string key;
  key.reserve(host.size() + owner_path.size() + name.size() + 2);
  key.append(host).append(":").append(owner_path).append("/").append(name);
  return lowercase(key);
}

std::optional<std::string> read_lang_arg(const std::vector<std::string>& args) {
  auto it = std::find(args.begin(), args.end(), "--lang");
  // Only the first "--lang" counts: "--lang fr --lang de" gives none. The second test keeps a
  // switch at the very end from being read past.
  if (it == args.end() || std::next(it) == args.end()) return std::nullopt;
  std::string word = *std::next(it);
  // Only ASCII matters: no other character lower-cases to a letter of "de" or "en".
  std::transform(word.begin(), word.end(), word.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  if (word == "de" || word == "en") return word;
  return std::nullopt;
}

std::optional<std::string> read_lang_arg(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return read_lang_arg(args);
}

std::string_view trim_white_space(std::string_view s) {
  while (std::size_t n = space_len(s)) s.remove_prefix(n);
  while (std::size_t n = trailing_space_len(s)) s.remove_suffix(n);
  return s;
}

std::string base64_encode(std::string_view bytes) {
  // Every started group of three bytes takes four characters: 3 bytes need 4, 4 bytes need 8.
  // EVP_EncodeBlock also writes a closing zero, which lands on the string's own terminator and is
  // not counted in n.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  std::string out = base64_encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  // Example: the bytes FB FF encode to "+/8=", lose the padding and end as "-_8".
  for (char& c : out) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return out;
}

}  // namespace kestrin
