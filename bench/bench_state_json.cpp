// Reading and writing a large state file against nlohmann-json on the same
// document: our write against ordered_json::dump(2) of a ready DOM, our read
// (straight into the records) against json::parse into a DOM.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

#include "full_state.hpp"
#include "model/app_config.hpp"

using namespace kestrin;
using kestrin::bench::build_config;
using namespace std::chrono;

namespace {

template <class F>
double best_of(int rounds, F&& f) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    const auto start = steady_clock::now();
    f();
    best = std::min(best, duration<double, std::milli>(steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main() {
  const AppConfig config = build_config(2000);
  const std::string text = *write_app_config(config);
  const nlohmann::ordered_json dom = nlohmann::ordered_json::parse(text);
  std::size_t sink = 0;
  constexpr int rounds = 15;

  const double ours_write = best_of(rounds, [&] { sink += write_app_config(config)->size(); });
  const double lib_write = best_of(rounds, [&] { sink += dom.dump(2).size(); });
  const double ours_read = best_of(rounds, [&] { sink += read_app_config(text)->repos.size(); });
  const double lib_read = best_of(rounds, [&] { sink += nlohmann::json::parse(text).size(); });

  std::printf("state file: %zu bytes, 2000 repositories (sink %zu)\n", text.size(), sink);
  std::printf("write: ours %.2f ms, ordered_json::dump(2) %.2f ms, ratio %.2f (goal <= 1.0)\n", ours_write,
              lib_write, ours_write / lib_write);
  std::printf("read:  ours %.2f ms, json::parse %.2f ms, ratio %.2f (goal <= 1.5)\n", ours_read, lib_read,
              ours_read / lib_read);
  return 0;
}
