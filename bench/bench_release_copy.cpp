// Copies one release with one file of 256 MiB and of 1 GiB from a fake working location to a fake backup
// through mirror_releases_to_target, and moves the same file with `curl -o` (the download) plus `curl -T`
// (the same upload, a POST to the same address) in the same run. Both fakes run in one child process, so
// that their CPU time and memory are nobody's; the backup reads each upload as it arrives and keeps only
// its size and SHA-256. Prints CPU time and peak RSS growth as ratios to curl's, both throughputs, and
// whether what the backup received is the file. Times are the best of three rounds taken in turns, memory
// the worst.
//
// Usage: bench_release_copy [work folder, default a fresh one in /tmp]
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
#include "commands/page_events.hpp"
#include "engine/engine_state.hpp"
#include "mirror/target_releases.hpp"
#include "model/secret_store.hpp"
#include "support/fake_google.hpp"
#include "support/fake_server.hpp"
#include "support/recording_desktop.hpp"
#include "support/test_ca.hpp"
#include "transfer_bench.hpp"

namespace fs = std::filesystem;
using namespace kestrin;

namespace {

constexpr int kRounds = 3;
const std::string kAssets = "/repos/octo/big/releases/assets/";
const std::string kUpload = "/repos/me/big/releases/7/assets";

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string s(fs::file_size(p), '\0');
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  return s;
}

// The working location serves the files as release assets 1, 2, …; the backup me/big lists no release,
// makes every new one with id 7 and reads its uploads as a stream. Hands its port to the parent.
void serve(const std::vector<fs::path>& files, const std::function<void(std::uint16_t)>& ready) {
  test::FakeServer server;
  std::vector<std::shared_ptr<const std::string>> contents;
  for (const fs::path& f : files) contents.push_back(std::make_shared<const std::string>(read_all(f)));
  for (std::size_t i = 0; i < contents.size(); ++i)
    server.on(
        "GET", kAssets + std::to_string(i + 1),
        [content = contents[i]](const test::FakeRequest&) {
          test::FakeReply r = test::FakeReply::text(*content);
          r.content_type = "application/octet-stream";
          r.piece_size = 1 << 20;
          return r;
        },
        "api.github.com");
  server.on("GET", "/repos/me/big/releases?per_page=100&page=1", test::FakeReply::json("[]"),
            "api.github.com");
  server.on("POST", "/repos/me/big/releases", test::FakeReply::json(R"({"id": 7})", 201), "api.github.com");
  std::mutex mu;
  nlohmann::json last = nullptr;
  server.on_stream(
      "POST", kUpload + "*",
      [&](const test::FakeRequest&, const test::FakeBodyReader& read) {
        test::Sha256 hash;
        std::uint64_t bytes = 0;
        read([&](std::string_view piece) {
          hash.add(piece);
          bytes += piece.size();
          return true;
        });
        nlohmann::json answer = {{"size", bytes}, {"sha256", hash.hex()}};
        std::lock_guard lock(mu);
        last = answer;
        return test::FakeReply::json(answer.dump(), 201);
      },
      "uploads.github.com");
  server.on(
      "GET", "/bench/last",
      [&](const test::FakeRequest&) {
        std::lock_guard lock(mu);
        return test::FakeReply::json(last.dump());
      },
      "uploads.github.com");
  ready(server.port());
}

bool received(const ForgeClient& client, std::uint64_t size, const std::string& sha256) {
  HttpRequest r;
  r.url = "https://uploads.github.com/bench/last";
  auto reply = client.http->fetch(r);
  if (!reply || reply->head.status != 200) return false;
  const auto last = nlohmann::json::parse(reply->body, nullptr, false);
  return last.is_object() && last["size"] == size && last["sha256"] == sha256;
}

bench::TransferFigures via_copy(EngineState& state, const ForgeClient& source, const ForgeClient& target,
                                std::size_t asset, std::uint64_t size, const std::string& sha256) {
  ForgeRelease release;
  release.id = 1;
  release.tag = "v1";
  release.name = "Big";
  release.assets.push_back(
      {"big.bin", size, "https://api.github.com" + kAssets + std::to_string(asset), asset});
  // A fresh target each round, so that the release counts as new.
  state.config.with([](AppConfig& c) { c.repos.at(0).targets.at(0).releases.clear(); });
  const RepoEntry repo = *state.find_repo("octo/big");
  const WriteTargetInput input{.state = state,
                               .repo = repo,
                               .target = repo.targets.at(0),
                               .parts = Parts{},
                               .releases = {release},
                               .source_client = source};

  // Memory an earlier round freed goes back first, so that each round's growth holds its own buffers.
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak RSS
  const long rss_before = bench::status_kib("VmRSS:");
  rusage r0{}, r1{};
  getrusage(RUSAGE_SELF, &r0);
  const auto t0 = std::chrono::steady_clock::now();
  auto copied = mirror_releases_to_target(input, target, "me/big");
  const auto t1 = std::chrono::steady_clock::now();
  getrusage(RUSAGE_SELF, &r1);
  const long peak = bench::status_kib("VmHWM:");
  if (!copied || *copied != 1) {
    std::cerr << "copy failed: " << (copied ? "release not complete" : copied.error()) << "\n";
    for (const LogEntry& e : state.log().entries()) std::cerr << "  " << e.level << " " << e.message << "\n";
    std::exit(1);
  }
  return {bench::cpu_seconds(r1) - bench::cpu_seconds(r0), std::chrono::duration<double>(t1 - t0).count(),
          (peak - rss_before) / 1024.0, received(target, size, sha256)};
}

bench::TransferFigures via_curl(std::uint16_t port, const ForgeClient& target, std::size_t asset,
                                const fs::path& out, std::uint64_t size, const std::string& sha256,
                                const std::string& ca) {
  fs::remove(out);
  const std::string to = "127.0.0.1:" + std::to_string(port);
  const bench::CommandFigures down = bench::run_measured(
      {"curl", "-s", "-f", "-o", out.string(), "--cacert", ca, "--connect-to", "api.github.com:443:" + to,
       "-H", "Accept: application/octet-stream", "https://api.github.com" + kAssets + std::to_string(asset)});
  // Without "Expect: 100-continue", as the copy sends.
  const bench::CommandFigures up = bench::run_measured(
      {"curl", "-s", "-f", "-o", "/dev/null", "-H", "Expect:", "-H", "Content-Type: application/octet-stream",
       "-X", "POST", "-T", out.string(), "--cacert", ca, "--connect-to", "uploads.github.com:443:" + to,
       "https://uploads.github.com" + kUpload + "?name=big.bin"});
  fs::remove(out);
  if (!down.ok || !up.ok) {
    std::cerr << "curl failed\n";
    std::exit(1);
  }
  return {down.cpu + up.cpu, down.wall + up.wall, std::max(down.peak_rss_mib, up.peak_rss_mib),
          received(target, size, sha256)};
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work =
      argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "kestrin-bench-release-copy";
  fs::create_directories(work);
  const std::string ca = test::test_ca().ca_file.string();

  struct Run {
    const char* name;
    std::uint64_t mib;
    fs::path file;
    std::string sha256;
  };
  std::vector<Run> runs = {{"warm-up", 1, work / "warm.bin", {}},
                           {"256 MiB", 256, work / "small.bin", {}},
                           {"1 GiB", 1024, work / "large.bin", {}}};
  std::vector<fs::path> files;
  for (Run& r : runs) {
    r.sha256 = bench::make_random_file(r.file, r.mib << 20, 13);
    files.push_back(r.file);
  }
  bench::ChildFake fake([&](const std::function<void(std::uint16_t)>& ready) { serve(files, ready); });
  const std::uint16_t port = fake.port();
  // The child read them; the copies on disk here would only compete for the page cache.
  for (const Run& r : runs) fs::remove(r.file);
  test::FakeNetwork net(port);

  bench::NoEvents events;
  test::RecordingDesktop desktop;
  MemorySecretStore store;
  SystemClock clock;
  AppPaths paths = bench::data_paths(work);
  paths.interim_folder = work / "interim";
  AppConfig config;
  config.settings.mirror_dir = work / "copies";
  RepoEntry repo;
  repo.id = "octo/big";
  repo.host = "github.com";
  repo.owner = "octo";
  repo.name = "big";
  MirrorTarget target;
  target.id = "t1";
  target.account = "github.com:me";
  target.namespace_ = "me";
  target.name = "big";
  repo.targets.push_back(target);
  config.repos.push_back(repo);
  {
    EngineState state(paths, std::move(config), EngineServices{events, desktop, store, clock},
                      HttpClient::create().value());
    connect_page_events(state);
    const ForgeClient source = new_forge_client(ForgeKind::github, "github.com", "tok-source");
    const ForgeClient backup = new_forge_client(ForgeKind::github, "github.com", "tok-target");
    // What only the first requests of a program pay for (the clients, their first TLS sessions) stays out
    // of the figures.
    (void)via_copy(state, source, backup, 1, runs[0].mib << 20, runs[0].sha256);

    std::printf("%-28s %8s %8s %9s %10s %s\n", "", "cpu s", "wall s", "MiB/s", "RSS MiB", "received");
    for (std::size_t i = 1; i < runs.size(); ++i) {
      const Run& r = runs[i];
      const std::uint64_t size = r.mib << 20;
      bench::BestOfRounds curl_rounds, our_rounds;
      for (int round = 0; round < kRounds; ++round) {
        curl_rounds.add(via_curl(port, backup, i + 1, work / "curl.bin", size, r.sha256, ca));
        our_rounds.add(via_copy(state, source, backup, i + 1, size, r.sha256));
      }
      const bench::TransferFigures& curl = curl_rounds.best;
      const bench::TransferFigures& ours = our_rounds.best;
      // Both sides move the file twice: down to disk and up again.
      const double mb = static_cast<double>(r.mib) * 2;
      std::printf("%s\n", r.name);
      std::printf("  %-26s %8.2f %8.2f %9.1f %10.1f %s (peak)\n", "curl -o + curl -T", curl.cpu, curl.wall,
                  mb / curl.wall, curl.rss_mib, curl.same ? "SHA-256 matches" : "SHA-256 DIFFERS");
      std::printf("  %-26s %8.2f %8.2f %9.1f %10.1f %s (growth)\n", "mirror_releases_to_target", ours.cpu,
                  ours.wall, mb / ours.wall, ours.rss_mib, ours.same ? "SHA-256 matches" : "SHA-256 DIFFERS");
      std::printf(
          "  ratios to curl: cpu %.2f (goal <= 1.5), throughput %.2f (goal >= 0.8); RSS growth %.1f MiB "
          "(goal <= 32)\n",
          ours.cpu / curl.cpu, curl.wall / ours.wall, ours.rss_mib);
    }
  }
  fs::remove_all(work);
  return 0;
}
