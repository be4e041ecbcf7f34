#pragma once
// File operations that never replace what is already there: a fresh file under a name nobody else holds,
// and a move that refuses a taken name. Downloads into folders the user picked go through these, so a file
// of the user's is never truncated or renamed away.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "model/result.hpp"

namespace kestrin {

// Creates an empty file `prefix` + 8 random hexadecimal digits + `suffix` in `folder`, exclusively, so no
// existing file is ever opened; gives its path.
Result<std::filesystem::path, std::error_code> create_unique_file(const std::filesystem::path& folder,
                                                                  std::string_view prefix,
                                                                  std::string_view suffix);

// Moves `from` to `to` in one step unless `to` exists (errc::file_exists then, and `from` stays). Where the
// file system offers no such move, a hard link and the removal of `from` give the same guarantee; where it
// has neither, the name is tested first, which leaves only a small window for a file made in between.
Status<std::error_code> move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether anything at all is at `path`, a dangling link included.
bool path_taken(const std::filesystem::path& path);

// Writes `text` to `temp`, flushes it, moves it over `file` in one step and flushes the folder, so a reader
// sees the old file or the whole new one and the move survives a crash. Fails with the text "path: reason"
// of the first step that failed.
Status<std::string> write_file_durably(const std::filesystem::path& file, const std::filesystem::path& temp,
                                       std::string_view text);

// Removes whatever is at `path`: a file, a symbolic link (never what it points to) or a folder with
// everything below it. No symbolic link is followed at any depth, so a link placed inside cannot make it
// delete anything elsewhere. Goes on past entries it cannot remove; true when `path` is gone afterwards
// (also when nothing was there).
bool remove_tree_no_follow(const std::filesystem::path& path);

// The same for `base` / `relative`, reached from `base` one folder at a time without following a link
// (`base` itself included), so the removal stays inside `base`. `relative` must be a plain relative path
// (no "." or ".." parts, not empty); anything else removes nothing and gives false.
bool remove_below(const std::filesystem::path& base, const std::filesystem::path& relative);

// Removes the empty folders `base` / `relative`, then its parents in turn, stopping at the first that is
// not empty or cannot be removed, and never removing `base` itself. Reached like remove_below.
void remove_empty_folders_below(const std::filesystem::path& base, const std::filesystem::path& relative);

// Flushes a folder's entries (a finished rename) to disk; failures are ignored.
void sync_folder(const std::filesystem::path& folder);

// Why read_small_regular_file gave no text; `error` is the errno of the failed call.
struct SmallFileError {
  enum class Kind { open_failed, not_regular, too_large, read_failed };
  Kind kind = Kind::open_failed;
  int error = 0;
};

// The whole content of a file the user chose, at most `max_bytes` of it, checked on the very descriptor it
// is read from: opened without waiting (a FIFO without a writer would block the open), refused unless it is
// a regular file (a FIFO would hang the read, a device fill memory), and read no further than one byte past
// the limit, so a file that grew after the check is refused all the same.
Result<std::string, SmallFileError> read_small_regular_file(const std::filesystem::path& path,
                                                            std::uint64_t max_bytes);
// The same for the entry `name` of the open folder `dir_fd`.
Result<std::string, SmallFileError> read_small_regular_file(int dir_fd, const char* name,
                                                            std::uint64_t max_bytes);

// The whole content of a regular file of at most `limit` bytes: `name` in the open folder `dir_fd`, or the
// path `file`. None when it is missing, larger, cannot be read, or is no regular file at all. Files the
// user can put anything in place of are read this way: the open does not block, so a FIFO there never
// stalls the caller, and a device or a huge file is never read.
std::optional<std::string> read_small_file(int dir_fd, const char* name, std::size_t limit);
std::optional<std::string> read_small_file(const std::filesystem::path& file, std::size_t limit);

}  // namespace kestrin
