#include "model/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

namespace kestrin {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

}  // namespace

Result<fs::path, std::error_code> create_unique_file(const fs::path& folder, std::string_view prefix,
                                                     std::string_view suffix) {
  std::random_device random;
  for (int attempt = 0; attempt < 32; ++attempt) {
    const fs::path candidate = folder / fmt::format("{}{:08x}{}", prefix, random(), suffix);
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
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return fail(last_error());
  // No atomic move without replacing here (some network and FUSE file systems).
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return ok_unit;
  }
  if (errno == EEXIST) return fail(last_error());
  if (path_taken(to)) return fail(std::make_error_code(std::errc::file_exists));
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return fail(ec);
  return ok_unit;
}

bool path_taken(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  return fs::exists(status);
}

void sync_folder(const fs::path& folder) {
  const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  ::fsync(dir);
  ::close(dir);
}

}  // namespace kestrin
