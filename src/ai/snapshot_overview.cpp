#include "ai/snapshot_overview.hpp"

#include <zip.h>

#include <algorithm>
#include <array>
#include <memory>
#include <set>

#include "model/text.hpp"

namespace kestrin {
namespace {

struct ArchiveClose {
  // Read-only: nothing to write back.
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct EntryClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The README's bytes, at most kReadmeMaxBytes; a read error keeps what came before it. None when the entry
// is encrypted or cannot be opened.
std::optional<std::string> read_readme(zip_t* archive, zip_uint64_t index) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, index, 0, &st) != 0) return std::nullopt;
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) return std::nullopt;
  std::unique_ptr<zip_file_t, EntryClose> file(zip_fopen_index(archive, index, 0));
  if (!file) return std::nullopt;
  // Small pieces into a text sized by the entry's own size: a README is mostly small, and a larger buffer
  // would cost more memory than the README itself.
  std::string bytes;
  if (st.valid & ZIP_STAT_SIZE)
    bytes.reserve(static_cast<std::size_t>(std::min<zip_uint64_t>(st.size, kReadmeMaxBytes)));
  std::array<char, 4'096> piece;
  while (bytes.size() < kReadmeMaxBytes) {
    const std::size_t want = std::min(piece.size(), kReadmeMaxBytes - bytes.size());
    const zip_int64_t got = zip_fread(file.get(), piece.data(), want);
    if (got <= 0) break;
    bytes.append(piece.data(), static_cast<std::size_t>(got));
  }
  return bytes;
}

}  // namespace

std::optional<int> readme_rank(std::string_view file_name) {
  const std::string name = ascii_lower(file_name);
  if (!name.starts_with("readme")) return std::nullopt;
  if (name == "readme.md") return 0;
  if (name == "readme.markdown") return 1;
  if (name == "readme.txt" || name == "readme") return 2;
  if (name == "readme.rst" || name == "readme.org" || name == "readme.adoc") return 3;
  if (name.ends_with(".md")) return 4;
  return 5;
}

std::optional<SnapshotOverview> read_snapshot_overview(const std::filesystem::path& zip_file) {
  int error = 0;
  std::unique_ptr<zip_t, ArchiveClose> archive(zip_open(zip_file.c_str(), ZIP_RDONLY, &error));
  if (!archive) return std::nullopt;

  std::set<std::string> names;  // byte order
  std::optional<zip_uint64_t> readme_index;
  std::string readme_name;
  int readme_best = 0;

  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    // Flags 0: libzip's own guess of the name's encoding (UTF-8, else CP437), always given as UTF-8.
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
    if (!(st.valid & ZIP_STAT_NAME) || !st.name) continue;
    const std::string_view full(st.name);
    const std::size_t slash = full.find('/');
    if (slash == std::string_view::npos) continue;  // at the archive's root
    const std::string_view rest = full.substr(slash + 1);
    if (rest.empty()) continue;  // the top folder itself

    const std::size_t inner = rest.find('/');
    const bool in_folder = inner != std::string_view::npos;
    const std::string_view name = in_folder ? rest.substr(0, inner) : rest;
    if (!name.empty() && names.size() < kOverviewNamesHeld)
      names.emplace(in_folder ? std::string(name) + "/" : std::string(name));
    if (in_folder) continue;

    // Also after the set is full: the README may come late in the archive.
    const std::optional<int> rank = readme_rank(name);
    if (rank && (!readme_index || *rank < readme_best)) {
      readme_index = static_cast<zip_uint64_t>(i);
      readme_name = std::string(name);
      readme_best = *rank;
    }
  }

  SnapshotOverview overview;
  for (const std::string& n : names) {
    if (overview.entries.size() == kOverviewEntries) break;
    overview.entries.push_back(n);
  }
  if (readme_index) {
    if (auto bytes = read_readme(archive.get(), *readme_index)) {
      overview.readme_name = std::move(readme_name);
      overview.readme_text = to_valid_utf8(*bytes);
    }
  }
  return overview;
}

}  // namespace kestrin
