#pragma once
// What the benchmarks that move one large file through the engine and through
// curl share: files of random bytes (nothing on the way could make the
// transfer cheaper), an engine whose events go nowhere, and the figures of
// rounds taken in turns.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_state.hpp"
#include "support/fake_google.hpp"

namespace kestrin::bench {

// Writes `bytes` random bytes from `seed` to `path`; gives their SHA-256.
inline std::string make_random_file(const std::filesystem::path& path, std::uint64_t bytes,
                                    std::uint64_t seed) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 random(seed);
  std::vector<std::uint64_t> block(1 << 17);
  test::Sha256 hash;
  for (std::uint64_t written = 0; written < bytes; written += block.size() * 8) {
    for (auto& v : block) v = random();
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size() * 8, bytes - written));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    hash.add(std::string_view(reinterpret_cast<const char*>(block.data()), n));
  }
  return hash.hex();
}

// Events would only cost memory that no page reads.
class NoEvents final : public EventSink {
 public:
  void emit(const std::string&, std::string) override {}
};

// The data folder, state file and log below `work`, the data folder made.
inline AppPaths data_paths(const std::filesystem::path& work) {
  AppPaths paths;
  paths.data_folder = work / "data";
  paths.config_file = paths.data_folder / "config.json";
  paths.log_file = paths.data_folder / "activity.log";
  std::filesystem::create_directories(paths.data_folder);
  return paths;
}

struct TransferFigures {
  double cpu = 0, wall = 0;
  double rss_mib = 0;  // growth for the engine, the whole peak for curl
  bool same = false;   // what arrived is the file
};

// Over rounds taken in turns, so that neither side profits from coming first and the other work of a
// shared machine weighs on neither: the best times, the worst memory.
struct BestOfRounds {
  TransferFigures best{1e9, 1e9, 0, true};
  void add(const TransferFigures& f) {
    best.cpu = std::min(best.cpu, f.cpu);
    best.wall = std::min(best.wall, f.wall);
    best.rss_mib = std::max(best.rss_mib, f.rss_mib);
    best.same = best.same && f.same;
  }
};

}  // namespace kestrin::bench
