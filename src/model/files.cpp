#include "model/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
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

namespace {

std::string os_error(const fs::path& path, int err) {
  return fmt::format("{}: {}", path.string(), std::system_category().message(err));
}

Status<std::string> write_all(int fd, std::string_view text, const fs::path& path) {
  const char* p = text.data();
  std::size_t left = text.size();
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
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(os_error(temp, errno));
  auto written = write_all(fd, text, temp);
  if (!written) {
    ::close(fd);
    return fail(written.error());
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fail(os_error(temp, err));
  }
  if (::close(fd) != 0) return fail(os_error(temp, errno));
  if (::rename(temp.c_str(), file.c_str()) != 0) return fail(os_error(file, errno));
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fail(os_error(folder, errno));
  int rc = ::fsync(dfd);
  int err = errno;
  ::close(dfd);
  if (rc != 0) return fail(os_error(folder, err));
  return ok_unit;
}

std::optional<std::string> read_small_file(int dir_fd, const char* name, std::size_t limit) {
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= limit) {
    // One byte more than allowed tells a file that grew since the size was read.
    std::string text(limit + 1, '\0');
    std::size_t filled = 0;
    bool failed = false;
    while (filled < text.size()) {
      const ssize_t got = ::read(fd, text.data() + filled, text.size() - filled);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) failed = true;
      if (got <= 0) break;
      filled += static_cast<std::size_t>(got);
    }
    if (!failed && filled <= limit) {
      text.resize(filled);
      out = std::move(text);
    }
  }
  ::close(fd);
  return out;
}

std::optional<std::string> read_small_file(const fs::path& file, std::size_t limit) {
  return read_small_file(AT_FDCWD, file.c_str(), limit);
}

}  // namespace kestrin
