// The mirror job of one large repository (no target) against the plain git
// commands that move the same data, both measured in the same run on the
// loopback smart-HTTP fake: a working location of 20,000 refs (10,000
// branches and 10,000 tags over 2,000 commits, made with git fast-import).
// Three cases, in three rounds: into an empty copy, after 200 branches
// moved forward, and with nothing changed; the baseline is `git init --bare` plus `git fetch` of
// the three refspecs, then further fetches into that copy. Prints the wall
// ratios and the growth of this process's peak memory during the jobs (git
// and the fake server run in children and are not counted).
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "child_measure.hpp"
#include "forge/repo_path.hpp"
#include "mirror/mirror_job.hpp"
#include "model/child_process.hpp"
#include "model/secret_store.hpp"
#include "support/fake_server.hpp"
#include "support/git_backend.hpp"
#include "support/test_ca.hpp"
#include "support/recording_desktop.hpp"
#include "support/recording_sink.hpp"

using namespace kestrin;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

constexpr int kCommits = 2000;
constexpr int kBranches = 10000;
constexpr int kTags = 10000;
constexpr int kMoved = 200;
// Branches start on the first commits, so that each can move forward by 100.
constexpr int kBranchSpan = kCommits - 100;

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

void git_ok(const std::optional<fs::path>& folder, const std::vector<std::string>& args,
            std::optional<std::string> input = std::nullopt) {
  const GitOutput out = run_git(folder, args, {}, {}, std::move(input));
  if (!out.success) die("git " + args.front() + ": " + out.stderr_text);
}

std::string branch(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "refs/heads/b%05d", i);
  return name;
}

// A chain of commits on main, the branches and tags spread over it.
std::string fast_import_stream() {
  std::string s;
  for (int c = 1; c <= kCommits; ++c) {
    const std::string content = "state " + std::to_string(c) + "\n";
    const std::string message = "commit " + std::to_string(c) + "\n";
    s += "commit refs/heads/main\nmark :" + std::to_string(c) + "\n";
    s += "committer Bench <bench@kestrin.invalid> " + std::to_string(1'700'000'000 + c) + " +0000\n";
    s += "data " + std::to_string(message.size()) + "\n" + message;
    if (c > 1) s += "from :" + std::to_string(c - 1) + "\n";
    s += "M 644 inline state.txt\ndata " + std::to_string(content.size()) + "\n" + content + "\n";
  }
  for (int i = 0; i < kBranches; ++i)
    s += "reset " + branch(i) + "\nfrom :" + std::to_string(i % kBranchSpan + 1) + "\n\n";
  char tag[32];
  for (int i = 0; i < kTags; ++i) {
    std::snprintf(tag, sizeof tag, "refs/tags/t%05d", i);
    s += std::string("reset ") + tag + "\nfrom :" + std::to_string(i % kCommits + 1) + "\n\n";
  }
  return s;
}

double seconds_of(const std::function<void()>& work) {
  const auto start = steady_clock::now();
  work();
  return duration<double>(steady_clock::now() - start).count();
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "kestrin-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl;
  {
    const fs::path source = dir / "source.git";
    git_ok(std::nullopt, {"init", "--bare", "--quiet", "--initial-branch=main", source.string()});
    git_ok(source, {"fast-import", "--quiet"}, fast_import_stream());
    git_ok(source, {"pack-refs", "--all"});
    // The smart-HTTP fake runs in a child of its own, so what it holds while
    // it serves is not counted as ours; it serves the source from here, with
    // the test CA made before, so that both sides know the same one.
    (void)test::test_ca();
    bench::ChildFake fake([&](const std::function<void(std::uint16_t)>& ready) {
      test::FakeServer server;
      test::GitBackend backend(server);
      const fs::path served = backend.folder("github.com", "bench/big");
      fs::create_directories(served.parent_path());
      fs::create_directory_symlink(source, served);
      std::ofstream(dir / "backend-root") << backend.root().string();
      backend.serve("github.com", "bench/big");
      ready(server.port());
    });
    test::FakeNetwork net(fake.port());
    const std::string url = git_repo_url("github.com", "bench", "big").value();
    const std::vector<std::string> fetch = {"fetch",
                                            "--quiet",
                                            "--no-write-fetch-head",
                                            url,
                                            "+refs/heads/*:refs/heads/*",
                                            "+refs/tags/*:refs/tags/*",
                                            "+refs/notes/*:refs/notes/*"};

    AppConfig config;
    config.settings.mirror_dir = dir / "copies";
    RepoEntry repo;
    repo.owner = "bench";
    repo.name = "big";
    repo.id = "bench/big";
    repo.added_at = system_clock::now();
    config.repos.push_back(std::move(repo));
    AppPaths paths;
    paths.program_folder = dir;
    paths.data_folder = dir / "data";
    paths.config_file = paths.data_folder / "config.json";
    paths.log_file = paths.data_folder / "activity.log";
    paths.webview_folder = paths.data_folder / "webview";
    paths.interim_folder = dir / "cache" / "kestrin" / "Kestrin-Zwischenstand";
    fs::create_directories(paths.data_folder);
    test::RecordingSink sink;
    test::RecordingDesktop desktop;
    MemorySecretStore store;
    SystemClock clock;
    auto client = HttpClient::create();
    if (!client) die("no HTTP client");
    EngineState state(paths, std::move(config), EngineServices{sink, desktop, store, clock}, *client);

    // Three rounds, each with fresh copies and other branches moved; the
    // medians are printed, so one slow moment of a busy machine does not decide.
    constexpr int kRounds = 3;
    const fs::path plain = dir / "plain.git";
    const fs::path copy = dir / "copies" / "github.com" / "bench" / "big.git";
    long growth = 0;
    auto job = [&] {
      const long before = peak_rss_kib();
      Status<std::string> result = Unit{};
      const double s = seconds_of([&] { result = mirror_repository(state, "bench/big"); });
      if (!result) die("the job failed: " + result.error());
      growth = std::max(growth, peak_rss_kib() - before);
      return s;
    };
    std::vector<std::array<double, 3>> plain_s(kRounds), job_s(kRounds);
    for (int round = 0; round < kRounds; ++round) {
      fs::remove_all(plain);
      fs::remove_all(copy);
      plain_s[round][0] = seconds_of([&] {
        git_ok(std::nullopt, {"init", "--bare", "--quiet", plain.string()});
        git_ok(plain, fetch);
      });
      job_s[round][0] = job();

      std::string moves;
      for (int i = 0; i < kMoved; ++i) {
        const int at = i * (kBranches / kMoved) + round;
        moves += "update " + branch(at) + " main~" + std::to_string(kCommits - (at % kBranchSpan + 1) - 100) +
                 "\n";
      }
      git_ok(source, {"update-ref", "--stdin"}, moves);
      plain_s[round][1] = seconds_of([&] { git_ok(plain, fetch); });
      job_s[round][1] = job();

      plain_s[round][2] = seconds_of([&] { git_ok(plain, fetch); });
      job_s[round][2] = job();
      if (git_list_refs(copy) != git_list_refs(plain)) die("the copy differs from the plain fetch");
    }

    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    const char* names[] = {"into an empty copy:", "200 branches moved forward:", "nothing changed:"};
    const double goals[] = {1.2, 2.0, 1.5};
    for (int c = 0; c < 3; ++c) {
      std::vector<double> p, j, r;
      for (int round = 0; round < kRounds; ++round) {
        p.push_back(plain_s[round][c]);
        j.push_back(job_s[round][c]);
        r.push_back(job_s[round][c] / plain_s[round][c]);
      }
      std::printf("%-28s git %.2f s, job %.2f s, ratio %.3f (goal <= %.1f; rounds", names[c], median(p),
                  median(j), median(r), goals[c]);
      for (double x : r) std::printf(" %.2f", x);
      std::printf(")\n");
    }
    std::printf("peak memory growth during the jobs: %.1f MiB (goal <= 32)\n", growth / 1024.0);
    std::printf("refs in the copy: %zu\n", git_list_refs(copy).size());
  }
  std::error_code ec;
  // The fake's child ends without tidying up after itself.
  std::string backend_root;
  std::getline(std::ifstream(dir / "backend-root"), backend_root);
  if (!backend_root.empty()) fs::remove_all(backend_root, ec);
  fs::remove_all(dir, ec);
  return 0;
}
