#pragma once
// The on-disk side of the backups: where a repository's folder lies below the backup folder, how stored ZIP
// snapshots of branch heads (versions) are named, read back, listed and pruned, the "Repository.url" shortcut
// and the removal of folders that became empty. Plain synchronous file-system functions: no locks, no state,
// and callers decide on which thread they run and what a failure means.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "model/local_time.hpp"
#include "model/result.hpp"

namespace kestrin {

// One stored version as read from a folder listing.
struct VersionFile {
  std::string file_name;       // the entry's name as UTF-8, ill-formed sequences replaced by U+FFFD
  std::filesystem::path path;  // the folder joined with the exact name (not the UTF-8 copy)
  std::string branch;          // the branch part exactly as in the name (already sanitised)
  std::string sha;             // the 7 hexadecimal digits of the name, lower case
  LocalDateTime created;       // the date and time of the name, read as local time
  std::uint64_t size = 0;      // bytes, as the listing reports them

  bool operator==(const VersionFile&) const = default;
};

// What a version file name holds besides the repository name.
struct VersionName {
  std::string branch;
  std::string sha;
  LocalDateTime created;

  bool operator==(const VersionName&) const = default;
};

// backup_dir, then the host unless it is the public GitHub host (ASCII case ignored), then one folder per
// "/"-separated segment of the owner path, then the name. A host that is empty, "." or "..", or holds "/",
// "\", ":" or NUL gives no folder: it would leave the backup folder or land in another host's tree, so
// callers must create, list and delete nothing for it. Owner segments and a name of that kind are left out;
// when none of them is left there is no folder either. Does not touch the disk.
std::optional<std::filesystem::path> repo_backup_folder(const std::filesystem::path& backup_dir,
                                                        std::string_view host, std::string_view owner_path,
                                                        std::string_view name);

// The branch as it appears inside version file names: characters a file name on another system cannot hold
// ('"' * / : < > ? \ |) become "+", control characters (below 32 and 127–159) "-", an ill-formed UTF-8
// sequence U+FFFD (as the listing reads it back); everything else stays.
std::string sanitize_branch_for_file_name(std::string_view branch);

// name "_" branch part "_" %Y-%m-%d_%H%M%S "_" sha7 ".zip", the time as the wall clock of `created` and sha7
// the first 7 characters of the commit id (all of a shorter one).
std::string version_file_name(std::string_view name, std::string_view branch, std::string_view commit,
                              const LocalDateTime& created);

// None unless `file_name` is a version of the repository `name` (byte-exact prefix). A wall-clock time that
// the local zone repeats gives its earlier instant; one it skips is no version.
std::optional<VersionName> parse_version_file_name(std::string_view name, std::string_view file_name);

// The plain-file versions of one repository and branch (branch compared after sanitising, ASCII case
// ignored), newest first; equal times order by file name, greater bytes first. Empty when there is no folder
// for the repository or the folder cannot be listed.
std::vector<VersionFile> list_repo_versions(const std::filesystem::path& backup_dir, std::string_view host,
                                            std::string_view owner_path, std::string_view name,
                                            std::string_view branch);

// Deletes the files of `newest_first` beyond the newest `keep_versions` (at least one is always kept) and
// gives how many deletions succeeded. A failed deletion (already gone, a folder) is skipped silently.
std::size_t prune_versions(const std::vector<VersionFile>& newest_first, std::uint32_t keep_versions);

// Writes "Repository.url" ("[InternetShortcut]" CR LF "URL=" address CR LF) into an existing folder unless it
// already holds exactly these bytes. The folder is never created; failures are ignored. The file is replaced
// whole (temporary file, flush, rename, folder flush), so a reader never sees a half-written shortcut.
void write_repository_url(const std::filesystem::path& folder, std::string_view web_url);

// What a deletion removed: how many files or folders, and their bytes as listed.
struct DeletedItems {
  std::size_t count = 0;
  std::uint64_t bytes = 0;
};

// Deletes the versions list_repo_versions gives for the branch; the versions of other branches stay. A
// failed deletion is skipped and not counted.
DeletedItems delete_branch_versions(const std::filesystem::path& backup_dir, std::string_view host,
                                    std::string_view owner_path, std::string_view name,
                                    std::string_view branch);

// Removes a repository's backup folder when it is empty, then the folder above it when that is empty too;
// never the backup folder itself, which that one is when the repository's folder lies directly in it.
void remove_repo_folder_if_empty(const std::filesystem::path& backup_dir,
                                 const std::filesystem::path& folder);

// Removes `folder` when it holds no entry at all; a folder that still holds something is left in place and
// counts as success. The failure of the listing or of the removal is the result.
Status<std::error_code> remove_dir_if_empty(const std::filesystem::path& folder);

}  // namespace kestrin
