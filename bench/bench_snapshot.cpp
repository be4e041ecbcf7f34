// get_snapshot over 2,000 repositories, each with three versions on disk, a
// mirror target, a Drive target and a saved release. Prints the time per call
// and the payload size, and splits a call into listing the folders (the same
// listing the views make), building the views from copies, and writing JSON.
// The baseline is a bare listing of the 2,000 folders, measured in the same run.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands/snapshot.hpp"
#include "engine/versions.hpp"
#include "full_state.hpp"
#include "model/secret_store.hpp"

using namespace kestrin;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

// The desktop as a snapshot sees it: autostart is off; nothing else is asked.
class QuietDesktop final : public Desktop {
 public:
  // The three dialogs call their answer before they return, with an empty optional, so a caller
  // never waits for a user and gets no path.
  void open_file(FileDialog, Answer<DialogAnswer> a) override { a(std::optional<fs::path>()); }
  void save_file(FileDialog, Answer<DialogAnswer> a) override { a(std::optional<fs::path>()); }
  void pick_folder(FileDialog, Answer<DialogAnswer> a) override { a(std::optional<fs::path>()); }
  Status<> open(const std::string&) override { return ok_unit; }
  Status<> reveal(const fs::path&) override { return ok_unit; }
  void read_clipboard(Answer<std::optional<std::string>> a) override { a(std::nullopt); }
  Status<> write_clipboard(const std::string&) override { return ok_unit; }
  Status<> notify(const std::string&, const std::string&) override { return ok_unit; }
  Status<> set_tray_tooltip(const std::string&) override { return ok_unit; }
  Status<> rebuild_tray_menu() override { return ok_unit; }
  Status<> show_window() override { return ok_unit; }
  Status<> focus_window() override { return ok_unit; }
  Status<> hide_window() override { return ok_unit; }
  std::optional<WindowGeometry> window_geometry() override { return std::nullopt; }
  void set_window_geometry(const WindowGeometry&) override {}
  void request_exit(int) override {}
  Result<bool> autostart_enabled() override { return false; }
  Status<> set_autostart(bool) override { return ok_unit; }
  std::vector<std::string> command_line() const override { return {}; }
  bool started_hidden() const override { return false; }
};

// Runs f the given number of times and returns the shortest run in milliseconds, so rounds slowed
// by cold caches or other load drop out. The start value of 1e300 loses to the first real time.
// Since f runs every round, a counter it fills must be reset inside it; what the last round left
// stays usable afterwards.
template <class F>
double best_ms(int rounds, F&& f) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    const auto t = steady_clock::now();
    f();
    best = std::min(best, duration<double, std::milli>(steady_clock::now() - t).count());
  }
  return best;
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "kestrin-bench-XXXXXX").string();
  // mkdtemp writes the final name over the six X in place, so it needs the string's own writable
  // buffer.
  if (!mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl;
  const fs::path backup = dir / "Backups";

  AppConfig config = bench::build_config(2000);
  config.settings.backup_dir = backup;
  for (const RepoEntry& r : config.repos) {
    const fs::path folder = *repo_backup_folder(backup, r.host, r.owner, r.name);
    // Creating the nested folder also creates the repository's folder, which the streams below
    // need because they make no directories.
    fs::create_directories(folder / "Releases" / "v2.0");
    // The three files are dated 01 to 03 and hold 100, 200 and 300 bytes.
    for (int v = 0; v < 3; ++v) {
      const std::string name = r.name + "_main_2026-01-0" + std::to_string(v + 1) + "_100000_" +
                               r.remote.sha->substr(0, 7) + ".zip";
      std::ofstream(folder / name) << std::string(100 * (v + 1), 'z');
    }
    // With this file a folder has five direct entries: three archives, the Releases folder and
    // this one.
    std::ofstream(folder / "Repository.url") << "[InternetShortcut]\r\nURL=https://github.com/x\r\n";
  }

  AppPaths paths;
  paths.program_folder = dir;
  paths.data_folder = dir / "data";
  paths.config_file = paths.data_folder / "config.json";
  paths.log_file = paths.data_folder / "activity.log";
  fs::create_directories(paths.data_folder);
  NullEventSink sink;
  QuietDesktop desktop;
  MemorySecretStore store;
  SystemClock clock;
  auto client = HttpClient::create();
  if (!client) return 1;
  // Taken before the config is moved into the state on the next line; the listing loops and the
  // per-repository figures below still need the list.
  const std::vector<RepoEntry> repos = config.repos;
  EngineState state(paths, std::move(config), {sink, desktop, store, clock}, client.value());

  constexpr int kRounds = 7;
  std::size_t entries = 0;
  // The count starts again in each round; otherwise it would end up seven times too high. The
  // iterator does not descend, so v2.0 inside Releases is not counted.
  const double bare_listing = best_ms(kRounds, [&] {
    entries = 0;
    for (const RepoEntry& r : repos) {
      // With an error code the iterator does not throw: a folder that cannot be read ends its own
      // loop and the others are still counted.
      std::error_code ec;
      for (fs::directory_iterator it(*repo_backup_folder(backup, r.host, r.owner, r.name), ec), end;
           !ec && it != end; it.increment(ec))
        ++entries;
    }
  });
  std::size_t versions = 0;
  const double listing = best_ms(kRounds, [&] {
    versions = 0;
    for (const RepoEntry& r : repos)
      versions += list_repo_versions(backup, r.host, r.owner, r.name, *r.branch).size();
  });
  UiSnapshot snapshot;
  const double build = best_ms(kRounds, [&] { snapshot = get_snapshot(state); });
  std::string text;
  // Writes the snapshot the last build round left, so this must come after the build measurement.
  const double write = best_ms(kRounds, [&] { text = write_snapshot(snapshot); });
  // Timed on its own instead of adding build and write. Each figure is the best of separate
  // rounds, so the shares below need not add up to exactly 100 %.
  const double whole = best_ms(kRounds, [&] { text = write_snapshot(get_snapshot(state)); });

  std::printf("get_snapshot, %zu repositories, %zu versions listed (%zu folder entries)\n", repos.size(),
              versions, entries);
  std::printf("  per call (build + write):   %8.2f ms   payload %zu bytes (%.1f KB per repository)\n", whole,
              text.size(), static_cast<double>(text.size()) / 1024.0 / static_cast<double>(repos.size()));
  std::printf("  baseline, bare listing:     %8.2f ms   per call / baseline %.2f\n", bare_listing,
              whole / bare_listing);
  std::printf("  listing the versions:       %8.2f ms   %5.1f %% of a call\n", listing,
              100 * listing / whole);
  // Found by subtraction: with a build of 30 ms, a listing of 20 ms and a whole call of 40 ms, the
  // rest is 10 ms, or 25 %.
  std::printf("  views and copies, rest:     %8.2f ms   %5.1f %% of a call\n", build - listing,
              100 * (build - listing) / whole);
  std::printf("  writing JSON:               %8.2f ms   %5.1f %% of a call\n", write, 100 * write / whole);

  fs::remove_all(dir);
  return 0;
}
