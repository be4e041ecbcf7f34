// Reads the overview (top-level names and README) of two bench-made snapshots: one of 100,000 small entries,
// and one with a README beside a 256 MiB entry. The baseline, measured in the same run, is libzip opening
// the archive and stating every entry, which any reader of the archive must do. Each measurement runs in a
// child process of its own so that its peak RSS growth is its alone. Prints time and peak RSS growth of
// read_snapshot_overview as ratios to the baseline (goal: at most 1.3 and 1.2), and beside them libzip's
// own open, stat and README read, the least a reader that shows the README costs.
//
// Usage: bench_snapshot_overview [work folder, default a fresh one in /tmp]
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ai/snapshot_overview.hpp"
#include "support/zip_writer.hpp"

namespace fs = std::filesystem;
using namespace kestrin;

namespace {

constexpr int kRounds = 5;

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
  return 0;
}

// Runs `fn` in a child whose peak RSS starts from its current RSS; gives seconds and peak growth in KiB.
struct Sample {
  double seconds = 0;
  long grown_kib = 0;
};
Sample measure(const std::function<void()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to what is resident now
    const long before = status_kib("VmHWM:");
    fn();
    Sample s;
    s.grown_kib = status_kib("VmHWM:") - before;
    // Then the time, over as many further calls as fill a fifth of a second: one read of a small archive
    // takes a tenth of a millisecond, which a single clock reading cannot tell apart from noise.
    const auto start = std::chrono::steady_clock::now();
    int calls = 0;
    do {
      fn();
      ++calls;
    } while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(200));
    s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls;
    if (write(fds[1], &s, sizeof s) != static_cast<ssize_t>(sizeof s)) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  Sample s;
  if (read(fds[0], &s, sizeof s) != static_cast<ssize_t>(sizeof s)) std::exit(1);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return s;
}

void open_and_stat(const fs::path& zip) {
  int error = 0;
  zip_t* z = zip_open(zip.c_str(), ZIP_RDONLY, &error);
  if (!z) std::exit(1);
  const zip_int64_t n = zip_get_num_entries(z, 0);
  std::size_t names = 0;
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) == 0 && st.name) ++names;
  }
  zip_discard(z);
  if (names == 0) std::exit(1);
}

// The baseline and then libzip's own reading of the README (the last entry in both archives): what any
// reader that shows the README pays at least. Printed for reference beside the ratios.
void open_stat_and_read_readme(const fs::path& zip) {
  int error = 0;
  zip_t* z = zip_open(zip.c_str(), ZIP_RDONLY, &error);
  if (!z) std::exit(1);
  const zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
  }
  zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(n - 1), 0);
  if (!f) std::exit(1);
  std::string bytes(16'384, '\0');
  if (zip_fread(f, bytes.data(), bytes.size()) <= 0) std::exit(1);
  zip_fclose(f);
  zip_discard(z);
}

void overview(const fs::path& zip) {
  const auto got = read_snapshot_overview(zip);
  if (!got || !got->readme_text) std::exit(1);
}

// Made in a child, so the bench's own process never holds the big entry.
void make_archives(const fs::path& many, const fs::path& big) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<test::ZipEntry> entries;
    entries.reserve(100'000);
    for (int i = 0; i < 100'000 - 2; ++i)
      entries.push_back({"repo-main/d" + std::to_string(i % 500) + "/f" + std::to_string(i) + ".txt",
                         "entry " + std::to_string(i)});
    entries.push_back({"repo-main/Makefile", "all:"});
    entries.push_back({"repo-main/README.md", std::string(8'000, 'r')});
    test::write_zip(many, entries);
    entries.clear();

    std::string data(256u << 20, '\0');
    std::mt19937_64 random(7);
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
      const std::uint64_t v = random();
      std::memcpy(data.data() + i, &v, 8);
    }
    test::write_zip(big,
                    {{"repo-main/data.bin", std::move(data), false}, {"repo-main/README.md", "# Big\n"}});
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "making the archives failed\n");
    std::exit(1);
  }
}

Sample best(const std::function<void()>& fn) {
  std::vector<Sample> s;
  for (int i = 0; i < kRounds; ++i) s.push_back(measure(fn));
  Sample out;
  out.seconds =
      std::min_element(s.begin(), s.end(), [](auto& a, auto& b) { return a.seconds < b.seconds; })->seconds;
  std::vector<long> grown;
  for (auto& x : s) grown.push_back(x.grown_kib);
  std::sort(grown.begin(), grown.end());
  out.grown_kib = grown[grown.size() / 2];
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path work;
  if (argc > 1) {
    work = argv[1];
    fs::create_directories(work);
  } else {
    char tmpl[] = "/tmp/kestrin-bench-overview.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    work = tmpl;
  }
  const fs::path many = work / "many.zip";
  const fs::path big = work / "big.zip";
  make_archives(many, big);
  // Code pages count as resident memory too. A warm-up on a tiny archive brings in the code of both
  // readers here, so that the children (which share these pages) measure memory, not first-touched code;
  // it is tiny so that the heap the children inherit holds nothing they could reuse.
  const fs::path tiny = work / "tiny.zip";
  test::write_zip(tiny, {{"repo-main/README.md", "# Tiny"}, {"repo-main/src/a.c", "int a;"}});
  open_and_stat(tiny);
  overview(tiny);

  std::printf("%-18s %11s %11s %7s %11s %11s %7s   %s\n", "archive", "base ms", "overview ms", "ratio",
              "base KiB", "ovw KiB", "ratio", "reference: open, stat, read README (ms, KiB, ratios)");
  for (const auto& [label, path] : {std::pair{"100,000 entries", many}, std::pair{"README + 256 MiB", big}}) {
    const Sample base = best([&] { open_and_stat(path); });
    const Sample ours = best([&] { overview(path); });
    const Sample ref = best([&] { open_stat_and_read_readme(path); });
    auto kib_ratio = [&](const Sample& s) {
      return static_cast<double>(s.grown_kib) / std::max(1L, base.grown_kib);
    };
    std::printf("%-18s %11.4f %11.4f %7.2f %11ld %11ld %7.2f   %.4f %ld %.2f %.2f\n", label,
                base.seconds * 1e3, ours.seconds * 1e3, ours.seconds / base.seconds, base.grown_kib,
                ours.grown_kib, kib_ratio(ours), ref.seconds * 1e3, ref.grown_kib, ref.seconds / base.seconds,
                kib_ratio(ref));
  }
  if (argc <= 1) fs::remove_all(work);
  return 0;
}
