/*
 * Finds, writes, reads and removes the desktop file that starts the program at login. The path
 * comes from autostart_file, and the other functions take it as an argument, so they do not read
 * the environment themselves. write_autostart builds the text first, then fills a temporary file
 * and renames it over the entry, so a failure on the way leaves an existing entry as it was.
 */
#include "shell/autostart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

#include "model/files.hpp"
#include "model/text.hpp"
#include "shell/desktop_entry.hpp"

namespace kestrin {
namespace fs = std::filesystem;

namespace {

std::string failure_text(const fs::path& file, const std::error_code& ec) {
  return file.string() + ": " + ec.message();
}

// Whether the "[Desktop Entry]" group sets Hidden to true; blanks around "="
// are allowed there, and a later line of the same key wins.
bool says_hidden(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  bool in_entry = false, hidden = false;
  while (std::getline(lines, line)) {
    std::string_view l = trim_white_space(line);
    if (l.empty() || l.front() == '#') continue;
    if (l.front() == '[') {
      // Any other group header switches this off again, so a Hidden key in a later group has no
      // effect.
      in_entry = l == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    const auto eq = l.find('=');
    if (eq == std::string_view::npos || trim_white_space(l.substr(0, eq)) != "Hidden") continue;
    hidden = trim_white_space(l.substr(eq + 1)) == "true";
  }
  return hidden;
}

}  // namespace

std::optional<fs::path> autostart_file(const char* xdg_config_home, const char* home) {
  const std::string_view file = "autostart/kestrin.desktop";
  if (xdg_config_home && *xdg_config_home == '/') return fs::path(xdg_config_home) / file;
  if (home && *home == '/') return fs::path(home) / ".config" / file;
  return std::nullopt;
}

std::optional<fs::path> autostart_file() {
  return autostart_file(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
}

std::optional<std::string> autostart_entry_text(const fs::path& program) {
  if (!program.is_absolute()) return std::nullopt;
  auto exec = desktop_exec_program(program);
  if (!exec) return std::nullopt;
  return "[Desktop Entry]\nType=Application\nName=Kestrin\nExec=" + *exec +
         " --minimized\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

Result<bool> autostart_registered(const fs::path& file) {
  std::error_code ec;
  const fs::file_status status = fs::status(file, ec);
  // This is tested before ec because a missing file can set an error code as well, and here it
  // simply means "not registered". status follows links, so a link to nothing counts as missing
  // too.
  if (status.type() == fs::file_type::not_found) return false;
  if (ec) return fail(failure_text(file, ec));
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // A file that exists but cannot be opened leaves the stream failed without reaching its end, and
  // is reported as an error, not as unregistered.
  if (!in && !in.eof()) return fail(failure_text(file, std::make_error_code(std::errc::io_error)));
  return !says_hidden(text.str());
}

Status<> write_autostart(const fs::path& file, const fs::path& program) {
  auto text = autostart_entry_text(program);
  if (!text) return fail(program.string() + ": " + std::strerror(EINVAL));
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return fail(failure_text(file.parent_path(), ec));
  // The temporary file lies in the same folder because rename replaces a file in one step only
  // within one file system.
  const fs::path temp = file.string() + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail(failure_text(temp, std::error_code(errno, std::generic_category())));
  int error = 0;
  // A short write counts as a failure too, with EIO when errno names no cause. The code is kept in
  // error because close and remove may change errno. fsync comes before the rename so that the
  // final name does not point to data that has not reached the disk.
  if (::write(fd, text->data(), text->size()) != static_cast<ssize_t>(text->size())) {
    error = errno ? errno : EIO;
  } else if (::fsync(fd) != 0) {
    error = errno;
  }
  ::close(fd);
  if (error) {
    fs::remove(temp, ec);
    return fail(failure_text(temp, std::error_code(error, std::generic_category())));
  }
  fs::rename(temp, file, ec);
  if (ec) {
    // A second error code keeps the clean-up from overwriting the reason the rename failed.
    std::error_code ignored;
    fs::remove(temp, ignored);
    return fail(failure_text(file, ec));
  }
  sync_folder(file.parent_path());
  return ok_unit;
}

Status<> remove_autostart(const fs::path& file) {
  std::error_code ec;
  // Only the entry goes, its folder stays; a repeated call succeeds as well.
  fs::remove(file, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(failure_text(file, ec));
  return ok_unit;
}

}  // namespace kestrin
