// Uploads a 256 MiB and a 1 GiB file through upload_resumable to the fake Drive, and sends each with
// `curl -T` as one plain PUT to the same fake, in the same run. The fake runs in a child process, so that
// its CPU time and memory are nobody's; its upload routes read the bodies as they arrive and keep only a
// byte count and a SHA-256. Prints CPU time and peak RSS growth beside curl's, both throughputs, and
// whether what the child received is the file. Times are the best of five rounds taken in turns, memory
// the worst.
//
// Usage: bench_drive_upload [work folder, default a fresh one in /tmp]
#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

#include "child_measure.hpp"
#include "cloud/drive_upload.hpp"
#include "cloud/google_client.hpp"
#include "commands/page_events.hpp"
#include "engine/engine_state.hpp"
#include "model/secret_store.hpp"
#include "model/services.hpp"
#include "support/fake_google.hpp"
#include "support/fake_server.hpp"
#include "support/recording_desktop.hpp"
#include "support/test_ca.hpp"
#include "transfer_bench.hpp"

namespace fs = std::filesystem;
using namespace kestrin;

namespace {

constexpr int kRounds = 5;

// The fake Drive, plus one plain PUT route for curl and a route that tells what arrived. Writes its port to
// the parent through `ready`.
void serve(const std::function<void(std::uint16_t)>& ready) {
  test::FakeServer server;
  test::FakeGoogle google(server);
  google.discard_content(true);
  std::mutex mu;
  nlohmann::json put = nullptr;
  server.on_stream_put("/bench/put", [&](const test::FakeRequest&, const test::FakeBodyReader& read) {
    test::Sha256 hash;
    std::uint64_t bytes = 0;
    read([&](std::string_view piece) {
      hash.add(piece);
      bytes += piece.size();
      return true;
    });
    std::lock_guard lock(mu);
    put = {{"bytes", bytes}, {"sha256", hash.hex()}};
    return test::FakeReply::json("{}");
  });
  server.on("GET", "/bench/stats", [&](const test::FakeRequest&) {
    nlohmann::json uploads = nlohmann::json::array();
    for (const auto& u : google.uploads())
      uploads.push_back({{"id", u.file_id.value_or("")}, {"bytes", u.held}, {"sha256", u.sha256}});
    std::lock_guard lock(mu);
    return test::FakeReply::json(nlohmann::json{{"put", put}, {"uploads", uploads}}.dump());
  });
  ready(server.port());
}

nlohmann::json stats() {
  HttpRequest r;
  r.url = "https://www.googleapis.com/bench/stats";
  auto reply = google_http_client().fetch(r);
  if (!reply || reply->head.status != 200) {
    std::cerr << "the fake tells nothing\n";
    std::exit(1);
  }
  return nlohmann::json::parse(reply->body);
}

bench::TransferFigures via_upload(EngineState& state, const fs::path& file, const std::string& sha256) {
  // Memory an earlier round freed goes back first, so that each round's growth holds its own buffer.
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak RSS
  const long rss_before = bench::status_kib("VmRSS:");
  rusage r0{}, r1{};
  getrusage(RUSAGE_SELF, &r0);
  const auto t0 = std::chrono::steady_clock::now();
  DriveUpload u;
  u.access_token = test::FakeGoogle::kAccessToken;
  u.file = file;
  u.name = file.filename().string();
  u.parent_id = "root";
  u.repo_id = "octo/big";
  ThreadSleeper sleeper;
  auto done = upload_resumable(state, u, sleeper, state.quit_token());
  const auto t1 = std::chrono::steady_clock::now();
  getrusage(RUSAGE_SELF, &r1);
  const long peak = bench::status_kib("VmHWM:");
  if (!done) {
    std::cerr << "upload failed: " << done.error().text << "\n";
    std::exit(1);
  }
  bool same = false;
  const nlohmann::json received = stats();
  for (const auto& up : received["uploads"])
    if (up["id"] == done.value()) same = up["sha256"] == sha256 && up["bytes"] == fs::file_size(file);
  return {bench::cpu_seconds(r1) - bench::cpu_seconds(r0), std::chrono::duration<double>(t1 - t0).count(),
          (peak - rss_before) / 1024.0, same};
}

bench::TransferFigures via_curl(std::uint16_t port, const fs::path& file, const std::string& sha256,
                                const std::string& ca) {
  // Without "Expect: 100-continue", as upload_resumable sends.
  const bench::CommandFigures run = bench::run_measured(
      {"curl", "-s", "-f", "-o", "/dev/null", "-H", "Expect:", "-T", file.string(), "--cacert", ca,
       "--connect-to", "www.googleapis.com:443:127.0.0.1:" + std::to_string(port),
       "https://www.googleapis.com/bench/put"});
  if (!run.ok) {
    std::cerr << "curl failed\n";
    std::exit(1);
  }
  const nlohmann::json put = stats()["put"];
  const bool same = put.is_object() && put["sha256"] == sha256 && put["bytes"] == fs::file_size(file);
  return {run.cpu, run.wall, run.peak_rss_mib, same};
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work =
      argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "kestrin-bench-drive-upload";
  fs::create_directories(work);
  const std::string ca = test::test_ca().ca_file.string();

  bench::ChildFake fake(serve);
  const std::uint16_t port = fake.port();
  test::FakeNetwork net(port);

  struct Run {
    const char* name;
    std::uint64_t mib;
    fs::path file;
    std::string sha256;
  };
  std::vector<Run> runs = {{"256 MiB", 256, work / "small.bundle", {}},
                           {"1 GiB", 1024, work / "large.bundle", {}}};
  for (Run& r : runs) r.sha256 = bench::make_random_file(r.file, r.mib << 20, 11);
  const fs::path warm = work / "warm.bundle";
  const std::string warm_sha = bench::make_random_file(warm, 1 << 20, 11);

  bench::NoEvents events;
  test::RecordingDesktop desktop;
  MemorySecretStore store;
  SystemClock clock;
  AppPaths paths = bench::data_paths(work);
  AppConfig config;
  RepoEntry repo;
  repo.id = "octo/big";
  repo.owner = "octo";
  repo.name = "big";
  config.repos.push_back(repo);
  {
    EngineState state(paths, std::move(config), EngineServices{events, desktop, store, clock},
                      HttpClient::create().value());
    connect_page_events(state);
    // What only the first request of a program pays for (the client, its first TLS session) stays out of
    // the figures.
    (void)via_upload(state, warm, warm_sha);

    std::printf("%-28s %8s %8s %9s %10s %s\n", "", "cpu s", "wall s", "MiB/s", "RSS MiB", "received");
    std::vector<double> growth;
    for (const Run& r : runs) {
      bench::BestOfRounds curl_rounds, our_rounds;
      for (int round = 0; round < kRounds; ++round) {
        curl_rounds.add(via_curl(port, r.file, r.sha256, ca));
        our_rounds.add(via_upload(state, r.file, r.sha256));
      }
      const bench::TransferFigures& curl = curl_rounds.best;
      const bench::TransferFigures& ours = our_rounds.best;
      const double mb = static_cast<double>(r.mib);
      std::printf("%s\n", r.name);
      std::printf("  %-26s %8.2f %8.2f %9.1f %10.1f %s (peak)\n", "curl -T", curl.cpu, curl.wall,
                  mb / curl.wall, curl.rss_mib, curl.same ? "SHA-256 matches" : "SHA-256 DIFFERS");
      std::printf("  %-26s %8.2f %8.2f %9.1f %10.1f %s (growth)\n", "upload_resumable", ours.cpu, ours.wall,
                  mb / ours.wall, ours.rss_mib, ours.same ? "SHA-256 matches" : "SHA-256 DIFFERS");
      std::printf(
          "  ratios to curl: cpu %.2f (goal <= 1.2), throughput %.2f (goal >= 0.9); RSS growth %.1f MiB "
          "(goal <= 12)\n",
          ours.cpu / curl.cpu, curl.wall / ours.wall, ours.rss_mib);
      growth.push_back(ours.rss_mib);
    }
    std::printf("RSS growth of 1 GiB less that of 256 MiB: %+.1f MiB (goal: within 1 MiB)\n",
                growth[1] - growth[0]);
  }
  google_http_client().close_idle_connections();
  fs::remove_all(work);
  return 0;
}
