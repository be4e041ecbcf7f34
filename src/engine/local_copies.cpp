#include "engine/local_copies.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>

#include "forge/repo_path.hpp"
#include "model/files.hpp"
#include "model/text.hpp"

namespace kestrin {
namespace fs = std::filesystem;

namespace {

// The copy's place below its base folder; none when the path check refuses it.
std::optional<fs::path> relative_copy_path(const RepoEntry& repo, bool wiki) {
  if (!is_valid_repo_path(repo.host, repo.owner, repo.name)) return std::nullopt;
  fs::path rel = sanitize_path_segment(repo.host);
  std::string_view owner = repo.owner;
  while (true) {
    const std::size_t slash = owner.find('/');
    rel /= sanitize_path_segment(owner.substr(0, slash));
    if (slash == std::string_view::npos) break;
    owner.remove_prefix(slash + 1);
  }
  return rel / (sanitize_path_segment(repo.name) + (wiki ? ".wiki.git" : ".git"));
}

constexpr std::size_t kMaxFileName = 255;  // bytes, on every file system the folder may be on
constexpr std::string_view kBundlePrefix = "kestrin-bundle-";
constexpr std::size_t kBundleRandom = 6;

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_alnum(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool staged_file_name(std::string_view name) {
  std::size_t digits = 0;
  while (digits < name.size() && ascii_digit(name[digits])) ++digits;
  return digits > 0 && digits < name.size() && name[digits] == '-';
}

bool bundle_folder_name(std::string_view name) {
  if (!name.starts_with(kBundlePrefix) || name.size() != kBundlePrefix.size() + kBundleRandom) return false;
  for (char c : name.substr(kBundlePrefix.size()))
    if (!ascii_alnum(c)) return false;
  return true;
}

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

StagingFile::~StagingFile() {
  if (path_.empty()) return;  // moved from
  fd_.reset();
  std::error_code ignored;
  fs::remove(path_, ignored);
}

Result<StagingFile, std::error_code> create_staging_file(const fs::path& folder,
                                                         std::chrono::system_clock::time_point now,
                                                         std::string_view name) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::string prefix = fmt::format("{}-", ms);
  const std::string clean = sanitize_name(name);
  const fs::path wanted = folder / (prefix + std::string(first_bytes(clean, kMaxFileName - prefix.size())));
  int fd = ::open(wanted.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) return StagingFile(wanted, FileDescriptor(fd));
  if (errno != EEXIST) return fail(last_error());
  // Eight random digits and a "-" go in between.
  const std::string suffix = "-" + std::string(first_bytes(clean, kMaxFileName - prefix.size() - 9));
  auto fresh = create_unique_file(folder, prefix, suffix);
  if (!fresh) return fail(fresh.error());
  fd = ::open(fresh->c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const std::error_code error = last_error();
    std::error_code ignored;
    fs::remove(*fresh, ignored);
    return fail(error);
  }
  return StagingFile(std::move(*fresh), FileDescriptor(fd));
}

void remove_staging_leftovers(const fs::path& temp_folder) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(temp_folder, ec))) return;
  std::vector<fs::path> names;
  for (fs::directory_iterator it(temp_folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code kind_ec;
    const bool folder = fs::is_directory(it->symlink_status(kind_ec));
    if (bundle_folder_name(name) || (staged_file_name(name) && !folder)) names.emplace_back(name);
  }
  // Reached again from the folder without following a link, so nothing outside it can go.
  for (const fs::path& name : names) remove_below(temp_folder, name);
}

fs::path copies_folder(const EngineState& state) {
  auto chosen = state.config.with([](const AppConfig& c) { return c.settings.mirror_dir; });
  if (chosen) return *chosen;
  return state.paths().data_folder / "Kopien";
}

fs::path interim_folder(const EngineState& state) { return state.paths().interim_folder; }

std::optional<fs::path> local_copy_path(const EngineState& state, const RepoEntry& repo, bool wiki) {
  std::optional<fs::path> rel = relative_copy_path(repo, wiki);
  if (!rel) return std::nullopt;
  return (repo.no_local ? interim_folder(state) : copies_folder(state)) / *rel;
}

fs::path mirror_temp_folder(const EngineState& state, bool interim) {
  return (interim ? interim_folder(state) : copies_folder(state)) / "_tmp";
}

void remove_interim_copy(const EngineState& state, const RepoEntry& repo) {
  const fs::path base = interim_folder(state);
  // Only the interim form of the paths lies inside it.
  if (!repo.no_local || !base.is_absolute()) return;
  std::optional<fs::path> copy = relative_copy_path(repo, false);
  std::optional<fs::path> wiki = relative_copy_path(repo, true);
  if (!copy || !wiki) return;
  remove_below(base, *copy);
  remove_below(base, *wiki);
  remove_empty_folders_below(base, copy->parent_path());
}

bool remove_unused_interim_copy(EngineState& state, const RepoEntry& repo) {
  auto marked = [&] { return state.busy.with([&](const auto& busy) { return busy.contains(repo.id); }); };
  if (marked()) return false;
  // Taken without telling the page: nothing the user would see happens to the repository.
  if (!state.claim_repo(repo.id)) return false;
  // A job takes its mark before its claim: one that is marked now may be between two claims of its work.
  const bool unused = !marked();
  if (unused) remove_interim_copy(state, repo);
  state.store_repo_activity(repo.id, RepoIdle{});
  return unused;
}

void clean_up_interim_copies(EngineState& state) {
  const std::vector<RepoEntry> repos = state.config.with([](const AppConfig& c) {
    std::vector<RepoEntry> out;
    for (const RepoEntry& r : c.repos)
      if (r.no_local) out.push_back(clone_repo_entry(r));
    return out;
  });
  for (const RepoEntry& repo : repos) (void)remove_unused_interim_copy(state, repo);
  // Every job stages its files there, so the folder goes only while no job can be using it.
  if (state.any_repo_activity() || !state.busy.with([](const auto& busy) { return busy.empty(); })) return;
  std::error_code ec;
  fs::remove_all(mirror_temp_folder(state, true), ec);
}

}  // namespace kestrin
