// The program's footprint with a list of many repositories: the real shell with the program's own page,
// started as the user starts it, on an X server and a session bus of its own with an unlocked keyring.
//
//   build/bench/bench_app_footprint [repositories] [parts] [runs] [stress seconds]
//
// repositories: default 1000; parts: any of "baseline", "idle", "runs", "stress" joined by commas, default
// the first three; runs: default 10; stress seconds: default 600. Needs xvfb-run, dbus-run-session and
// gnome-keyring.
//
// Idle, with the automatic check off: the time from exec to `app_ready` reaching the core, the proportional
// set size of the program and of each of its WebKit processes 30 s after the page reported ready, and their
// CPU time over the 60 s after that; the same with no repositories as the baseline. Then with the
// automatic check on and every forge host on a loopback port that refuses connections, a number of offline
// runs over the list one after the other: after each, the memory of the program and its WebKit processes
// (proportional set size and its anonymous part) and the page's longest pause between animation frames
// and longest task during the run; at the end the last run's memory against the first's. The stress part
// runs the program's stress test for longer (see tests/support/stress_run.hpp), its script engines
// collecting all the time: what was done and answered, and whether the program is still alive. The goals
// stand beside the figures.
//
// The program it starts is this binary itself (the shell, the page, a trace of the moments measured).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatcher.hpp"
#include "model/app_paths.hpp"
#include "shell/shell_app.hpp"
#include "support/fake_server.hpp"
#include "support/stress_run.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- the program, as the driver starts it ----

// Milliseconds since this process was exec'd: the kernel's start time and the boot clock share one origin.
double ms_since_exec() {
  std::string field;
  // The name in parentheses may hold blanks; the fields after it are plain.
  const std::string text = slurp("/proc/self/stat");
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  for (int i = 3; i <= 22; ++i) rest >> field;
  const double start_s = std::stod(field) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return (static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9 - start_s) * 1000.0;
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Measures in the page during each run: the longest gap between two animation frames and the longest task
// (where the engine reports long tasks) from the moment the run starts until a second after it finished.
// After each run and a few seconds of rest the page hands its figures to `bench_mark`, so that the driver
// measures the memory then, and asks for the next run. Then whether the core still answers.
constexpr const char* kRunScript = R"JS(
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let last = performance.now(), longest = 0, longestTask = 0, measuring = false;
const tick = (now) => { if (measuring) longest = Math.max(longest, now - last); last = now; requestAnimationFrame(tick); };
requestAnimationFrame(tick);
const tasks = (PerformanceObserver.supportedEntryTypes || []).includes('longtask');
if (tasks) new PerformanceObserver((list) => {
  for (const e of list.getEntries()) if (measuring) longestTask = Math.max(longestTask, e.duration);
}).observe({ type: 'longtask' });
const finished = [];
await kestrin.listen('run-state', (r) => {
  if (r.running && !measuring) { measuring = true; longest = 0; longestTask = 0; last = performance.now(); }
});
await kestrin.listen('run-finished', (s) => finished.push(s));
for (let n = 1; n <= RUNS; n += 1) {
  if (n > 1) await kestrin.invoke('update_all', { checkOnly: false });
  const started = Date.now();
  while (finished.length < n && Date.now() - started < 300000) await sleep(50);
  await sleep(1000);
  // A page blocked to the end has drawn no frame since the last one counted.
  longest = Math.max(longest, performance.now() - last);
  measuring = false;
  const run = { run: n, longestPauseMs: Math.round(longest), longestTaskMs: tasks ? Math.round(longestTask) : null,
    offline: finished.length >= n && finished[n - 1].offline, seconds: (Date.now() - started) / 1000 };
  await sleep(4000);
  await kestrin.invoke('bench_mark', { figures: JSON.stringify(run) });
}
const snapshot = await kestrin.invoke('get_snapshot');
return { answered: snapshot.repos.length };
)JS";

[[noreturn]] void run_program(int argc, char** argv) {
  using namespace kestrin;
  if (auto folder = env("KESTRIN_BENCH_PROGRAM_FOLDER")) set_program_folder_override(fs::path(*folder));
  if (auto port = env("KESTRIN_BENCH_FORGE_PORT"))
    test::route_fake_hosts_to(static_cast<std::uint16_t>(std::atoi(port->c_str())));
  say("PID " + std::to_string(::getpid()));
  ShellHooks hooks;
  hooks.application_id = "de.feldrune.kestrinbench.p" + std::to_string(::getpid());
  hooks.trace = [](std::string_view what) {
    char ms[32];
    std::snprintf(ms, sizeof ms, " %.0f", ms_since_exec());
    say("TRACE " + std::string(what) + ms);
  };
  hooks.script_done = [](const std::string& result) { say("SCRIPT " + result); };
  // The page's figures of one run, for the driver, which measures the memory when it reads them.
  hooks.extra_commands = [](CommandTable& table, EngineState&, EventSink&) {
    table.add("bench_mark", CommandKind::ui, [](CommandContext& c) -> CommandResult {
      auto text = c.args.text("figures");
      if (!text) return fail(text.error());
      say("MARK " + *text);
      return null_answer();
    });
  };
  if (auto runs = env("KESTRIN_BENCH_RUNS"))
    hooks.page_script = "const RUNS = " + std::to_string(std::atoi(runs->c_str())) + ";\n" + kRunScript;
  std::optional<test::StressAiService> ai_service;
  if (auto seconds = env("KESTRIN_BENCH_STRESS")) {
    ai_service.emplace();
    hooks.page_script = test::stress_page_script(std::atoi(seconds->c_str()), 2);
  }
  run_shell(argc, argv, std::move(hooks));
}

// ---- the driver ----

struct Process {
  int pid;
  std::string name;
};

std::optional<std::string> status_field(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", key.size() + 1));
  return std::nullopt;
}

// The program and the processes it started (WebKit's web and network processes).
std::vector<Process> family(int pid) {
  std::vector<Process> out{{pid, "kestrin"}};
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int child = std::stoi(name);
    if (status_field(child, "PPid") != std::to_string(pid)) continue;
    // The command's own name: the status name is cut at 15 characters.
    const std::string command = slurp("/proc/" + name + "/cmdline");
    out.push_back({child, fs::path(command.substr(0, command.find('\0'))).filename().string()});
  }
  return out;
}

// One line of /proc/PID/smaps_rollup in MiB: "Pss", or "Pss_Anon", the part that is the process's own memory
// rather than its share of libraries, which other programs using them at the time make smaller.
double rollup_mib(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  return 0;
}

double cpu_seconds(int pid) {
  const std::string text = slurp("/proc/" + std::to_string(pid) + "/stat");
  if (text.empty()) return 0;
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15; ++i) {
    rest >> field;
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

class Sandbox {
 public:
  explicit Sandbox(const std::string& name) {
    char templ[] = "/tmp/kestrin-footprint.XXXXXX";
    root_ = ::mkdtemp(templ);
    root_ /= name;
    for (const char* d : {"home", "run", "program/Kestrin-Daten", "backups"})
      fs::create_directories(root_ / d);
    ::chmod((root_ / "run").c_str(), 0700);
  }
  ~Sandbox() {
    std::error_code ec;
    fs::remove_all(root_.parent_path(), ec);
  }
  const fs::path& root() const { return root_; }

  void write_config(int repos, bool auto_check) const {
    const nlohmann::json config{{"version", 1},
                                {"settings",
                                 {{"backupDir", (root_ / "backups").string()},
                                  {"autoCheck", auto_check},
                                  {"checkOnStartup", auto_check},
                                  {"autoAdopt", false}}},
                                {"repos", kestrin::test::many_repos(repos)}};
    write_config(config);
  }
  void write_config(const nlohmann::json& config) const {
    std::ofstream(root_ / "program/Kestrin-Daten/config.json") << config.dump();
  }

 private:
  fs::path root_;
};

class Program {
 public:
  Program(const Sandbox& box, const std::map<std::string, std::string>& extra) : out_(box.root() / "out") {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    const fs::path home = box.root() / "home";
    vars["HOME"] = home;
    vars["XDG_CONFIG_HOME"] = home / ".config";
    vars["XDG_DATA_HOME"] = home / ".local/share";
    vars["XDG_CACHE_HOME"] = home / ".cache";
    vars["XDG_RUNTIME_DIR"] = box.root() / "run";
    vars["KESTRIN_BENCH_CHILD"] = "1";
    vars["KESTRIN_BENCH_PROGRAM_FOLDER"] = box.root() / "program";
    vars.erase("DBUS_SESSION_BUS_ADDRESS");
    vars.erase("DISPLAY");
    for (const auto& [k, v] : extra) vars[k] = v;
    std::vector<std::string> env_text;
    for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> argv{"/usr/bin/xvfb-run",
                                  "-a",
                                  "-s",
                                  "-screen 0 1280x800x24",
                                  "/usr/bin/dbus-run-session",
                                  "--",
                                  "/bin/bash",
                                  KESTRIN_WITH_KEYRING,
                                  self};
    std::vector<char*> args;
    for (auto& s : argv) args.push_back(s.data());
    args.push_back(nullptr);
    const int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    wrapper_ = ::fork();
    if (wrapper_ == 0) {
      ::dup2(fd, 1);
      ::dup2(null, 2);
      ::setpgid(0, 0);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(fd);
    ::close(null);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100 && ::waitpid(wrapper_, nullptr, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(50ms);
    ::kill(-wrapper_, SIGKILL);
    ::waitpid(wrapper_, nullptr, 0);
  }

  // The value the program traced after the `nth` line starting with `prefix` (counted from 1), waiting at
  // most `timeout`.
  std::optional<std::string> wait_for(const std::string& prefix, std::chrono::seconds timeout, int nth = 1) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      const std::string text = slurp(out_);
      std::size_t pos = std::string::npos;
      for (int seen = 0; seen < nth; ++seen) {
        pos = text.find(prefix, pos == std::string::npos ? 0 : pos + prefix.size());
        if (pos == std::string::npos) break;
      }
      if (pos != std::string::npos) {
        const auto end = text.find('\n', pos);
        if (end != std::string::npos) return text.substr(pos + prefix.size(), end - pos - prefix.size());
      }
      if (::waitpid(wrapper_, nullptr, WNOHANG) == wrapper_ || (pid_ > 0 && !alive())) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  int pid() {
    if (pid_ <= 0)
      if (auto text = wait_for("PID ", 30s)) pid_ = std::stoi(*text);
    return pid_;
  }
  bool alive() {
    return pid() > 0 && ::kill(pid_, 0) == 0 && status_field(pid_, "State").value_or("Z")[0] != 'Z';
  }

 private:
  fs::path out_;
  int wrapper_ = -1;
  int pid_ = -1;
};

// The memory of the program and its WebKit processes now.
struct Memory {
  std::vector<std::pair<Process, double>> pss, anon;
  double pss_all = 0, anon_all = 0;
};

Memory measure_memory(int pid) {
  Memory m;
  for (const Process& p : family(pid)) {
    const double pss = rollup_mib(p.pid, "Pss"), anon = rollup_mib(p.pid, "Pss_Anon");
    m.pss.emplace_back(p, pss);
    m.pss_all += pss;
    m.anon.emplace_back(p, anon);
    m.anon_all += anon;
  }
  return m;
}

struct Idle {
  std::optional<double> ready_ms;
  Memory memory;
  std::vector<std::pair<Process, double>> cpu;
  double cpu_all = 0;
};

Idle measure_idle(int repos) {
  Idle r;
  Sandbox box("idle");
  box.write_config(repos, false);
  {
    // A first start fills the caches a new home lacks (fonts, media registry, shaders), as any later start
    // of the user's finds them.
    Program warm_up(box, {});
    (void)warm_up.wait_for("TRACE page-ready ", 60s);
  }
  Program program(box, {});
  const int pid = program.pid();
  if (auto ready = program.wait_for("TRACE page-ready ", 60s)) r.ready_ms = std::stod(*ready);
  if (pid <= 0 || !r.ready_ms) return r;
  std::this_thread::sleep_for(30s);
  r.memory = measure_memory(pid);
  std::map<int, double> before;
  for (const auto& [p, pss] : r.memory.pss) before[p.pid] = cpu_seconds(p.pid);
  std::this_thread::sleep_for(60s);
  for (const auto& [p, pss] : r.memory.pss) {
    const double used = cpu_seconds(p.pid) - before[p.pid];
    r.cpu.emplace_back(p, used);
    r.cpu_all += used;
  }
  return r;
}

std::string per_process(const std::vector<std::pair<Process, double>>& values, const char* format) {
  std::string out;
  for (const auto& [p, v] : values) {
    char one[96];
    std::snprintf(one, sizeof one, format, p.name.c_str(), v);
    out += (out.empty() ? "" : ", ") + std::string(one);
  }
  return out;
}

void print_idle(const char* label, const Idle& r) {
  if (!r.ready_ms) {
    std::printf("%s: the page never reported ready\n", label);
    return;
  }
  std::printf("%s\n", label);
  std::printf("  exec -> app_ready        %6.2f s    (goal with 1,000 repositories: <= 1.5 s)\n",
              *r.ready_ms / 1000);
  std::printf("  PSS after 30 s idle      %6.1f MiB  (goal: <= 250 MB = 238.4 MiB)   %s\n", r.memory.pss_all,
              per_process(r.memory.pss, "%s %.1f").c_str());
  std::printf("    of it anonymous        %6.1f MiB  (goal: <= 120 MiB)              %s\n", r.memory.anon_all,
              per_process(r.memory.anon, "%s %.1f").c_str());
  std::printf("  CPU over 60 s idle       %6.2f s    (goal: <= 0.05 s)               %s\n", r.cpu_all,
              per_process(r.cpu, "%s %.2f").c_str());
}

std::string load_average() {
  const std::string text = slurp("/proc/loadavg");
  return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

void measure_runs(int repos, int runs) {
  // Every connection to the forge is refused at once.
  const std::uint16_t refusing = kestrin::test::unused_loopback_port();
  Sandbox box("runs");
  box.write_config(repos, true);
  Program program(box, {{"KESTRIN_BENCH_RUNS", std::to_string(runs)},
                        {"KESTRIN_BENCH_FORGE_PORT", std::to_string(refusing)}});
  const int pid = program.pid();
  std::printf(
      "\n%d repositories, %d offline runs one after the other (the forge refuses every connection):\n", repos,
      runs);
  std::optional<Memory> first;
  Memory last;
  for (int n = 1; n <= runs; ++n) {
    const auto mark = program.wait_for("MARK ", 300s, n);
    if (!mark) {
      std::printf("  run %d: no figures from the page\n", n);
      break;
    }
    const Memory m = measure_memory(pid);
    const nlohmann::json run = nlohmann::json::parse(*mark, nullptr, false);
    const nlohmann::json task = run.is_object() ? run.value("longestTaskMs", nlohmann::json()) : nullptr;
    std::printf(
        "  run %2d: PSS %6.1f MiB, anonymous %6.1f MiB; longest pause between frames %4d ms, longest task %s "
        "(goal: <= 50 ms); offline %s, %.1f s; load %s\n",
        n, m.pss_all, m.anon_all, run.value("longestPauseMs", -1),
        task.is_number() ? (std::to_string(task.get<int>()) + " ms").c_str() : "not reported",
        run.value("offline", false) ? "yes" : "no", run.value("seconds", 0.0), load_average().c_str());
    std::printf("          PSS %s; anonymous %s\n", per_process(m.pss, "%s %.1f").c_str(),
                per_process(m.anon, "%s %.1f").c_str());
    if (!first) first = m;
    last = m;
  }
  if (first && first->pss_all > 0 && first->anon_all > 0)
    std::printf("  last run against the first: PSS %.2f×, anonymous %.2f×   (goal after 10 runs: <= 1.10×)\n",
                last.pss_all / first->pss_all, last.anon_all / first->anon_all);
  const auto result = program.wait_for("SCRIPT ", 60s);
  const nlohmann::json r = result ? nlohmann::json::parse(*result, nullptr, false) : nlohmann::json();
  std::printf("  snapshot after the runs: %d repositories; alive: %s   (goal: yes)\n",
              r.is_object() ? r.value("answered", -1) : -1, pid > 0 && program.alive() ? "yes" : "NO");
}

void measure_stress(int repos, int seconds) {
  Sandbox box("stress");
  box.write_config(kestrin::test::stress_config(repos, box.root() / "backups"));
  // The collectors of both processes run all the time, unless the caller chose other options of the engine.
  std::map<std::string, std::string> extra{{"KESTRIN_BENCH_STRESS", std::to_string(seconds)}};
  bool engine_options = false;
  for (char** e = environ; *e; ++e)
    engine_options = engine_options || std::string_view(*e).starts_with("JSC_");
  if (!engine_options) extra["JSC_collectContinuously"] = "1";
  Program program(box, extra);
  const int pid = program.pid();
  std::printf("\n%d repositories, the stress run for %d s%s (load at the start %s):\n", repos, seconds,
              engine_options ? "" : " with JSC_collectContinuously=1", load_average().c_str());
  const auto started = std::chrono::steady_clock::now();
  const auto result = program.wait_for("SCRIPT ", std::chrono::seconds(seconds) + 1800s);
  const double minutes =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / 60;
  const nlohmann::json r = result ? nlohmann::json::parse(*result, nullptr, false) : nlohmann::json();
  if (!r.is_object()) {
    std::printf("  no result from the page after %.1f min: %s; alive: %s\n", minutes,
                result ? result->c_str() : "(none)", pid > 0 && program.alive() ? "yes" : "NO");
    return;
  }
  int longest = 0, long_answers = 0;
  for (const auto& q : r["quiet"]) {
    longest = std::max(longest, q.value("ms", 0));
    long_answers += q.value("ms", 0) > 10000;
  }
  const Memory m = measure_memory(pid);
  std::printf(
      "  %.1f min: %d rounds, %d check runs, %d events, %d of %zu quiet answers after more than 10 s "
      "(longest %d ms), %d analyses clicked, %d drawers, %d settings saved, %d calls answered, %zu "
      "failed\n",
      minutes, r.value("rounds", 0), r.value("runs", 0), r.value("events", 0), long_answers,
      r["quiet"].size(), longest, r.value("clicked", 0), r.value("drawers", 0), r.value("saves", 0),
      r.value("calls", 0), r["failed"].size());
  std::printf("  PSS at the end %.1f MiB, anonymous %.1f MiB; load %s\n", m.pss_all, m.anon_all,
              load_average().c_str());
  std::printf("  alive at the end: %s   (goal: yes)\n", pid > 0 && program.alive() ? "yes" : "NO");
}

}  // namespace

int main(int argc, char** argv) {
  if (env("KESTRIN_BENCH_CHILD")) run_program(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it is measured
  const int repos = argc > 1 ? std::atoi(argv[1]) : 1000;
  const std::string parts = "," + std::string(argc > 2 ? argv[2] : "baseline,idle,runs") + ",";
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 10;
  const int stress_seconds = argc > 4 ? std::max(0, std::atoi(argv[4])) : 600;
  const auto wanted = [&](const std::string& part) {
    return parts.find("," + part + ",") != std::string::npos;
  };
  std::printf(
      "Kestrin footprint with %d repositories (the machine may be shared: repeat and compare; load %s)\n\n",
      repos, load_average().c_str());

  Idle empty, full;
  if (wanted("baseline")) {
    empty = measure_idle(0);
    print_idle("baseline, no repositories, idle:", empty);
  }
  if (wanted("idle")) {
    full = measure_idle(repos);
    print_idle((std::to_string(repos) + " repositories, idle:").c_str(), full);
  }
  if (empty.ready_ms && full.ready_ms && empty.memory.pss_all > 0)
    std::printf("  against the baseline: start %.2f×, PSS %.2f×, idle CPU %+.2f s\n",
                *full.ready_ms / *empty.ready_ms, full.memory.pss_all / empty.memory.pss_all,
                full.cpu_all - empty.cpu_all);
  if (wanted("runs")) measure_runs(repos, runs);
  if (wanted("stress")) measure_stress(repos, stress_seconds);
}
