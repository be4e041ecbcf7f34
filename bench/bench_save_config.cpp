// Saves of a 2,000-repository state: 1,000 save_config calls from 8 threads,
// each after a change of its own, against one lone save of the same state.
// Waiting saves share one write of the newest state, and secrets the store
// already confirmed are not asked again, so the store sees calls only in the
// first save.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "full_state.hpp"
#include "model/state_file.hpp"

using namespace kestrin;
using namespace std::chrono;
namespace fs = std::filesystem;

int main() {
  std::string tmpl = (fs::temp_directory_path() / "kestrin-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl;

  AppConfig config = bench::build_config(2000);
  for (std::size_t i = 0; i < config.settings.accounts.size(); ++i)
    config.settings.accounts[i].token = Secret::of("token-" + std::to_string(i));
  config.settings.ai_api_key = Secret::of("sk-bench");

  MemorySecretStore store;
  ConfirmedSecretStore secrets(store);
  NullEventSink sink;
  SystemClock clock;
  ActivityLog log(dir / "activity.log", sink, clock);
  StateFile file(dir / "config.json");
  Guarded<AppConfig> state(std::move(config));
  auto save = [&] { return save_config(file, state, secrets, log).ok(); };
  auto touch = [&](std::size_t repo, int n) {
    state.with([&](AppConfig& c) { c.repos[repo].remote.sha = "sha-" + std::to_string(n); });
  };

  if (!save()) return 1;
  const std::size_t first_save_calls = store.counts().total();
  store.reset_counts();

  // One lone save: the best of several, each after a change like the ones below.
  double lone = 1e300;
  for (int i = 0; i < 9; ++i) {
    touch(0, -i);
    const auto start = steady_clock::now();
    if (!save()) return 1;
    lone = std::min(lone, duration<double, std::milli>(steady_clock::now() - start).count());
  }

  constexpr int kThreads = 8, kAsked = 1000;
  const std::uint64_t written_before = file.files_written();
  std::atomic<int> next{0}, failed{0};
  const auto start = steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int n; (n = next.fetch_add(1)) < kAsked;) {
        touch(static_cast<std::size_t>(t), n);
        if (!save()) ++failed;
      }
    });
  for (auto& t : threads) t.join();
  const double total = duration<double, std::milli>(steady_clock::now() - start).count();
  const std::uint64_t written = file.files_written() - written_before;

  const double per_save = total / kAsked;
  std::printf("state: 2000 repositories, %ju bytes\n",
              static_cast<std::uintmax_t>(fs::file_size(dir / "config.json")));
  std::printf("saves asked: %d from %d threads (%d failed)\n", kAsked, kThreads, failed.load());
  std::printf("files written: %ju\n", static_cast<std::uintmax_t>(written));
  std::printf("store calls: %zu in the first save, %zu in every later save together (goal 0)\n",
              first_save_calls, store.counts().total());
  std::printf("lone save %.2f ms, per asked save %.3f ms, ratio %.3f (goal <= 0.25)\n", lone, per_save,
              per_save / lone);
  fs::remove_all(dir);
  return failed.load() == 0 ? 0 : 1;
}
