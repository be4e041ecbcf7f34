#include "model/app_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

namespace kestrin {
namespace fs = std::filesystem;

namespace {

std::mutex override_mu;
std::optional<fs::path> override_folder;

// An empty or relative value counts as unset: it would otherwise name a
// folder below whatever the working folder happens to be.
std::optional<fs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (!v || *v == '\0') return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool exists_at_all(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Moves a folder of an earlier version to its new name when only the old one
// exists. Silent: the activity log does not exist yet, and a failed move
// leaves the new folder to be created empty.
void migrate(const fs::path& old_folder, const fs::path& new_folder) {
  if (!is_folder(old_folder) || exists_at_all(new_folder)) return;
  std::error_code ec;
  fs::rename(old_folder, new_folder, ec);
}

// Creating the folder is not enough to know it is usable: a folder that
// exists but cannot be written is left alone.
bool passes_write_test(const fs::path& folder) {
  const fs::path probe = folder / ".write-test";
  bool ok = false;
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ok = ::write(fd, "ok", 2) == 2;
    ok = ::close(fd) == 0 && ok;
  }
  std::error_code ec;
  fs::remove(probe, ec);
  return ok;
}

}  // namespace

fs::path program_folder() {
  {
    std::lock_guard lock(override_mu);
    if (override_folder) return *override_folder;
  }
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return ".";
  return exe.parent_path();
}

void set_program_folder_override(std::optional<fs::path> folder) {
  std::lock_guard lock(override_mu);
  override_folder = std::move(folder);
}

std::optional<fs::path> home_folder() {
  if (auto p = env_path("USERPROFILE")) return p;
  return env_path("HOME");
}

std::optional<fs::path> downloads_folder() {
  auto home = home_folder();
  if (!home) return std::nullopt;
  fs::path folder = *home / "Downloads";
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::nullopt;
  return folder;
}

fs::path resolve_interim_folder(const fs::path& data_folder) {
  std::optional<fs::path> cache = env_path("XDG_CACHE_HOME");
  if (!cache) {
    if (auto home = env_path("HOME")) cache = *home / ".cache";
  }
  if (!cache) return data_folder / "Kestrin-Zwischenstand";
  std::error_code ec;
  fs::create_directories(*cache, ec);
  const fs::path own = *cache / "kestrin";
  ::mkdir(own.c_str(), 0700);
  return own / "Kestrin-Zwischenstand";
}

AppPaths resolve_app_paths() {
  AppPaths paths;
  paths.program_folder = program_folder();

  // A writable program folder says nothing here: it is usually a build tree or an unpacked archive, and
  // data kept there goes when it goes. Running portable is the user's choice, made by creating the folder
  // beside the program once (or by having the folder of an earlier version there, which is moved).
  const fs::path portable = paths.program_folder / "Kestrin-Daten";
  migrate(paths.program_folder / "Quillmore-data", portable);
  if (is_folder(portable) && passes_write_test(portable)) {
    paths.data_folder = portable;
    paths.portable = true;
  } else {
    std::error_code ec;
    // The profile chain, the configuration folder's default standing in where it is unset.
    if (auto config = env_path("XDG_CONFIG_HOME")) {
      paths.data_folder = *config / "Kestrin";
    } else if (auto home = env_path("HOME")) {
      paths.data_folder = *home / ".config" / "Kestrin";
      // Where earlier versions kept the data without XDG_CONFIG_HOME.
      fs::create_directories(paths.data_folder.parent_path(), ec);
      migrate(*home / ".kestrin", paths.data_folder);
    } else if (auto profile = env_path("USERPROFILE")) {
      paths.data_folder = *profile / ".config" / "Kestrin";
    } else {
      fs::path temp = fs::temp_directory_path(ec);
      paths.data_folder = (ec ? fs::path("/tmp") : temp) / "Kestrin";
    }
    fs::create_directories(paths.data_folder, ec);
  }

  paths.config_file = paths.data_folder / "config.json";
  paths.log_file = paths.data_folder / "activity.log";
  paths.webview_folder = paths.data_folder / "webview";
  paths.interim_folder = resolve_interim_folder(paths.data_folder);
  return paths;
}

fs::path suggested_backup_folder(const AppPaths& paths) {
  if (!paths.portable)
    if (auto home = home_folder()) return *home / "Kestrin-Backups";
  return paths.program_folder / "Backups";
}

}  // namespace kestrin
