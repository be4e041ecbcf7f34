#pragma once
// What a person sees first in a repository, read from one stored ZIP snapshot: the names in its top folder
// and its README. The forge's archive of a commit holds one top folder with the repository inside.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin {

// The most names of the top level that go into the overview, and the most that are held while the archive
// is walked (the overview takes the first ones in byte order of those met first).
inline constexpr std::size_t kOverviewEntries = 60;
inline constexpr std::size_t kOverviewNamesHeld = 120;
// The most bytes of a README that are read, from the archive or from the forge.
inline constexpr std::size_t kReadmeMaxBytes = 262'144;

struct SnapshotOverview {
  // Sorted by byte value; a folder ends in "/".
  std::vector<std::string> entries;
  // Both set or both none: the README's file name in its own letter case, and its text as UTF-8 (each
  // ill-formed sequence, a character cut at the byte limit included, as U+FFFD).
  std::optional<std::string> readme_name;
  std::optional<std::string> readme_text;

  bool operator==(const SnapshotOverview&) const = default;
};

// The README rank of a file name in the top level (lower is better), looked up in ASCII lower case; none
// for a name that is no README.
std::optional<int> readme_rank(std::string_view file_name);

// None when the file cannot be read as a ZIP archive (missing, no ZIP, cut short, damaged). Entries are
// only stated, never extracted; only the chosen README is inflated, and at most kReadmeMaxBytes of it. An
// encrypted README, or one that cannot be opened, leaves the overview without README. Blocking file work;
// never throws for a bad archive.
std::optional<SnapshotOverview> read_snapshot_overview(const std::filesystem::path& zip_file);

}  // namespace kestrin
