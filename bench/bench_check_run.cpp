// A check run over N unchanged repositories against the loopback fake forge, every reply held back by
// 50 ms. The first run stores each repository's facts with their etag; the second one, the one measured,
// should cost per repository only the ref advertisement and the conditional facts request (answered 304),
// one after the other, with eight repositories in flight. Prints the wall time as a ratio to that ideal,
// ceil(N/8) x 2 x 50 ms, the requests per repository by kind and the state file's writes and bytes.
//
// Then a list job (as after importing a list) over N new repositories on the same forge: each is checked
// and its archive downloaded. Its network bound is the larger of the eight job slots, each repository
// taking three replies one after the other (ref advertisement, facts with the commit beside them, archive),
// and the three download permits, one reply each. Prints the wall time against that bound and the state
// file's writes and bytes per repository.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine/check_run.hpp"
#include "engine/list_job.hpp"
#include "engine/versions.hpp"
#include "forge/forge_requests.hpp"
#include "support/fake_server.hpp"

using namespace kestrin;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

constexpr milliseconds kReplyDelay{50};
const std::string kHead(40, 'a');

std::string pkt(std::string_view payload) {
  char len[5];
  std::snprintf(len, sizeof len, "%04zx", payload.size() + 4);
  return std::string(len) + std::string(payload);
}

std::string advertisement() {
  return pkt("# service=git-upload-pack\n") + "0000" +
         pkt(kHead + " HEAD" + std::string("\0", 1) + "symref=HEAD:refs/heads/main agent=git/2\n") +
         pkt(kHead + " refs/heads/main\n") + "0000";
}

std::string kind_of(const test::FakeRequest& r) {
  const std::string path = r.path();
  if (path.ends_with("/info/refs")) return "refs";
  if (path.find("/commits/") != std::string::npos) return "commit";
  if (path.find("/zipball/") != std::string::npos || path.find("/archive/") != std::string::npos ||
      r.host() == services().github_archive_host)
    return "archive";
  if (path.starts_with("/repos/")) return r.has_header("if-none-match") ? "facts (conditional)" : "facts";
  return "other " + path;
}

// A manual run shows no notification and opens nothing.
class BenchDesktop final : public Desktop {
 public:
  void open_file(FileDialog, Answer<DialogAnswer>) override {}
  void save_file(FileDialog, Answer<DialogAnswer>) override {}
  void pick_folder(FileDialog, Answer<DialogAnswer>) override {}
  Status<> open(const std::string&) override { return Unit{}; }
  Status<> reveal(const std::filesystem::path&) override { return Unit{}; }
  void read_clipboard(Answer<std::optional<std::string>>) override {}
  Status<> write_clipboard(const std::string&) override { return Unit{}; }
  Status<> notify(const std::string&, const std::string&) override { return Unit{}; }
  Status<> set_tray_tooltip(const std::string&) override { return Unit{}; }
  Status<> rebuild_tray_menu() override { return Unit{}; }
  Status<> show_window() override { return Unit{}; }
  Status<> focus_window() override { return Unit{}; }
  Status<> hide_window() override { return Unit{}; }
  std::optional<WindowGeometry> window_geometry() override { return std::nullopt; }
  void set_window_geometry(const WindowGeometry&) override {}
  void request_exit(int) override {}
  Result<bool> autostart_enabled() override { return false; }
  Status<> set_autostart(bool) override { return Unit{}; }
  std::vector<std::string> command_line() const override { return {}; }
  bool started_hidden() const override { return false; }
};

// The data folder of one measurement, and the interim folder in the benchmark's own folder.
AppPaths bench_paths(const fs::path& dir, const fs::path& data) {
  AppPaths paths;
  paths.program_folder = dir;
  paths.data_folder = data;
  paths.config_file = data / "config.json";
  paths.log_file = data / "activity.log";
  paths.webview_folder = data / "webview";
  paths.interim_folder = dir / "cache" / "kestrin" / "Kestrin-Zwischenstand";
  return paths;
}

RepoEntry bench_repo(std::size_t i) {
  RepoEntry r;
  r.owner = "octo";
  r.name = "r" + std::to_string(i);
  r.id = "octo/" + r.name;
  r.added_at = system_clock::now();
  return r;
}

struct Figures {
  double seconds = 0;
  std::map<std::string, std::size_t> requests;
  std::uint64_t writes = 0;
  std::uint64_t bytes = 0;
};

Figures measure(std::size_t n, const fs::path& dir) {
  test::FakeServer server;
  test::FakeNetwork net(server);
  server.on("GET", "/octo/*", [](const test::FakeRequest&) {
    auto reply = test::FakeReply::text(advertisement());
    reply.delay = kReplyDelay;
    return reply;
  });
  server.on("GET", "/repos/*", [](const test::FakeRequest& r) {
    test::FakeReply reply = r.path().find("/commits/") != std::string::npos
                                ? test::FakeReply::json(R"({"commit": {"message": "Subject"}})")
                            : r.has_header("if-none-match")
                                ? test::FakeReply::text("", 304)
                                : test::FakeReply::json(R"({"stargazers_count": 7})");
    reply.header("etag", "\"facts-1\"");
    reply.delay = kReplyDelay;
    return reply;
  });

  const fs::path data = dir / ("data-" + std::to_string(n));
  const fs::path backup = dir / ("backup-" + std::to_string(n));
  fs::create_directories(data);
  AppConfig config;
  config.settings.backup_dir = backup;
  config.settings.auto_adopt = false;
  for (std::size_t i = 0; i < n; ++i) {
    RepoEntry r = bench_repo(i);
    // The newest stored version already has the head, so the repository is current.
    const fs::path folder = backup / "octo" / r.name;
    fs::create_directories(folder);
    std::ofstream(folder / (r.name + "_main_2026-01-01_120000_" + kHead.substr(0, 7) + ".zip")) << "zip";
    config.repos.push_back(std::move(r));
  }
  const AppPaths paths = bench_paths(dir, data);
  NullEventSink sink;
  SystemClock clock;
  MemorySecretStore store;
  auto client = HttpClient::create();
  if (!client) {
    std::fprintf(stderr, "no client\n");
    std::exit(1);
  }
  BenchDesktop desktop;
  EngineState state(paths, std::move(config), EngineServices{sink, desktop, store, clock}, *client);

  if (!run_check(state, "manual", true)) std::exit(1);  // stores the facts and their etag
  server.clear_requests();
  const std::uint64_t writes_before = state.state_file().files_written();
  const auto start = steady_clock::now();
  auto summary = run_check(state, "manual", true);
  Figures f;
  f.seconds = duration<double>(steady_clock::now() - start).count();
  if (!summary || summary->checked != n || !summary->failed.empty()) {
    std::fprintf(stderr, "the measured run did not check every repository cleanly: %zu checked, %zu failed\n",
                 summary ? static_cast<std::size_t>(summary->checked) : 0,
                 summary ? summary->failed.size() : 0);
    for (const auto& e : state.log().entries())
      std::fprintf(stderr, "  %s %s\n", e.level.c_str(), e.message.c_str());
    if (auto r = state.find_repo("octo/r0"); r && r->remote.error)
      std::fprintf(stderr, "  r0: %s\n", r->remote.error->c_str());
    std::exit(1);
  }
  for (const auto& r : server.requests()) ++f.requests[kind_of(r)];
  f.writes = state.state_file().files_written() - writes_before;
  f.bytes = f.writes * fs::file_size(paths.config_file);
  return f;
}

// The smallest archive that passes as one: an end-of-central-directory record with no comment.
const std::string kEmptyZip = std::string("PK\x05\x06", 4) + std::string(18, '\0');

Figures measure_list_job(std::size_t n, const fs::path& dir) {
  test::FakeServer server;
  test::FakeNetwork net(server);
  server.on(
      "GET", "/octo/*",
      [](const test::FakeRequest&) {
        auto reply = test::FakeReply::text(advertisement());
        reply.delay = kReplyDelay;
        return reply;
      },
      "github.com");
  server.on(
      "GET", "/octo/*",
      [](const test::FakeRequest&) {
        auto reply = test::FakeReply::text(kEmptyZip);
        reply.content_type = "application/zip";
        reply.delay = kReplyDelay;
        return reply;
      },
      "codeload.github.com");
  server.on("GET", "/repos/*", [](const test::FakeRequest& r) {
    test::FakeReply reply = r.path().find("/commits/") != std::string::npos
                                ? test::FakeReply::json(R"({"commit": {"message": "Subject"}})")
                                : test::FakeReply::json(R"({"stargazers_count": 7})");
    reply.delay = kReplyDelay;
    return reply;
  });

  const fs::path data = dir / ("list-data-" + std::to_string(n));
  fs::create_directories(data);
  AppConfig config;
  config.settings.backup_dir = dir / ("list-backup-" + std::to_string(n));
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < n; ++i) {
    RepoEntry r = bench_repo(i);
    ids.push_back(r.id);
    config.repos.push_back(std::move(r));
  }
  const AppPaths paths = bench_paths(dir, data);
  NullEventSink sink;
  SystemClock clock;
  MemorySecretStore store;
  auto client = HttpClient::create(engine_client_options());
  if (!client) std::exit(1);
  BenchDesktop desktop;
  EngineState state(paths, std::move(config), EngineServices{sink, desktop, store, clock}, *client);

  const auto start = steady_clock::now();
  start_list_job(state, ids, ListJobTrigger::import);
  while (!state.tasks().wait_idle(hours(1))) {
  }
  Figures f;
  f.seconds = duration<double>(steady_clock::now() - start).count();
  std::size_t stored = 0;
  for (const auto& id : ids)
    if (auto r = state.find_repo(id); r && r->remote.last_download_at) ++stored;
  if (stored != n) {
    std::fprintf(stderr, "the list job stored %zu of %zu archives\n", stored, n);
    std::exit(1);
  }
  for (const auto& r : server.requests()) ++f.requests[kind_of(r)];
  f.writes = state.state_file().files_written();
  f.bytes = f.writes * fs::file_size(paths.config_file);
  return f;
}

void print_requests_and_writes(const Figures& f, std::size_t n) {
  for (const auto& [kind, count] : f.requests)
    std::printf("  %-20s %.3f per repository\n", kind.c_str(), static_cast<double>(count) / n);
  std::printf("  state file: %llu writes, %llu bytes, %.0f bytes per repository\n",
              static_cast<unsigned long long>(f.writes), static_cast<unsigned long long>(f.bytes),
              static_cast<double>(f.bytes) / n);
}

void print_bytes_ratio(const std::map<std::size_t, Figures>& all, std::size_t small, std::size_t large) {
  const double per1 = static_cast<double>(all.at(small).bytes) / small,
               per2 = static_cast<double>(all.at(large).bytes) / large;
  std::printf("bytes per repository at %zu / at %zu: %.3f (goal <= 1.2)\n", large, small, per2 / per1);
}

}  // namespace

// Optional arguments: the two sizes, for a quick look (default 1,000 and 2,000).
int main(int argc, char** argv) {
  const std::size_t small = argc > 2 ? std::stoul(argv[1]) : 1000,
                    large = argc > 2 ? std::stoul(argv[2]) : 2000;
  std::string tmpl = (fs::temp_directory_path() / "kestrin-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl;
  std::map<std::size_t, Figures> all;
  for (std::size_t n : {small, large}) {
    const Figures f = measure(n, dir);
    all[n] = f;
    const double ideal = static_cast<double>((n + 7) / 8) * 2 * duration<double>(kReplyDelay).count();
    std::printf("N=%zu: second run %.2f s, ideal %.2f s, ratio %.3f (goal <= 1.3)\n", n, f.seconds, ideal,
                f.seconds / ideal);
    print_requests_and_writes(f, n);
  }
  print_bytes_ratio(all, small, large);

  std::map<std::size_t, Figures> listed;
  for (std::size_t n : {small, large}) {
    const Figures f = measure_list_job(n, dir);
    listed[n] = f;
    const double reply = duration<double>(kReplyDelay).count();
    const double bound =
        std::max(static_cast<double>((n + 7) / 8) * 3, static_cast<double>((n + 2) / 3)) * reply;
    std::printf("list job, N=%zu new: %.2f s, network bound %.2f s, ratio %.3f\n", n, f.seconds, bound,
                f.seconds / bound);
    print_requests_and_writes(f, n);
  }
  print_bytes_ratio(listed, small, large);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
