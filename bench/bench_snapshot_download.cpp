// Downloads a 1 GiB ZIP (with its commit id as the comment, as forges send it) through check_repository,
// with and without a Content-Length, and fetches the same file with `curl -o` in the same run. The fake
// forge runs in a child process so that its CPU time and memory are nobody's. Prints the client's CPU time
// and peak RSS growth as ratios to curl's, and both throughputs.
//
// Usage: bench_snapshot_download [size in MiB, default 1024] [work folder, default a fresh one in /tmp]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include "child_measure.hpp"
#include "commands/page_events.hpp"
#include "engine/engine_state.hpp"
#include "engine/repo_check.hpp"
#include "model/secret_store.hpp"
#include "model/services.hpp"
#include "support/fake_server.hpp"
#include "support/forge_archive.hpp"
#include "support/recording_desktop.hpp"
#include "support/recording_sink.hpp"
#include "support/test_ca.hpp"
#include "transfer_bench.hpp"

namespace fs = std::filesystem;
using namespace kestrin;

namespace {

const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";

// A stored (uncompressed) ZIP of random bytes, so that its size is what was asked for.
void make_zip(const fs::path& data, const fs::path& zip_path, std::uint64_t bytes) {
  {
    std::ofstream out(data, std::ios::binary);
    std::mt19937_64 random(7);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::uint64_t written = 0; written < bytes; written += block.size() * 8) {
      for (auto& v : block) v = random();
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(std::min<std::uint64_t>(block.size() * 8, bytes - written)));
    }
  }
  int err = 0;
  zip_t* z = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  zip_source_t* src = zip_source_file(z, data.c_str(), 0, -1);
  const zip_int64_t index = zip_file_add(z, "big/data.bin", src, ZIP_FL_OVERWRITE);
  zip_set_file_compression(z, index, ZIP_CM_STORE, 0);
  zip_set_archive_comment(z, kCommit.data(), static_cast<zip_uint16_t>(kCommit.size()));
  if (zip_close(z) != 0) {
    std::cerr << "zip_close failed\n";
    std::exit(1);
  }
  fs::remove(data);
  // On the disk before anything is timed: the disk writing it back would otherwise fall into the first
  // downloads, and weigh on those that sync what they store more than on curl's.
  const int fd = ::open(zip_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    std::cerr << "the archive did not reach the disk\n";
    std::exit(1);
  }
  ::close(fd);
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string s(fs::file_size(p), '\0');
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  return s;
}

// The fake forge: serves the advertisement and the archive under two names, one with a Content-Length and
// one chunked. Hands its port to the parent through `ready`.
void serve(const fs::path& zip_path, const std::function<void(std::uint16_t)>& ready) {
  test::FakeServer server;
  const std::string zip = read_all(zip_path);
  for (const std::string name : {"big", "bigchunked"}) {
    server.on("GET", "/octo/" + name + ".git/info/refs?service=git-upload-pack",
              test::FakeReply::text(test::ref_advertisement({{"main", kCommit}}, "main")), "github.com");
  }
  server.on("GET", "/octo/big/zip/" + kCommit, [&](const test::FakeRequest&) {
    test::FakeReply r = test::FakeReply::text(zip);
    r.content_type = "application/zip";
    r.piece_size = 1 << 20;
    return r;
  });
  server.on("GET", "/octo/bigchunked/zip/" + kCommit, [&](const test::FakeRequest&) {
    test::FakeReply r = test::FakeReply::text(zip);
    r.content_type = "application/zip";
    r.piece_size = 1 << 20;
    r.chunked = true;
    return r;
  });
  ready(server.port());
}

struct Figures {
  double cpu = 0, wall = 0;
  double rss_growth_mib = 0;
};

Figures via_check(EngineState& state, const std::string& id, const fs::path& backup) {
  fs::remove_all(backup);
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak RSS
  const long rss_before = bench::status_kib("VmRSS:");
  rusage r0{}, r1{};
  getrusage(RUSAGE_SELF, &r0);
  const auto t0 = std::chrono::steady_clock::now();
  auto claim = RepoClaim::take(state, id);
  DownloadPermits permits(1);
  auto result = check_repository(state, *claim, permits, UpdateMode::Update, state.quit_token());
  claim->release();
  const auto t1 = std::chrono::steady_clock::now();
  getrusage(RUSAGE_SELF, &r1);
  if (!result || *result != RepoOutcome::Updated) {
    std::cerr << "download through the check failed: "
              << (result ? "no update" : engine_error_text(result.error())) << "\n";
    std::exit(1);
  }
  return {bench::cpu_seconds(r1) - bench::cpu_seconds(r0), std::chrono::duration<double>(t1 - t0).count(),
          (bench::status_kib("VmHWM:") - rss_before) / 1024.0};
}

Figures via_curl(std::uint16_t port, const fs::path& out, const std::string& ca) {
  fs::remove(out);
  const bench::CommandFigures run =
      bench::run_measured({"curl", "-s", "-f", "-o", out.string(), "--cacert", ca, "--connect-to",
                           "codeload.github.com:443:127.0.0.1:" + std::to_string(port),
                           "https://codeload.github.com/octo/big/zip/" + kCommit});
  if (!run.ok) {
    std::cerr << "curl failed\n";
    std::exit(1);
  }
  return {run.cpu, run.wall, run.peak_rss_mib};
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const fs::path work = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "kestrin-bench-download";
  fs::create_directories(work);
  const fs::path zip_path = work / "archive.zip";
  make_zip(work / "data.bin", zip_path, mib << 20);
  const std::uint64_t size = fs::file_size(zip_path);
  const std::string ca = test::test_ca().ca_file.string();

  bench::ChildFake fake([&](const std::function<void(std::uint16_t)>& ready) { serve(zip_path, ready); });
  const std::uint16_t port = fake.port();
  test::FakeNetwork net(port);

  test::RecordingSink sink;
  test::RecordingDesktop desktop;
  MemorySecretStore store;
  SystemClock clock;
  const AppPaths paths = bench::data_paths(work);
  AppConfig config;
  const fs::path backup = work / "backup";
  config.settings.backup_dir = backup;
  for (const std::string name : {"big", "bigchunked"}) {
    RepoEntry r;
    r.id = "octo/" + name;
    r.owner = "octo";
    r.name = name;
    r.branch = "main";
    config.repos.push_back(r);
  }
  {
    EngineState state(paths, std::move(config), EngineServices{sink, desktop, store, clock},
                      HttpClient::create().value());
    connect_page_events(state);

    const Figures curl_first = via_curl(port, work / "curl.zip", ca);
    fs::remove(work / "curl.zip");
    // The first download through the check also pays for what only the first request of a program does
    // (the client's set-up, its first TLS session); it is shown apart.
    const Figures cold = via_check(state, "octo/big", backup);
    const Figures length = via_check(state, "octo/big", backup);
    const Figures chunked = via_check(state, "octo/bigchunked", backup);
    fs::remove_all(backup);
    // Once more at the end, so that neither side profits from coming first.
    const Figures curl_again = via_curl(port, work / "curl.zip", ca);
    fs::remove(work / "curl.zip");
    const Figures curl{(curl_first.cpu + curl_again.cpu) / 2, (curl_first.wall + curl_again.wall) / 2,
                       std::max(curl_first.rss_growth_mib, curl_again.rss_growth_mib)};

    const double mb = size / 1048576.0;
    std::printf("archive: %.0f MiB, %zu progress events in the three downloads\n", mb,
                sink.count("repo-progress"));
    std::printf("%-26s %9s %9s %12s %10s\n", "", "cpu s", "wall s", "MiB/s", "RSS MiB");
    std::printf("curl runs: %.2f s and %.2f s wall\n", curl_first.wall, curl_again.wall);
    std::printf("%-26s %9.2f %9.2f %12.1f %10.1f (peak)\n", "curl -o (mean)", curl.cpu, curl.wall,
                mb / curl.wall, curl.rss_growth_mib);
    for (const auto& [name, f] :
         {std::pair{"check, first (cold)", cold}, std::pair{"check, Content-Length", length},
          std::pair{"check, chunked", chunked}}) {
      std::printf("%-26s %9.2f %9.2f %12.1f %10.1f (growth)\n", name, f.cpu, f.wall, mb / f.wall,
                  f.rss_growth_mib);
      std::printf(
          "  ratios to curl: cpu %.2f (goal <= 1.0), throughput %.2f (goal >= 1.0), RSS growth %.2f "
          "of curl's peak (goal: growth <= 8 MiB)\n",
          f.cpu / curl.cpu, (mb / f.wall) / (mb / curl.wall), f.rss_growth_mib / curl.rss_growth_mib);
    }
  }
  fs::remove_all(work);
  return 0;
}
