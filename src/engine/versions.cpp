/*
 * Names, lists, prunes and deletes the ZIP snapshots of one repository branch in its backup
 * folder. A version's branch, time and short commit are read from its file name alone, so
 * version_file_name and parse_version_file_name must change together. A listing works out the
 * folder, scans it, parses each name, stats the candidates and sorts them newest first; pruning
 * relies on that order, and deleting a branch starts from the same listing. The remaining
 * functions keep a link file beside the snapshots and remove folders that have become empty. Most
 * failures on disk end quietly in an empty, shorter or unchanged result.
 */
#include "engine/versions.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "model/files.hpp"
#include "model/services.hpp"
#include "model/text.hpp"

namespace kestrin {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kZipEnding = ".zip";
constexpr std::string_view kShortcutName = "Repository.url";
// Used for writing and for parsing, where the length must match exactly; with another value, files
// already stored would no longer be listed.
constexpr std::size_t kShaLength = 7;

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool acceptable_segment(std::string_view segment) {
  // The explicit length 4 keeps the NUL in the set; built from the bare literal, the view would
  // end before it.
  static constexpr std::string_view kRefused("/\\:\0", 4);
  return !segment.empty() && segment != "." && segment != ".." &&
         segment.find_first_of(kRefused) == std::string_view::npos;
}

// Exactly `count` ASCII digits, as version_file_name writes them.
std::optional<int> fixed_digits(std::string_view text, std::size_t at, std::size_t count) {
  // Does no bounds check of its own: the caller must make sure that at + count lies within the
  // text. For "2024-03-09" with at 5 and count 2 the value goes 0, then 3.
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// "YYYY-MM-DD" and "HHMMSS" as local time.
std::optional<LocalDateTime> parse_local_name_time(std::string_view date, std::string_view time) {
  // These length checks come first because they keep every fixed position below inside the text.
  // Only digits and dashes are checked here, not ranges such as a month of 13.
  if (date.size() != 10 || date[4] != '-' || date[7] != '-' || time.size() != 6) return std::nullopt;
  const auto year = fixed_digits(date, 0, 4);
  const auto month = fixed_digits(date, 5, 2);
  const auto day = fixed_digits(date, 8, 2);
  const auto hour = fixed_digits(time, 0, 2);
  const auto minute = fixed_digits(time, 2, 2);
  const auto second = fixed_digits(time, 4, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  return resolve_local_time({*year, *month, *day, *hour, *minute, *second});
}

// One entry of a listing to a version of `name` and the sanitised branch `wanted`, or none. The name is
// parsed before anything is asked of the file system, so only candidates cost a stat.
std::optional<VersionFile> collect_version_file(int dir_fd, const fs::path& folder, const char* raw_name,
                                                unsigned char type, std::string_view name,
                                                std::string_view wanted) {
  // The cleaned text serves for parsing and display, while the raw bytes go to the stat and into
  // the path, so a name that is not valid UTF-8 still leads to its file.
  std::string file_name = to_valid_utf8(raw_name);
  auto parsed = parse_version_file_name(name, file_name);
  // Branches that differ only in ASCII case count as the same one, so a search for "main" also
  // finds files written for "Main".
  if (!parsed || !ascii_iequals(parsed->branch, wanted)) return std::nullopt;
  // Some file systems report no entry type; such an entry goes on to the stat, which decides.
  if (type != DT_REG && type != DT_UNKNOWN) return std::nullopt;
  struct stat st;
  // Without following links, a symbolic link is seen as a link and fails the regular-file test, so
  // it never counts as a version.
  if (::fstatat(dir_fd, raw_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return VersionFile{std::move(file_name),   folder / raw_name, std::move(parsed->branch),
                     std::move(parsed->sha), parsed->created,   static_cast<std::uint64_t>(st.st_size)};
}

std::vector<VersionFile> collect_version_files(const fs::path& folder, std::string_view name,
                                               std::string_view wanted) {
  std::vector<VersionFile> versions;
  DIR* dir = ::opendir(folder.c_str());
  // A folder that is missing or cannot be opened looks the same to the caller as one without
  // versions.
  if (dir == nullptr) return versions;
  // This descriptor belongs to the directory stream and ends with closedir, so it must not be
  // closed separately.
  const int dir_fd = ::dirfd(dir);
  // A read error ends the listing like its end: what was read so far is still a valid answer.
  while (const dirent* entry = ::readdir(dir)) {
    if (auto version = collect_version_file(dir_fd, folder, entry->d_name, entry->d_type, name, wanted)) {
      versions.push_back(std::move(*version));
    }
  }
  ::closedir(dir);
  return versions;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take only part of the data; the loop goes on with the rest. After 4 of 10 bytes,
    // 6 remain.
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// True when `name` in the folder is a regular file holding exactly `content`.
bool file_holds(int dir_fd, const char* name, std::string_view content) {
  const auto held = read_small_file(dir_fd, name, content.size());
  return held && *held == content;
}

// Temporary file, flush, rename over `name`, flush the folder. The temporary name is unique per process and
// call, so two writers of one folder never share a temporary file.
void replace_file_durably(int dir_fd, const char* name, std::string_view content) {
  static std::atomic<std::uint64_t> counter{0};
  const std::string temp = fmt::format(".{}.{}.{}.tmp", name, ::getpid(), counter.fetch_add(1));
  // O_EXCL makes the call fail rather than reuse an existing file. The temporary file lies in the
  // same folder as its target, so the rename stays within one file system and replaces the old
  // file in one step.
  const int fd = ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return;
  // The content is flushed before the rename, so that a crash does not leave the final name
  // pointing at data that never reached the disk.
  const bool written = write_all(fd, content) && ::fsync(fd) == 0;
  // Kept apart from the condition below so that the descriptor is closed even when writing failed.
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::renameat(dir_fd, temp.c_str(), dir_fd, name) != 0) {
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return;
  }
  ::fsync(dir_fd);
}

}  // namespace

std::optional<fs::path> repo_backup_folder(const fs::path& backup_dir, std::string_view host,
                                           std::string_view owner_path, std::string_view name) {
  fs::path folder = backup_dir;
  if (!is_github_host(host)) {
    // Unlike an owner segment, an unusable host is refused outright: leaving it out would put the
    // repository into the tree used for GitHub, which has no host level. Owner "group/sub" and
    // name "app" give group/sub/app for GitHub and host/group/sub/app for another host.
    if (!acceptable_segment(host)) return std::nullopt;
    folder /= std::string(host);
  }
  // Owner segments and the name are left out, not refused, when they are empty, "." or "..", or hold a
  // character no folder name may hold: existing backup trees are laid out that way. Only when nothing of
  // them is left is there no repository folder at all.
  bool any = false;
  auto append = [&](std::string_view segment) {
    if (!acceptable_segment(segment)) return;
    folder /= std::string(segment);
    any = true;
  };
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = owner_path.find('/', start);
    // On the last segment slash is npos, and substr cuts the oversized count to what is left. An
    // empty owner path yields one empty segment, which append skips.
    append(owner_path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  append(name);
  if (!any) return std::nullopt;
  return folder;
}

// The mapping cannot be reversed: "feature/x" becomes "feature+x", and so does "feature:x".
// Branches are therefore compared in their sanitised form. An underscore stays as it is, which the
// parser has to allow for.
std::string sanitize_branch_for_file_name(std::string_view branch) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  static constexpr std::string_view kForeignToFileNames = "\"*/:<>?\\|";
  std::string out;
  out.reserve(branch.size());
  for_each_code_point(branch, [&](UChar32 c, std::string_view raw) {
    if (c < 0) {
      out.append(kReplacement);
    } else if (c < 32 || (c >= 127 && c <= 159)) {
      out.push_back('-');
    } else if (c < 128 && kForeignToFileNames.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back('+');
    } else {
      out.append(raw);
    }
  });
  return out;
}

std::string version_file_name(std::string_view name, std::string_view branch, std::string_view commit,
                              const LocalDateTime& created) {
  const CivilTime wall = wall_clock(created);
  // Name "app", branch "feat_x" and commit "1a2b3c4d5e" give, for example,
  // "app_feat_x_2024-03-09_140502_1a2b3c4.zip".
  return fmt::format("{}_{}_{:04}-{:02}-{:02}_{:02}{:02}{:02}_{}{}", name,
                     sanitize_branch_for_file_name(branch), wall.year, wall.month, wall.day, wall.hour,
                     wall.minute, wall.second, commit.substr(0, kShaLength), kZipEnding);
}

std::optional<VersionName> parse_version_file_name(std::string_view name, std::string_view file_name) {
  if (!file_name.ends_with(kZipEnding)) return std::nullopt;
  std::string_view rest = file_name.substr(0, file_name.size() - kZipEnding.size());

  // From the right: sha, time, date; the remainder (name and branch) may itself hold "_".
  std::string_view pieces[3];
  // For "app_feat_x_2024-03-09_140502_1a2b3c4" the three cuts give "1a2b3c4", "140502" and
  // "2024-03-09", leaving "app_feat_x". Cutting from the left would break at the underscore inside
  // the branch.
  for (auto& piece : pieces) {
    const std::size_t cut = rest.rfind('_');
    if (cut == std::string_view::npos) return std::nullopt;
    piece = rest.substr(cut + 1);
    rest = rest.substr(0, cut);
  }
  const std::string_view sha = pieces[0];
  const std::string_view time = pieces[1];
  const std::string_view date = pieces[2];
  const std::string_view remainder = rest;
  if (remainder.empty()) return std::nullopt;

  if (sha.size() != kShaLength || !std::all_of(sha.begin(), sha.end(), is_hex_digit)) return std::nullopt;
  // The size test comes first: it keeps the index within the text and demands a branch of at least
  // one character. With the name "app", the remainder "app_" has 4 characters, not more than 3 +
  // 1, and is refused.
  if (remainder.size() <= name.size() + 1 || !remainder.starts_with(name) || remainder[name.size()] != '_') {
    return std::nullopt;
  }
  auto created = parse_local_name_time(date, time);
  if (!created) return std::nullopt;

  // Upper-case digits are accepted but handed on in lower case, so that the same short commit
  // always compares equal.
  std::string lower_sha(sha);
  std::transform(lower_sha.begin(), lower_sha.end(), lower_sha.begin(),
                 [](char c) { return ascii_lower(c); });
  return VersionName{std::string(remainder.substr(name.size() + 1)), std::move(lower_sha), *created};
}

std::vector<VersionFile> list_repo_versions(const fs::path& backup_dir, std::string_view host,
                                            std::string_view owner_path, std::string_view name,
                                            std::string_view branch) {
  const auto folder = repo_backup_folder(backup_dir, host, owner_path, name);
  if (!folder) return {};
  // File names hold the sanitised branch, so the wanted one has to go through the same mapping
  // before the comparison.
  auto versions = collect_version_files(*folder, name, sanitize_branch_for_file_name(branch));
  // Names carry whole seconds, so two versions can share an instant; the greater file name then
  // goes first, whatever order the directory gave.
  std::stable_sort(versions.begin(), versions.end(), [](const VersionFile& a, const VersionFile& b) {
    if (a.created.instant != b.created.instant) return a.created.instant > b.created.instant;
    return a.file_name > b.file_name;
  });
  return versions;
}

std::size_t prune_versions(const std::vector<VersionFile>& newest_first, std::uint32_t keep_versions) {
  // At least the newest version stays, even when 0 is asked for. The list must come newest first:
  // with 5 entries and 3 to keep, indexes 3 and 4 go. A file that cannot be deleted is not counted
  // and does not stop the rest.
  const std::size_t keep = std::max<std::uint32_t>(keep_versions, 1);
  std::size_t deleted = 0;
  for (std::size_t i = keep; i < newest_first.size(); ++i) {
    // unlink, not remove: a folder that took a version's place is never deleted.
    if (::unlink(newest_first[i].path.c_str()) == 0) ++deleted;
  }
  return deleted;
}

void write_repository_url(const fs::path& folder, std::string_view web_url) {
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  const std::string content = fmt::format("[InternetShortcut]\r\nURL={}\r\n", web_url);
  const std::string shortcut(kShortcutName);
  // Comparing first spares an unchanged link file the rewrite and its flushes.
  if (!file_holds(dir_fd, shortcut.c_str(), content)) replace_file_durably(dir_fd, shortcut.c_str(), content);
  ::close(dir_fd);
}

Status<std::error_code> remove_dir_if_empty(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return fail(std::error_code(errno, std::generic_category()));
  bool has_entry = false;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it has
  // to be zero before the loop.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view entry_name = entry->d_name;
    if (entry_name != "." && entry_name != "..") {
      has_entry = true;
      break;
    }
  }
  // An entry that could not be read is still an entry.
  if (errno != 0) has_entry = true;
  ::closedir(dir);
  // A folder that still holds something is left alone and reported as success, not as an error.
  if (has_entry) return ok_unit;
  // rmdir itself refuses a folder that is not empty, so a file added since the scan is kept and
  // the call reports an error.
  if (::rmdir(folder.c_str()) != 0) return fail(std::error_code(errno, std::generic_category()));
  return ok_unit;
}

DeletedItems delete_branch_versions(const fs::path& backup_dir, std::string_view host,
                                    std::string_view owner_path, std::string_view name,
                                    std::string_view branch) {
  DeletedItems deleted;
  for (const VersionFile& version : list_repo_versions(backup_dir, host, owner_path, name, branch)) {
    std::error_code ec;
    // remove returns false without an error when the file is already gone, so only files deleted
    // here add to the count and the bytes. The sizes are those taken during the listing.
    if (fs::remove(version.path, ec) && !ec) {
      ++deleted.count;
      deleted.bytes += version.size;
    }
  }
  return deleted;
}

void remove_repo_folder_if_empty(const fs::path& backup_dir, const fs::path& folder) {
  (void)remove_dir_if_empty(folder);
  // The parent comes second because it can only be empty once the repository folder is gone. Just
  // this one level is tried; folders further up stay.
  const fs::path parent = folder.parent_path();
  std::error_code ec;
  // The backup folder itself is never removed, even when empty. If the comparison fails, ec is set
  // and the parent is left alone too.
  if (!fs::equivalent(parent, backup_dir, ec) && !ec) (void)remove_dir_if_empty(parent);
}

}  // namespace kestrin
