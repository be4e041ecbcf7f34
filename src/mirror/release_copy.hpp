#pragma once
// The pieces of copying releases to a backup that need no network: what a
// release's fingerprint is, which releases must be copied again, the limit on
// the size of one file, and the names GitLab's package registry takes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "forge/forge_calls.hpp"
#include "model/mirror_records.hpp"

namespace kestrin {

// 64-bit FNV-1a over the bytes, from the start value 0x14650fb0739d0383 (not
// the common offset basis). Stored fingerprints were made with exactly these
// constants, so they must never change.
std::uint64_t release_hash(std::string_view bytes);

// 16 lower-case hexadecimal digits over the release's name, body, pre-release
// flag and its files' names and sizes (in any order). The tag is not part of
// it: it is the key the fingerprint is stored under.
std::string release_fingerprint(const ForgeRelease& release);

// The release of the tag (exact), if any.
const ForgeRelease* find_release_by_tag(const std::vector<ForgeRelease>& releases, const std::string& tag);
// Whether the release has a file of exactly this name.
bool release_has_asset(const ForgeRelease& release, const std::string& name);

// Files larger than this are never copied (2,000,000,000 bytes). Tests lower
// it, so that none needs a large file; the setter gives the previous value.
inline constexpr std::uint64_t kReleaseFileLimit = 2'000'000'000;
std::uint64_t release_file_limit();
std::uint64_t set_release_file_limit(std::uint64_t bytes);

// The first release of `source` from `start` on that must be copied: its
// stored fingerprint is missing or differs, the backup has no release of its
// tag, or that release lacks one of its files (by exact name) that is not
// known to be over the limit. None when no release from `start` on needs it.
std::optional<std::size_t> next_changed_release(const std::vector<ForgeRelease>& source, std::size_t start,
                                                const TextMap& fingerprints,
                                                const std::vector<ForgeRelease>& backup);

// The package version a release's files go under on GitLab: ASCII letters,
// digits and ".", "_", "-", "+" kept, every other character "_" (GitLab's
// rule is ASCII), then each ".." made "._"; "0" for an empty result or a lone
// ".".
std::string gitlab_package_version(std::string_view tag);

// The package file name of a release file on GitLab, which takes only ASCII
// letters, digits, ".", "-" and "_": every other character becomes "_", a
// name of dots alone "datei". A name changed so gets "-" and 8 hexadecimal
// digits of its original's hash before its last extension, so two names that
// map to one ("app (x64).zip", "app [x64].zip") stay two files.
std::string gitlab_package_file(std::string_view asset_name);

}  // namespace kestrin
