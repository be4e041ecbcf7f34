/*
 * Decides which releases a backup still needs and derives the names their files get on GitLab. A
 * caller walks the source list with next_changed_release, passing the last index plus one, and
 * stores release_fingerprint once a release is complete; the next job's walk compares against that
 * value. Fingerprints and altered file names both rest on release_hash, so a change there affects
 * both. The size limit is the only shared state.
 */
#include "mirror/release_copy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "model/text.hpp"

namespace kestrin {
namespace {

std::atomic<std::uint64_t> file_limit{kReleaseFileLimit};

bool ascii_alnum(UChar32 c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Every character but ASCII letters, digits and `extra` as one "_"; a
// malformed UTF-8 sequence counts as one character.
std::string keep_ascii(std::string_view text, std::string_view extra) {
  std::string out;
  for_each_code_point(text, [&](UChar32 c, std::string_view raw) {
    // The range check must precede the cast: U+012E cut to one byte would be 0x2E and pass as ".".
    if (ascii_alnum(c) || (c > 0 && c < 0x80 && extra.find(static_cast<char>(c)) != std::string_view::npos))
      out += raw;
    else
      out += '_';
  });
  return out;
}

}  // namespace

// The pointer leads into `releases` and holds only while that vector lives unchanged.
const ForgeRelease* find_release_by_tag(const std::vector<ForgeRelease>& releases, const std::string& tag) {
  for (const ForgeRelease& r : releases)
    if (r.tag == tag) return &r;
  return nullptr;
}

bool release_has_asset(const ForgeRelease& release, const std::string& name) {
  return std::any_of(release.assets.begin(), release.assets.end(),
                     [&](const ReleaseAsset& a) { return a.name == name; });
}

std::uint64_t release_hash(std::string_view bytes) {
  std::uint64_t value = 0x14650fb0739d0383ULL;
  // Unsigned, so bytes from 0x80 up are not sign-extended into the upper bits of the XOR.
  for (unsigned char b : bytes) {
    value ^= b;
    value *= 0x100000001b3ULL;
  }
  return value;
}

std::string release_fingerprint(const ForgeRelease& release) {
  std::vector<std::string> assets;
  // An unknown size counts as 0, so a size that becomes known later changes the fingerprint.
  for (const ReleaseAsset& a : release.assets)
    assets.push_back(fmt::format("{}:{}", a.name, a.size.value_or(0)));
  std::sort(assets.begin(), assets.end());
  std::string joined;
  for (const std::string& a : assets) joined += (joined.empty() ? "" : ",") + a;
  const std::string text = fmt::format("{}\x01{}\x01{}\x01{}", release.name, release.body,
                                       release.prerelease ? "true" : "false", joined);
  return fmt::format("{:016x}", release_hash(text));
}

std::uint64_t release_file_limit() { return file_limit.load(); }
std::uint64_t set_release_file_limit(std::uint64_t bytes) { return file_limit.exchange(bytes); }

std::optional<std::size_t> next_changed_release(const std::vector<ForgeRelease>& source, std::size_t start,
                                                const TextMap& fingerprints,
                                                const std::vector<ForgeRelease>& backup) {
  const std::uint64_t limit = release_file_limit();
  for (std::size_t i = start; i < source.size(); ++i) {
    const ForgeRelease& release = source[i];
    const auto stored = fingerprints.find(release.tag);
    if (stored == fingerprints.end() || stored->second != release_fingerprint(release)) return i;
    const ForgeRelease* copy = find_release_by_tag(backup, release.tag);
    if (!copy) return i;
    // Files known to be over the limit are passed over, or their release would come up again on
    // every job.
    for (const ReleaseAsset& asset : release.assets)
      if ((!asset.size || *asset.size <= limit) && !release_has_asset(*copy, asset.name)) return i;
  }
  return std::nullopt;
}

std::string gitlab_package_version(std::string_view tag) {
  const std::string kept = keep_ascii(tag, "._-+");
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // Pairs are taken from the left, so "a...b" gives "a._.b" and no ".." remains.
    if (kept[i] == '.' && i + 1 < kept.size() && kept[i + 1] == '.') {
      out += "._";
      ++i;
    } else {
      out += kept[i];
    }
  }
  if (out.empty() || out == ".") return "0";
  return out;
}

std::string gitlab_package_file(std::string_view asset_name) {
  std::string out = keep_ascii(asset_name, ".-_");
  // Also true for an empty name, which becomes "datei" too.
  if (std::all_of(out.begin(), out.end(), [](char c) { return c == '.'; })) out = "datei";
  if (out == asset_name) return out;
  const std::string mark = "-" + fmt::format("{:016x}", release_hash(asset_name)).substr(0, 8);
  const std::size_t dot = out.rfind('.');
  // Without a dot, or with only a leading one, the mark goes at the end; "a b.tar.gz" becomes
  // "a_b.tar", the mark, then ".gz".
  if (dot == std::string::npos || dot == 0) return out + mark;
  return out.substr(0, dot) + mark + out.substr(dot);
}

}  // namespace kestrin
