// The mirror job of large repositories against the plain git commands that
// move the same data, both measured in the same run on the loopback
// smart-HTTP fake (git and the fake run in children, so only the job's own
// memory counts). Working locations are made with git fast-import.
//
// The copy alone (no target), at 20,000 refs (10,000 branches and 10,000
// tags over 2,000 commits): into an empty copy, after 200 branches moved
// forward, and with nothing changed; the baseline is `git init --bare` plus
// `git fetch` of the three refspecs, then further fetches into that copy.
//
// Writing one GitLab backup: the first mirror of 5,000 refs into a backup
// that does not exist yet (git's own HTTP push grows with the square of the
// refs it sends, so the first mirror is measured there), then at 20,000 refs
// 200 branches moved forward and nothing changed; the baseline adds `git
// push` of the same refspecs to another backup.
//
// Prints the median wall ratios of three rounds and the growth of this
// process's peak memory during the jobs.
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
#include "support/engine_fixture.hpp"
#include "support/fake_server.hpp"
#include "support/forge_repos.hpp"
#include "support/git_backend.hpp"
#include "support/recording_desktop.hpp"
#include "support/recording_sink.hpp"
#include "support/test_ca.hpp"
#include "wall_time.hpp"

using namespace kestrin;
using namespace std::chrono;
using bench::seconds_of;
namespace fs = std::filesystem;

namespace {

// A working location: branches start on the first commits, so that each can
// move forward by 100.
struct Shape {
  int commits, branches, tags;
  int span() const { return commits - 100; }
};
constexpr Shape kBig{2000, 10000, 10000};
constexpr Shape kMid{1000, 2500, 2500};
constexpr int kMoved = 200;
constexpr int kRounds = 3;

// The peak memory of this process from now on: the kernel's high-water mark
// is set back to what is resident now.
long reset_peak_kib() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return bench::status_kib("VmRSS:");
}
long peak_kib() { return bench::status_kib("VmHWM:"); }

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
std::string fast_import_stream(const Shape& shape) {
  std::string s;
  for (int c = 1; c <= shape.commits; ++c) {
    const std::string content = "state " + std::to_string(c) + "\n";
    const std::string message = "commit " + std::to_string(c) + "\n";
    s += "commit refs/heads/main\nmark :" + std::to_string(c) + "\n";
    s += "committer Bench <bench@kestrin.invalid> " + std::to_string(1'700'000'000 + c) + " +0000\n";
    s += "data " + std::to_string(message.size()) + "\n" + message;
    if (c > 1) s += "from :" + std::to_string(c - 1) + "\n";
    s += "M 644 inline state.txt\ndata " + std::to_string(content.size()) + "\n" + content + "\n";
  }
  for (int i = 0; i < shape.branches; ++i)
    s += "reset " + branch(i) + "\nfrom :" + std::to_string(i % shape.span() + 1) + "\n\n";
  char tag[32];
  for (int i = 0; i < shape.tags; ++i) {
    std::snprintf(tag, sizeof tag, "refs/tags/t%05d", i);
    s += std::string("reset ") + tag + "\nfrom :" + std::to_string(i % shape.commits + 1) + "\n\n";
  }
  return s;
}

fs::path make_source(const fs::path& folder, const Shape& shape) {
  git_ok(std::nullopt, {"init", "--bare", "--quiet", "--initial-branch=main", folder.string()});
  git_ok(folder, {"fast-import", "--quiet"}, fast_import_stream(shape));
  git_ok(folder, {"pack-refs", "--all"});
  return folder;
}

// Moves 200 branches forward by 100 commits; `offset` picks other branches in each call.
void move_branches(const fs::path& source, const Shape& shape, int offset) {
  std::string moves;
  for (int i = 0; i < kMoved; ++i) {
    const int at = i * (shape.branches / kMoved) + offset;
    moves += "update " + branch(at) + " main~" +
             std::to_string(shape.commits - (at % shape.span() + 1) - 100) + "\n";
  }
  git_ok(source, {"update-ref", "--stdin"}, moves);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void print_case(const char* name, const std::vector<double>& plain, const std::vector<double>& job,
                double goal) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < plain.size(); ++i) ratios.push_back(job[i] / plain[i]);
  std::printf("%-36s git %.2f s, job %.2f s, ratio %.3f (goal <= %.2f; rounds", name, median(plain),
              median(job), median(ratios), goal);
  for (double x : ratios) std::printf(" %.2f", x);
  std::printf(")\n");
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "kestrin-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl;
  fs::path backend_root;
  {
    const fs::path big = make_source(dir / "big.git", kBig);
    const fs::path mid = make_source(dir / "mid.git", kMid);
    // The smart-HTTP fake and the forge's REST side run in a child of their
    // own, so what they hold while they serve is not counted as ours; the
    // test CA is made before, so that both sides know the same one.
    (void)test::test_ca();
    bench::ChildFake fake([&](const std::function<void(std::uint16_t)>& ready) {
      test::FakeServer server;
      server.set_idle_timeout(std::chrono::minutes(5));
      test::GitBackend backend(server);
      test::ForgeRepos repos(server, backend);
      repos.set_login("gitlab.com", "me");
      for (const auto& [name, folder] : {std::pair{"bench/big", big}, std::pair{"bench/mid", mid}}) {
        const fs::path served = backend.folder("github.com", name);
        fs::create_directories(served.parent_path());
        fs::create_directory_symlink(folder, served);
        backend.serve("github.com", name);
        repos.add("github.com", name, {{"default_branch", "main"}, {"description", "Bench"}});
      }
      // Backups the parent makes on disk: the baseline's, and the job's at 20,000 refs.
      for (const char* name : {"me/plain-big", "me/plain-mid", "me/big"}) backend.serve("gitlab.com", name);
      std::ofstream(dir / "backend-root") << backend.root().string();
      ready(server.port());
    });
    std::string root;
    std::getline(std::ifstream(dir / "backend-root"), root);
    backend_root = root;
    test::FakeNetwork net(fake.port());
    const fs::path gitlab = backend_root / "gitlab.com" / "me";
    auto url = [](const std::string& host, const std::string& path) {
      const std::size_t slash = path.find('/');
      return git_repo_url(host, path.substr(0, slash), path.substr(slash + 1)).value();
    };
    auto fetch = [&](const fs::path& into, const std::string& from) {
      git_ok(into, {"fetch", "--quiet", "--no-write-fetch-head", url("github.com", from),
                    "+refs/heads/*:refs/heads/*", "+refs/tags/*:refs/tags/*", "+refs/notes/*:refs/notes/*"});
    };
    auto push = [&](const fs::path& from, const std::string& to) {
      git_ok(from, {"push", "--porcelain", "--quiet", url("gitlab.com", to), "refs/heads/*:refs/heads/*",
                    "refs/tags/*:refs/tags/*", "refs/notes/*:refs/notes/*"});
    };

    AppConfig config;
    config.settings.mirror_dir = dir / "copies";
    Account me;
    me.id = "gitlab.com:me";
    me.forge = ForgeKind::gitlab;
    me.host = "gitlab.com";
    me.login = "me";
    me.token = Secret::of("bench-token");
    config.settings.accounts.push_back(me);
    for (const char* name : {"big", "mid"}) {
      RepoEntry repo;
      repo.owner = "bench";
      repo.name = name;
      repo.id = std::string("bench/") + name;
      repo.added_at = system_clock::now();
      config.repos.push_back(std::move(repo));
    }
    const AppPaths paths = test::sandbox_paths(dir);
    test::RecordingSink sink;
    test::RecordingDesktop desktop;
    MemorySecretStore store;
    SystemClock clock;
    auto client = HttpClient::create();
    if (!client) die("no HTTP client");
    EngineState state(paths, std::move(config), EngineServices{sink, desktop, store, clock}, *client);

    long growth_copy = 0, growth_target = 0;
    auto job = [&](const std::string& id, long& growth) {
      const long before = reset_peak_kib();
      Status<std::string> result = Unit{};
      const double s = seconds_of([&] { result = mirror_repository(state, id); });
      if (!result) die("the job failed: " + result.error());
      growth = std::max(growth, peak_kib() - before);
      return s;
    };
    // The target of a repository, new as when it was added.
    auto set_target = [&](const std::string& id, const std::string& name) {
      MirrorTarget t;
      t.id = "t-" + name;
      t.account = "gitlab.com:me";
      t.namespace_ = "me";
      t.name = name;
      t.status = "pending";
      state.config.with([&](AppConfig& c) { find_repo_entry(c.repos, id)->targets = {t}; });
    };
    auto check_backup = [&](const std::string& id, const fs::path& backup, const fs::path& source) {
      const MirrorTarget t = state.find_repo(id)->targets.at(0);
      if (t.status != "ok") die("the target was not written: " + t.status_text.value_or(""));
      if (git_list_refs(backup) != git_list_refs(source)) die("the backup differs from the working location");
    };

    // The copy alone, three rounds with fresh copies and other branches moved.
    const fs::path plain = dir / "plain.git";
    const fs::path big_copy = dir / "copies" / "github.com" / "bench" / "big.git";
    std::vector<std::array<double, 3>> plain_s(kRounds), job_s(kRounds);
    for (int round = 0; round < kRounds; ++round) {
      fs::remove_all(plain);
      fs::remove_all(big_copy);
      plain_s[round][0] = seconds_of([&] {
        git_ok(std::nullopt, {"init", "--bare", "--quiet", plain.string()});
        fetch(plain, "bench/big");
      });
      job_s[round][0] = job("bench/big", growth_copy);
      move_branches(big, kBig, round);
      plain_s[round][1] = seconds_of([&] { fetch(plain, "bench/big"); });
      job_s[round][1] = job("bench/big", growth_copy);
      plain_s[round][2] = seconds_of([&] { fetch(plain, "bench/big"); });
      job_s[round][2] = job("bench/big", growth_copy);
      if (git_list_refs(big_copy) != git_list_refs(plain)) die("the copy differs from the plain fetch");
    }
    std::printf("The copy alone, %d refs:\n", kBig.branches + kBig.tags);
    const char* names[] = {"  into an empty copy:", "  200 branches moved forward:", "  nothing changed:"};
    const double goals[] = {1.2, 2.0, 1.5};
    for (int c = 0; c < 3; ++c) {
      std::vector<double> p, j;
      for (int round = 0; round < kRounds; ++round)
        p.push_back(plain_s[round][c]), j.push_back(job_s[round][c]);
      print_case(names[c], p, j, goals[c]);
    }
    std::printf("  peak memory growth during the jobs: %.1f MiB (goal <= 32)\n", growth_copy / 1024.0);

    // The first mirror into a backup that does not exist yet.
    const fs::path plain_mid = dir / "plain-mid.git";
    const fs::path mid_copy = dir / "copies" / "github.com" / "bench" / "mid.git";
    std::vector<double> first_plain, first_job;
    for (int round = 0; round < kRounds; ++round) {
      fs::remove_all(plain_mid);
      fs::remove_all(gitlab / "plain-mid.git");
      git_ok(std::nullopt, {"init", "--bare", "--quiet", (gitlab / "plain-mid.git").string()});
      first_plain.push_back(seconds_of([&] {
        git_ok(std::nullopt, {"init", "--bare", "--quiet", plain_mid.string()});
        fetch(plain_mid, "bench/mid");
        push(plain_mid, "me/plain-mid");
      }));
      fs::remove_all(mid_copy);
      fs::remove_all(gitlab / "mid.git");
      fs::remove_all(gitlab / "mid.wiki.git");
      set_target("bench/mid", "mid");
      first_job.push_back(job("bench/mid", growth_target));
      check_backup("bench/mid", gitlab / "mid.git", mid);
    }

    // At 20,000 refs the backups start where the copy is (made on disk: an
    // HTTP push of them all would take minutes), and a first job finds them equal.
    for (const char* name : {"big.git", "plain-big.git"}) {
      git_ok(std::nullopt, {"init", "--bare", "--quiet", (gitlab / name).string()});
      git_ok(big, {"push", "--quiet", (gitlab / name).string(), "refs/heads/*:refs/heads/*",
                   "refs/tags/*:refs/tags/*"});
    }
    set_target("bench/big", "big");
    (void)job("bench/big", growth_target);
    check_backup("bench/big", gitlab / "big.git", big);
    std::vector<double> moved_plain, moved_job, same_plain, same_job;
    for (int round = 0; round < kRounds; ++round) {
      move_branches(big, kBig, kRounds + round);
      moved_plain.push_back(seconds_of([&] {
        fetch(plain, "bench/big");
        push(plain, "me/plain-big");
      }));
      moved_job.push_back(job("bench/big", growth_target));
      check_backup("bench/big", gitlab / "big.git", big);
      same_plain.push_back(seconds_of([&] {
        fetch(plain, "bench/big");
        push(plain, "me/plain-big");
      }));
      same_job.push_back(job("bench/big", growth_target));
    }
    std::printf("Writing one GitLab backup:\n");
    print_case("  first mirror, 5000 refs:", first_plain, first_job, 1.25);
    print_case("  200 branches moved, 20000 refs:", moved_plain, moved_job, 2.0);
    print_case("  nothing changed, 20000 refs:", same_plain, same_job, 1.5);
    std::printf("  peak memory growth during the jobs: %.1f MiB (goal <= 48 at 20000 refs)\n",
                growth_target / 1024.0);
  }
  std::error_code ec;
  // The fake's child ends without tidying up after itself.
  if (!backend_root.empty()) fs::remove_all(backend_root, ec);
  fs::remove_all(dir, ec);
  return 0;
}
