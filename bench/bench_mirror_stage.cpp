// The mirror stage of a check run over N unchanged repositories (100 and 200 by default), each with one
// GitLab backup on the loopback smart-HTTP fake: the first run fills the copies and writes the backups,
// the second one, the one measured, finds everything equal. Its baseline is the very git commands the
// stage ran, recorded through the git runner and replayed in the same run by a shell loop with the same
// parallelism (commands one job ran at once run at once there too). Prints the median wall ratio of three
// rounds, the git processes and pushes per repository and the state file's writes during the stage.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "engine/check_run.hpp"
#include "mirror/mirror_job.hpp"
#include "mirror_setup.hpp"
#include "model/secret_store.hpp"
#include "support/engine_fixture.hpp"
#include "support/fake_server.hpp"
#include "support/forge_repos.hpp"
#include "support/git_backend.hpp"
#include "support/recording_desktop.hpp"
#include "transfer_bench.hpp"
#include "wall_time.hpp"

using namespace kestrin;
using namespace std::chrono;
using bench::die;
namespace fs = std::filesystem;

namespace {

constexpr int kRounds = 3;
constexpr bench::Shape kSource{120, 4, 4};

std::string repo_name(std::size_t i) {
  char name[32];
  std::snprintf(name, sizeof name, "repo-%04zu", i);
  return name;
}

// Notes when the stage's closing log line goes out: the stage has written the state file by then.
class StageEnd final : public EventSink {
 public:
  void emit(const std::string& name, std::string payload) override {
    if (name == "log" && payload.find("Spiegeln abgeschlossen") != std::string::npos) {
      at = steady_clock::now();
      if (state) writes = state->state_file().files_written();
    }
  }
  EngineState* state = nullptr;
  steady_clock::time_point at;
  std::uint64_t writes = 0;
};

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The recorded commands as a shell loop: per repository one script, in which commands the job ran at the
// same time run at the same time; `slots` scripts at once. Commands of no repository (the git probe) come
// first. Gives the loop's script.
fs::path write_replay(const fs::path& folder, std::vector<GitRecord> records, std::size_t slots) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  static const std::regex repo_in(R"(/(repo-\d{4}))");
  std::map<std::string, std::vector<GitRecord>> by_repo;
  std::vector<GitRecord> first;
  for (auto& r : records) {
    std::smatch m;
    std::string key;
    for (const auto& a : r.argv)
      if (std::regex_search(a, m, repo_in)) {
        key = m[1];
        break;
      }
    (key.empty() ? first : by_repo[key]).push_back(std::move(r));
  }
  std::size_t inputs = 0;
  auto line = [&](const GitRecord& r) {
    std::string s = "env";
    for (const auto& [k, v] : r.env) s += " " + quoted(k + "=" + v);
    for (const auto& a : r.argv) s += " " + quoted(a);
    s += " >/dev/null 2>&1";
    if (r.input) {
      const fs::path in = folder / ("input-" + std::to_string(inputs++));
      std::ofstream(in, std::ios::binary) << *r.input;
      s += " <" + quoted(in.string());
    } else {
      s += " </dev/null";
    }
    return s;
  };
  auto write_batches = [&](std::ofstream& out, std::vector<GitRecord>& list) {
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.started < b.started; });
    for (std::size_t i = 0; i < list.size();) {
      std::size_t j = i + 1;
      auto end = list[i].ended;
      while (j < list.size() && list[j].started < end) end = std::max(end, list[j++].ended);
      if (j == i + 1) {
        out << line(list[i]) << "\n";
      } else {
        for (std::size_t k = i; k < j; ++k) out << line(list[k]) << " &\n";
        out << "wait\n";
      }
      i = j;
    }
  };
  const fs::path loop = folder / "loop.sh";
  std::ofstream out(loop);
  write_batches(out, first);
  for (auto& [key, list] : by_repo) {
    std::ofstream job(folder / (key + ".sh"));
    write_batches(job, list);
  }
  out << "running=0\nfor f in " << quoted(folder.string()) << "/repo-*.sh; do\n"
      << "  if [ $running -ge " << slots << " ]; then wait -n; running=$((running - 1)); fi\n"
      << "  ( . \"$f\" ) &\n  running=$((running + 1))\ndone\nwait\n";
  return loop;
}

struct Figures {
  double ratio = 0, stage = 0, replay = 0;
  double processes = 0, pushes = 0;
  std::uint64_t writes = 0;
};

Figures measure(std::size_t n, const fs::path& dir, const fs::path& source) {
  test::FakeServer server;
  server.set_idle_timeout(minutes(5));
  test::FakeNetwork net(server);
  test::GitBackend backend(server);
  test::ForgeRepos repos(server, backend);
  repos.set_login("gitlab.com", "me");

  const fs::path work = dir / ("n" + std::to_string(n));
  AppConfig config;
  config.settings.mirror_dir = work / "copies";
  config.settings.backup_dir = work / "backups";
  config.settings.auto_adopt = false;
  config.settings.accounts.push_back(bench::gitlab_account());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string path = "bench/" + repo_name(i);
    // Every working location is the same one on disk; the job sees each as a repository of its own.
    const fs::path served = backend.folder("github.com", path);
    fs::create_directories(served.parent_path());
    fs::create_directory_symlink(source, served);
    backend.serve("github.com", path);
    repos.add("github.com", path, {{"default_branch", "main"}, {"description", "Bench"}});
    RepoEntry repo;
    repo.owner = "bench";
    repo.name = repo_name(i);
    repo.id = path;
    repo.added_at = system_clock::now();
    MirrorTarget t;
    t.id = "t-" + repo.name;
    t.account = "gitlab.com:me";
    t.namespace_ = "me";
    t.name = repo.name;
    t.status = "pending";
    repo.targets = {t};
    config.repos.push_back(std::move(repo));
  }
  StageEnd sink;
  test::RecordingDesktop desktop;
  MemorySecretStore store;
  SystemClock clock;
  auto client = HttpClient::create();
  if (!client) die("no HTTP client");
  EngineState state(test::sandbox_paths(work), std::move(config), EngineServices{sink, desktop, store, clock},
                    *client);
  sink.state = &state;
  connect_mirror_steps(state);
  const std::size_t slots = state.settings_snapshot().parallel_mirrors;

  // Only the mirror stage is measured: the repositories' own jobs find them current without asking.
  RunSteps steps = default_run_steps();
  steps.repo_job = [](EngineState&, const std::string&, DownloadPermits&, UpdateMode, const CancelToken&) {
    return RepoOutcome::Current;
  };
  steady_clock::time_point stage_start;
  std::uint64_t writes_before = 0;
  auto probe = steps.git_probe;
  steps.git_probe = [&](EngineState& s) {
    stage_start = steady_clock::now();
    writes_before = s.state_file().files_written();
    return probe(s);
  };
  auto job = steps.mirror_job;
  steps.mirror_job = [&](EngineState& s, const std::string& id, const CancelToken& cancel) {
    auto result = job(s, id, cancel);
    if (!result) die(id + ": " + result.error().text);
    return result;
  };
  auto check_targets = [&] {
    for (const auto& r : state.config.with([](const AppConfig& c) { return c.repos; }))
      if (r.targets.at(0).status != "ok")
        die(r.id + ": the target was not written: " + r.targets[0].status_text.value_or(r.targets[0].status));
  };
  if (!run_check(state, "manual", true, steps)) die("the first run did not start");
  check_targets();

  std::vector<double> ratios, stage_s, replay_s;
  Figures f;
  for (int round = 0; round < kRounds; ++round) {
    std::mutex mu;
    std::vector<GitRecord> records;
    set_git_recorder([&](const GitRecord& r) {
      std::lock_guard lock(mu);
      records.push_back(r);
    });
    if (!run_check(state, "manual", true, steps)) die("the second run did not start");
    set_git_recorder({});
    check_targets();
    const double stage = duration<double>(sink.at - stage_start).count();
    f.writes = std::max(f.writes, sink.writes - writes_before);
    std::size_t in_stage = 0, pushes = 0;
    for (const auto& r : records) {
      if (r.started < stage_start || r.ended > sink.at) continue;
      ++in_stage;
      if (std::find(r.argv.begin(), r.argv.end(), "push") != r.argv.end()) ++pushes;
    }
    if (in_stage != records.size()) die("git ran outside the mirror stage");
    f.processes = static_cast<double>(in_stage) / n;
    f.pushes = std::max(f.pushes, static_cast<double>(pushes) / n);
    const fs::path loop = write_replay(work / "replay", std::move(records), slots);
    const double replay = bench::seconds_of([&] {
      if (std::system(("bash " + loop.string()).c_str()) != 0) die("the replay's loop failed");
    });
    stage_s.push_back(stage);
    replay_s.push_back(replay);
    ratios.push_back(stage / replay);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  f.ratio = median(ratios);
  f.stage = median(stage_s);
  f.replay = median(replay_s);
  return f;
}

}  // namespace

// Optional arguments: the two sizes, for a quick look.
int main(int argc, char** argv) {
  const std::size_t small = argc > 2 ? std::stoul(argv[1]) : 100,
                    large = argc > 2 ? std::stoul(argv[2]) : 200;
  std::string tmpl = (fs::temp_directory_path() / "kestrin-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl;
  const fs::path source = bench::make_source(dir / "source.git", kSource);
  for (std::size_t n : {small, large}) {
    const Figures f = measure(n, dir, source);
    std::printf("N=%zu unchanged: mirror stage %.2f s, replayed git %.2f s, ratio %.3f (goal <= 1.5)\n", n,
                f.stage, f.replay, f.ratio);
    std::printf("  git processes %.2f per repository, pushes %.2f per repository (goal 0)\n", f.processes,
                f.pushes);
    // One write at the end, and one per interval while the stage runs.
    const auto interval = std::chrono::duration<double>(kestrin::kHeldSaveInterval).count();
    std::printf("  state file: %llu writes during the stage (goal <= %llu)\n",
                static_cast<unsigned long long>(f.writes),
                static_cast<unsigned long long>(1 + f.stage / interval));
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
