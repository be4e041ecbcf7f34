/*
 * Creates, moves, writes, reads and deletes files through raw POSIX calls, because the rules kept
 * here rest on open flags and on descriptors that stay tied to one file or folder. Reads check the
 * file on the descriptor they then read from. Deletions below a base open the path folder by
 * folder without following links and remove each entry relative to its parent's descriptor, so a
 * name swapped on the way cannot redirect them. Failures come back as an error code, a "path:
 * reason" text, a kind with errno, or plain false, depending on the function.
 */
#include "model/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "model/file_descriptor.hpp"

namespace kestrin {

namespace fs = std::filesystem;

namespace {

// Must run directly after the failed call, since any later call may change errno.
std::error_code last_error() { return std::error_code(errno, std::system_category()); }

}  // namespace

Result<fs::path, std::error_code> create_unique_file(const fs::path& folder, std::string_view prefix,
                                                     std::string_view suffix) {
  std::random_device random;
  // A taken name costs one attempt, and 32 taken names in a row give file_exists. Any other error,
  // such as a missing folder, would only repeat, so it ends the loop at once.
  for (int attempt = 0; attempt < 32; ++attempt) {
    // Prefix "a-", the random value 0x1f and suffix ".part" give "a-0000001f.part".
    const fs::path candidate = folder / fmt::format("{}{:08x}{}", prefix, random(), suffix);
    // O_EXCL makes the test and the creation one step; it also refuses a name held by a dangling
    // link.
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    if (errno != EEXIST) return fail(last_error());
  }
  return fail(std::make_error_code(std::errc::file_exists));
}

Status<std::error_code> move_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return ok_unit;
  // These three errors can mean that the kernel or the file system lacks the flag, so the other
  // ways are tried. Everything else is final, EEXIST for a taken name included.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return fail(last_error());
  // No atomic move without replacing here (some network and FUSE file systems).
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return ok_unit;
  }
  // Other link errors go on to the rename below, for instance when `from` is a folder, which
  // cannot be hard linked.
  if (errno == EEXIST) return fail(last_error());
  // A plain rename replaces an existing file silently, so this test has to come right before it.
  if (path_taken(to)) return fail(std::make_error_code(std::errc::file_exists));
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return fail(ec);
  return ok_unit;
}

bool path_taken(const fs::path& path) {
  std::error_code ec;
  // Looks at the link itself, so a link to a missing target still counts as something there.
  const fs::file_status status = fs::symlink_status(path, ec);
  return fs::exists(status);
}

void sync_folder(const fs::path& folder) {
  // The parent path of a bare file name is empty and stands for the current folder.
  const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  ::fsync(dir);
  ::close(dir);
}

namespace {

std::string os_error(const fs::path& path, int err) {
  return fmt::format("{}: {}", path.string(), std::system_category().message(err));
}

Status<std::string> write_all(int fd, std::string_view text, const fs::path& path) {
  const char* p = text.data();
  std::size_t left = text.size();
  // One write may take only part of the text: if 4 of 10 bytes go out, the pointer moves by 4 and
  // 6 are left. Empty text writes nothing and succeeds.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error(path, errno));
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return ok_unit;
}

}  // namespace

Status<std::string> write_file_durably(const fs::path& file, const fs::path& temp, std::string_view text) {
  // `temp` has to be on the same file system as `file`, or the rename fails. O_TRUNC clears what
  // an earlier, interrupted write may have left there.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(os_error(temp, errno));
  auto written = write_all(fd, text, temp);
  if (!written) {
    ::close(fd);
    return fail(written.error());
  }
  // The content must reach the disk before the rename; otherwise a crash could leave the new name
  // on an incomplete file.
  if (::fsync(fd) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return fail(os_error(temp, err));
  }
  // Some file systems report a delayed write error only on close, so the old file is not replaced
  // until this has succeeded.
  if (::close(fd) != 0) return fail(os_error(temp, errno));
  if (::rename(temp.c_str(), file.c_str()) != 0) return fail(os_error(file, errno));
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // From here on `file` already has the new content; a failure only says that the move may not
  // survive a crash.
  if (dfd < 0) return fail(os_error(folder, errno));
  int rc = ::fsync(dfd);
  int err = errno;
  ::close(dfd);
  if (rc != 0) return fail(os_error(folder, err));
  return ok_unit;
}

Result<std::string, SmallFileError> read_small_regular_file(int dir_fd, const char* name,
                                                            std::uint64_t max_bytes) {
  using Kind = SmallFileError::Kind;
  // The non-blocking flag matters for the open only; regular files read the same with it. The
  // descriptor closes itself on every return below.
  const FileDescriptor fd(::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.open()) return fail(SmallFileError{Kind::open_failed, errno});
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(SmallFileError{Kind::open_failed, errno});
  if (!S_ISREG(info.st_mode)) return fail(SmallFileError{Kind::not_regular, 0});
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) return fail(SmallFileError{Kind::too_large, 0});

  std::string text;
  // The size check above bounds this reservation by the limit.
  text.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  // One byte more than allowed tells a file that grew since the size was read.
  while (text.size() <= max_bytes) {
    // With a limit of 100000 the first read asks for 65536 bytes and, if it is filled, the next
    // for 34465, which makes 100001 in all. Reaching that last byte ends the loop and gives
    // too_large.
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, max_bytes + 1 - text.size()));
    const ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(SmallFileError{Kind::read_failed, errno});
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (text.size() > max_bytes) return fail(SmallFileError{Kind::too_large, 0});
  return text;
}

Result<std::string, SmallFileError> read_small_regular_file(const fs::path& path, std::uint64_t max_bytes) {
  // AT_FDCWD resolves a relative path against the current folder; an absolute path ignores it.
  return read_small_regular_file(AT_FDCWD, path.c_str(), max_bytes);
}

std::optional<std::string> read_small_file(int dir_fd, const char* name, std::size_t limit) {
  auto read = read_small_regular_file(dir_fd, name, limit);
  if (!read) return std::nullopt;
  return std::move(read).value();
}

std::optional<std::string> read_small_file(const fs::path& file, std::size_t limit) {
  return read_small_file(AT_FDCWD, file.c_str(), limit);
}

namespace {

// Removes the entry `name` of the open folder `dir`; descends into folders
// through descriptors opened with O_NOFOLLOW, so a link is only ever unlinked.
bool remove_entry_at(int dir, const char* name) {
  // Tried first because it removes files and links without opening them. An entry that is already
  // missing counts as removed.
  if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT) return true;
  // Linux answers EISDIR for a folder, POSIX names EPERM. EPERM can also come from a file that may
  // not be deleted; the open below then fails and the answer is false.
  if (errno != EISDIR && errno != EPERM) return false;
  const int sub = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub < 0) return false;
  // On success the listing owns `sub` and closedir closes it; only on failure is it closed here.
  DIR* listing = ::fdopendir(sub);
  if (!listing) {
    ::close(sub);
    return false;
  }
  // All names are collected before the first removal, since changing a folder while reading it can
  // make readdir miss entries.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(listing)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  // Entries that cannot be removed stay; the folder then stays too.
  for (const std::string& n : names) remove_entry_at(::dirfd(listing), n.c_str());
  ::closedir(listing);
  // Fails while anything is left inside, so the results of the entries need no check of their own.
  return ::unlinkat(dir, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// Accepts "a/b"; refuses "", "/a", "a/../b" and also "a/", whose trailing slash yields an empty
// last part.
bool plain_relative(const fs::path& relative) {
  if (relative.empty() || relative.is_absolute()) return false;
  for (const fs::path& part : relative)
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

// Opens `base` and then each folder of `parts` without following a link;
// the descriptors, outermost first. Stops at the first that fails.
std::vector<int> open_chain(const fs::path& base, const std::vector<fs::path>& parts) {
  // chain[i] is the folder that holds parts[i], so the length tells how far the walk came: for
  // parts a and b, 3 is complete and 1 means that a could not be opened.
  std::vector<int> chain;
  const int first = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (first < 0) return chain;
  chain.push_back(first);
  for (const fs::path& part : parts) {
    const int next = ::openat(chain.back(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) break;
    chain.push_back(next);
  }
  return chain;
}

void close_chain(const std::vector<int>& chain) {
  for (int fd : chain) ::close(fd);
}

}  // namespace

bool remove_tree_no_follow(const fs::path& path) {
  // Links in the parent's own path are followed as usual; from the last name downwards none is.
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const fs::path name = path.filename();
  // A path such as "a/b/" has an empty file name and is refused.
  if (name.empty() || name == "." || name == "..") return false;
  const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errno == ENOENT;
  const bool gone = remove_entry_at(dir, name.c_str());
  ::close(dir);
  return gone;
}

bool remove_below(const fs::path& base, const fs::path& relative) {
  if (!plain_relative(relative)) return false;
  std::vector<fs::path> parts(relative.begin(), relative.end());
  const fs::path last = parts.back();
  parts.pop_back();
  const std::vector<int> chain = open_chain(base, parts);
  bool gone;
  if (chain.size() == parts.size() + 1) {
    gone = remove_entry_at(chain.back(), last.c_str());
  } else {
    // A missing folder on the way means nothing is there; a link or a file on the way is left alone.
    struct stat st;
    // With an empty chain `base` itself failed to open; otherwise parts[chain.size() - 1] is the
    // first folder that did. Only its absence counts as gone.
    gone = chain.empty()
               ? ::lstat(base.c_str(), &st) != 0 && errno == ENOENT
               : ::fstatat(chain.back(), parts[chain.size() - 1].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
                     errno == ENOENT;
  }
  close_chain(chain);
  return gone;
}

void remove_empty_folders_below(const fs::path& base, const fs::path& relative) {
  if (!plain_relative(relative)) return;
  std::vector<fs::path> parts(relative.begin(), relative.end());
  // The last folder is not opened, because removing it needs only its parent's descriptor.
  std::vector<int> chain = open_chain(base, std::vector<fs::path>(parts.begin(), parts.end() - 1));
  // Only the folders reached without a link can be removed, innermost first.
  for (std::size_t depth = parts.size(); depth > 0; --depth) {
    // For a/b/c the full chain is base, a, b: depth 3 removes c through b, and depth 1 removes a
    // through base. If b is missing the chain ends at a, so depth 3 is skipped.
    if (chain.size() < depth) continue;
    if (::unlinkat(chain[depth - 1], parts[depth - 1].c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) break;
  }
  close_chain(chain);
}

}  // namespace kestrin
