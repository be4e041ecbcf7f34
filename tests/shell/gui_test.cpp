// The real shell with the test page, each test on an X server of its own
// (so windows of tests running side by side never cover each other) and with
// an application identifier of its own on the shared session bus. Every
// child process is killed when its test ends, and every wait is bounded.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/close_click.hpp"
#include "support/fake_server.hpp"
#include "support/patience.hpp"
#include "support/stress_run.hpp"
#include "support/temp_dir.hpp"

// POSIX leaves this declaration to the program; spawn() takes the inherited variables from it.
extern char** environ;

namespace kestrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

// A file that does not exist gives an empty string, because the stream fails to open and the
// iterators are equal at once. The waits below count on that when they look into a log nobody has
// created yet.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using test::kPatience;

// Polls `done` until it holds or `limit` has passed; true when it held.
template <class Done>
bool wait_until(Done done, std::chrono::milliseconds limit = kPatience) {
  // The condition is asked before the clock, so it is tried at least once and once more after the
  // last sleep. The limit bounds the waiting between tries, not the time `done` itself takes.
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// Counts matches that do not overlap, as each search starts behind the last hit: "aa" is found
// once in "aaa". `needle` must not be empty, or the search would never move on.
int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size()))
    ++n;
  return n;
}

// Starts `argv[0]`, a full path since execve searches no PATH, with the test's own environment
// changed by `changes`: a value sets a variable, `nullopt` removes it. Output goes to the files
// `out` and `err`, and `keep_fd`, when given, becomes descriptor 3 of the child. The caller owns
// the process and has to end it and wait for it.
pid_t spawn(const std::vector<std::string>& argv, const Env& changes, const fs::path& out,
            const fs::path& err, int keep_fd = -1) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : changes) {
    if (v) {
      vars[k] = *v;
    } else {
      vars.erase(k);
    }
  }
  // Everything the child needs is built before the fork. The bus connection gives this process
  // more than one thread, and in a forked copy of such a process only async-signal-safe calls are
  // allowed until execve, which rules out allocating memory.
  std::vector<std::string> env_text;
  for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);
  // These pointers lead into the strings of `env_text` and `argv_copy`, so neither vector may
  // change once they are collected. Both lists end with a null pointer, which is how execve finds
  // their end.
  std::vector<char*> envp, args;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);
  // Emptied before the child exists, so a reader never sees an earlier run's lines.
  int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_t pid = fork();
  if (pid == 0) {
    // The copies made by dup2 stay open across execve, while `o` and `e` themselves close there
    // because of O_CLOEXEC.
    dup2(o, 1);
    dup2(e, 2);
    if (keep_fd >= 0) dup2(keep_fd, 3);
    // The child leads a process group of its own, so that the helper processes it starts can be
    // killed along with it through the negative pid.
    setpgid(0, 0);
    execve(args[0], args.data(), envp.data());
    // Reached only when execve failed; 127 is what a shell reports for a command it cannot find.
    // `_exit` skips the exit handlers and stream buffers copied from the test process, which would
    // otherwise run or be written twice.
    _exit(127);
  }
  ::close(o);
  ::close(e);
  return pid;
}

// One run of the test program; killed with its process group when dropped.
class App {
 public:
  // `name` picks the output files, so two programs running at once in one folder need different
  // names. A name can be used again once the earlier run has ended, since spawn() empties the
  // files.
  App(const fs::path& dir, const std::string& name, std::vector<std::string> args, const Env& env)
      : out_(dir / (name + ".out")), err_(dir / (name + ".err")) {
    std::vector<std::string> argv{KESTRIN_TEST_APP};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = spawn(argv, env, out_, err_);
  }
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App() {
    // Once the exit code is known the process has been reaped and its number may belong to another
    // one, so nothing is sent then. The group is killed first; the second kill reaches a child
    // that has not made its group yet.
    if (pid_ > 0 && !exit_code_) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Reads the whole file anew on each call, so a search covers all output since the start and not
  // just what came since the last look.
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }

  // True once stdout holds `text` `times` times; false after `timeout` or when the program ended first.
  bool wait_line(const std::string& text, std::chrono::milliseconds timeout = kPatience, int times = 1) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (count_of(out(), text) >= times) return true;
      // The output is counted again after the end was seen, as the program may have written the
      // line between the count above and its exit.
      if (poll_exit()) return count_of(out(), text) >= times;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Gives the exit code, or nothing while the program is still running when the time is up. It
  // does not end the program, and it may be called again after the end because the code is kept.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = kPatience) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (poll_exit()) return exit_code_;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  bool running() { return !poll_exit(); }
  // The program is expected to handle this and leave with 0; dying from the signal itself would
  // show up as 128 + 15 = 143.
  void terminate() { ::kill(pid_, SIGTERM); }
  // As long as the process has not been reaped its number cannot be given to another, so asking
  // running() first keeps the signal from reaching a stranger.
  bool signal(int number) { return running() && ::kill(pid_, number) == 0; }

  // The JSON the page script gave back.
  nlohmann::json script_result(std::chrono::milliseconds timeout = kPatience) {
    if (!wait_line("SCRIPT ", timeout)) return nullptr;
    const std::string text = out();
    auto pos = text.find("SCRIPT ");
    auto end = text.find('\n', pos);
    // For "SCRIPT 5\n" at the very start `pos` is 0 and `end` is 8, which leaves 8 - 0 - 7 = 1
    // character, the 5.
    return nlohmann::json::parse(text.substr(pos + 7, end - pos - 7), nullptr, false);
  }

 private:
  // Never blocks: with WNOHANG waitpid answers 0 while the child runs. A child can be waited for
  // only once, so the code is stored and later calls answer from it.
  bool poll_exit() {
    if (exit_code_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // A death by signal is told apart from a normal exit as shells do it, e.g. 137 for SIGKILL
      // (128 + 9).
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }
    return false;
  }

  fs::path out_, err_;
  pid_t pid_ = -1;
  // Set once the child has been reaped; from then on `pid_` must not be signalled or waited for
  // any more.
  std::optional<int> exit_code_;
};

// Gives each test an X server, a folder tree and the environment `env_` for its programs. An App
// takes `env_` over when it is constructed, so scripts, config files and changed variables have to
// be in place before that.
class GuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "no Xvfb";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // With -displayfd the server picks a free display itself and writes its number to descriptor
    // 3, the pipe's write end. Tests running side by side thus need not agree on numbers.
    xvfb_ =
        spawn({"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-ac"},
              {}, dir_ / "xvfb.out", dir_ / "xvfb.err", fds[1]);
    ::close(fds[1]);
    // Our copy of the write end is closed by now, so a server that dies closes the last one and
    // the read below returns 0 instead of waiting out the time limit.
    pollfd p{fds[0], POLLIN, 0};
    std::string number;
    char buf[16];
    // The number can arrive in pieces, so reading goes on until its line break. Each poll waits up
    // to kPatience for the next piece; a timeout or a closed pipe ends the loop.
    while (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) > 0) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
      if (number.find('\n') != std::string::npos) break;
    }
    ::close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    // "99\n" becomes ":99".
    display_ = ":" + number.substr(0, number.find('\n'));

    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "run");
    // The program runs portable, its data beside it where the tests look.
    fs::create_directories(dir_ / "program" / "Kestrin-Daten");
    ::chmod((dir_ / "run").c_str(), 0700);
    // Static because each test gets a fixture object of its own. Together with the process number
    // it makes identifiers such as "p4711n0" and "p4711n1", distinct within a process and between
    // processes running at once.
    static std::atomic<int> serial{0};
    // Home, settings, cache and runtime folder all lie in the test's folder, so the program finds
    // no user's files there. The `nullopt` entries remove switches that the caller's environment
    // might carry in.
    env_ = {
        {"DISPLAY", display_},
        {"HOME", (dir_ / "home").string()},
        {"XDG_CONFIG_HOME", (dir_ / "home/.config").string()},
        {"XDG_DATA_HOME", (dir_ / "home/.local/share").string()},
        {"XDG_CACHE_HOME", (dir_ / "home/.cache").string()},
        {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
        {"KESTRIN_TEST_PROGRAM_FOLDER", (dir_ / "program").string()},
        {"KESTRIN_TEST_APP_ID",
         "de.feldrune.kestrintest.p" + std::to_string(::getpid()) + "n" + std::to_string(serial++)},
        // Only for a program a test failed to end: longer than any test waits for one.
        {"KESTRIN_TEST_WATCHDOG_S", "600"},
        {"KESTRIN_TEST_SCRIPT", std::nullopt},
        {"KESTRIN_TEST_QUIT_AFTER_SCRIPT", std::nullopt},
        {"KESTRIN_TEST_PAGE", std::nullopt},
    };
    // Without one, GLib would start a session bus of its own for the display and leave it running.
    if (!has_session_bus()) env_["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir_ / "no-bus").string();
  }

  // Also runs when SetUp skipped or failed before the server was started. `xvfb_` is then still
  // -1, and kill with -1 would signal every process this user may signal, hence the check. The
  // programs of the test body are gone by now, as they are its local variables.
  void TearDown() override {
    if (xvfb_ > 0) {
      ::kill(xvfb_, SIGTERM);
      ::waitpid(xvfb_, nullptr, 0);
    }
  }

  // Looks at the environment of the test process, not at `env_`.
  bool has_session_bus() const { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

  // To be called before the App is constructed. Without `quit_after` the program keeps running
  // after the script's result, and the test or the script has to end it.
  void use_script(const std::string& body, bool quit_after) {
    const fs::path file = dir_.write("script.js", body);
    env_["KESTRIN_TEST_SCRIPT"] = file.string();
    if (quit_after) env_["KESTRIN_TEST_QUIT_AFTER_SCRIPT"] = "1";
  }

  // Has to match the program folder set in `env_`, since the program keeps its data in this
  // subfolder of it.
  fs::path data_folder() const { return dir_ / "program" / "Kestrin-Daten"; }
  nlohmann::json config() const {
    // A missing or half-written file gives a discarded value here rather than a parse error thrown
    // into the test.
    return nlohmann::json::parse(slurp(data_folder() / "config.json"), nullptr, false);
  }

  test::TempDir dir_;
  pid_t xvfb_ = -1;
  std::string display_;
  Env env_;
};

// Runs in the page and collects what it sees in `out`. A stray event for the second listener would
// push -1 and spoil both the count and the order of `got`. The attempts to leave the page come
// last, because a navigation that went through would end the script. `pageMarker` lives on the
// window object, so it survives only if the page was never replaced.
constexpr const char* kBridgeScript = R"JS(
const out = {};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const snapshot = await kestrin.invoke('get_snapshot');
out.version = snapshot.version;
try { await kestrin.invoke('no_such_command', {}); out.rejection = 'resolved'; }
catch (e) { out.rejectionType = typeof e; out.rejection = e; }
try { await kestrin.invoke('test_emit', { name: 'x' }); } catch (e) { out.argumentRejection = e; }
const got = [];
const unlisten = await kestrin.listen('test-event', (p) => got.push(p.n));
await kestrin.listen('other-event', () => got.push(-1));
await kestrin.invoke('test_emit', { name: 'test-event', count: 500 });
for (const until = Date.now() + 60000; got.length < 500 && Date.now() < until;) await sleep(25);
out.received = got.length;
out.inOrder = got.every((n, i) => n === i);
unlisten();
// An answer comes after the events sent before it, however many the page has still to take in.
const many = [];
const unlistenMany = await kestrin.listen('many-event', (p) => many.push(p.n));
await kestrin.invoke('test_emit', { name: 'many-event', count: 20000 });
out.manyAtAnswer = many.length;
out.manyInOrder = many.every((n, i) => n === i);
unlistenMany();
await kestrin.invoke('test_emit', { name: 'test-event', count: 3 });
await sleep(200);
out.afterUnlisten = got.length;
out.inlineRan = window.inlineRan === true;
out.violations = window.cspViolations;
out.isMaximized = await kestrin.appWindow.isMaximized();
out.apiKeys = Object.keys(window.kestrin).sort().join(',');
// What the core sends waits for the page under its own path, never kept by a cache.
const waiting = await fetch('/__events?after=0');
out.waiting = [waiting.status, waiting.headers.get('cache-control'), waiting.headers.get('content-type')];
const marker = window.pageMarker;
window.location.href = 'http://127.0.0.1:9/elsewhere';
await sleep(300);
out.popup = window.open('kestrin://app/index.html') === null;
window.open('http://127.0.0.1:9/popup');
await kestrin.invoke('test_load_uri', { uri: 'file:///etc/hostname' });
await sleep(700);
out.samePage = window.pageMarker === marker;
out.href = window.location.href;
return out;
)JS";

TEST_F(GuiTest, ThePageReachesTheCoreAndStaysInPlace) {
  use_script(kBridgeScript, true);
  App app(dir_.path(), "app", {}, env_);
  const nlohmann::json r = app.script_result();
  ASSERT_TRUE(r.is_object()) << app.out() << app.err();
  EXPECT_EQ(r["version"], "2.1.0");
  EXPECT_EQ(r["rejectionType"], "string");
  EXPECT_EQ(r["rejection"], "Unbekannter Befehl: no_such_command");
  EXPECT_EQ(r["argumentRejection"],
            "invalid args `count` for command `test_emit`: command test_emit missing required key count");
  // The events carry 0 to 499; the page waits for them up to a minute and checks that each number
  // equals its place.
  EXPECT_EQ(r["received"], 500);
  EXPECT_EQ(r["inOrder"], true);
  // Still 500, although three more were sent after the listener had been taken off.
  EXPECT_EQ(r["afterUnlisten"], 500);
  // Counted right when the answer arrives, with no wait in between: events that came behind the
  // answer would make this smaller.
  EXPECT_EQ(r["manyAtAnswer"], 20000);
  EXPECT_EQ(r["manyInOrder"], true);
  // The content policy has to stop the page's inline script, and the violation recorded must name
  // `script-src` as the rule that did.
  EXPECT_EQ(r["inlineRan"], false);
  EXPECT_NE(r["violations"].dump().find("script-src"), std::string::npos) << r["violations"];
  EXPECT_EQ(r["isMaximized"], false);
  EXPECT_EQ(r["apiKeys"], "appWindow,invoke,listen");
  EXPECT_EQ(r["waiting"], nlohmann::json::array({200, "no-store", "application/json"}));
  EXPECT_EQ(r["popup"], true);
  // The marker would be gone if one of the navigations had loaded something, even if the address
  // had come back afterwards.
  EXPECT_EQ(r["samePage"], true);
  EXPECT_EQ(r["href"], "kestrin://app/index.html");
  EXPECT_EQ(app.wait_exit(), 0);
}

// Long answers that come long after their call while the page sends nothing else: WebKit lets go of the
// script engine a page message came from after ten seconds without messages, and nothing of that engine
// may be needed for the answer or end with it.
TEST_F(GuiTest, LongAnswersReachAQuietPage) {
  // Each answer takes 12 s, more than the ten seconds named above, and the calls run one after the
  // other. That makes three quiet stretches and 36 s in all.
  use_script(R"JS(
const lengths = [];
for (let i = 0; i < 3; i += 1)
  lengths.push((await kestrin.invoke('test_answer_later', { ms: 12000, bytes: 200000 })).length);
return lengths;
)JS",
             true);
  App app(dir_.path(), "app", {}, env_);
  // Some 40 s when sound.
  EXPECT_EQ(app.script_result(kPatience + 40s), nlohmann::json::array({200000, 200000, 200000}))
      << app.out() << app.err();
  EXPECT_EQ(app.wait_exit(), 0) << app.err();
}

// The program's own page and the core busy together (see stress_run.hpp) over a long list, with the script
// engines collecting garbage far more often than they would: analyses answer long after their call while
// the page is quiet, and on workers while a check run's events stream, the drawer opens and closes and a
// setting is saved.
TEST_F(GuiTest, StaysUpWhileThePageAndTheCoreAreBusyTogether) {
#ifndef KESTRIN_HAS_PAGE
  GTEST_SKIP() << "built without ui/";
#endif
  // Two rounds, some 100 s alone; the stress part of bench_app_footprint runs it longer.
  constexpr int kRepos = 300;
  env_["KESTRIN_TEST_PAGE"] = "real";
  env_["KESTRIN_TEST_STRESS_AI"] = "1";
  // Both processes' collectors run all the time.
  env_["JSC_collectContinuously"] = "1";
  fs::create_directories(dir_ / "backups");
  // Written before the start, because the program reads its list when it comes up.
  dir_.write("program/Kestrin-Daten/config.json", test::stress_config(kRepos, dir_ / "backups").dump());
  use_script(test::stress_page_script(0, 2), true);
  App app(dir_.path(), "app", {"--lang", "de"}, env_);
  // Much longer than elsewhere, as the rounds include the program's own waits between attempts and
  // its garbage collectors never rest.
  const nlohmann::json r = app.script_result(6 * kPatience);
  ASSERT_TRUE(r.is_object()) << r << app.out() << app.err();
  EXPECT_GE(r["rounds"], 2) << r;
  EXPECT_GE(r["runs"], r["rounds"]) << r;
  EXPECT_GT(r["events"], kRepos) << r;
  EXPECT_GT(r["clicked"], 0) << r;
  EXPECT_GT(r["saves"], 0) << r;
  // Eight calls belong to each round, so two rounds make 16; a call that never came back would be
  // missing here.
  EXPECT_EQ(r["calls"], 8 * r["rounds"].get<int>()) << r;
  EXPECT_EQ(r["failed"], nlohmann::json::array()) << r;
  EXPECT_EQ(r["repos"], kRepos) << r;
  for (const nlohmann::json& q : r["quiet"]) {
    // The name is what follows the first slash and the number what follows the last dash:
    // "o/repo-17" gives "repo-17" and 17. The number decides which answer is expected.
    const std::string id = q["id"], name = id.substr(id.find('/') + 1);
    const int n = std::atoi(name.c_str() + name.rfind('-') + 1);
    // Two waits of the program's own, 4 s and 8 s, before the third attempt.
    EXPECT_GE(q["ms"], 12000) << q;
    // Asks the same rule for the expected outcome that the stress support offers, so that the test
    // keeps no list of its own. A success must also appear among the classified repositories.
    if (test::stress_analysis_succeeds(n)) {
      EXPECT_EQ(q["answer"], "ok Titel " + name);
      EXPECT_NE(r["classified"].dump().find('"' + id + '"'), std::string::npos) << r["classified"];
    } else {
      // Among the analyses that fail, a number divisible by three ends with the limit message, the
      // others with the server error: 9 would get the first, 10 the second.
      EXPECT_EQ(q["answer"], n % 3 == 0 ? "Claude-Limit erreicht – bitte gleich noch einmal versuchen."
                                        : "Claude-Serverfehler (500) – bitte später erneut versuchen.");
    }
  }
  EXPECT_EQ(app.wait_exit(), 0) << app.err();
  // Read after the exit, when the last save is done: saving settings during the runs must not have
  // lost a repository.
  EXPECT_EQ(config()["repos"].size(), static_cast<std::size_t>(kRepos));
}

// Runs over a few hundred repositories that all fail offline, while the page keeps asking: answers made on
// worker threads (releases from the refusing forge, the clipboard) and large ones (the snapshot) cross to the
// main thread among the events of the runs.
constexpr const char* kBusyPageScript = R"JS(
const first = await kestrin.invoke('get_snapshot');
const ids = first.repos.map((r) => r.id);
const summaries = [];
let events = 0;
for (const name of ['repo-updated', 'repo-progress', 'log', 'run-state'])
  await kestrin.listen(name, () => { events += 1; });
await kestrin.listen('run-finished', (s) => summaries.push(s));
const answers = { releases: 0, releaseFailures: 0, clipboard: 0, logs: 0, snapshots: 0 };
for (let round = 0; summaries.length < 3 && round < 2000; round += 1) {
  await kestrin.invoke('update_all', { checkOnly: false });
  const calls = [];
  for (let i = 0; i < 12; i += 1) {
    calls.push(kestrin.invoke('list_releases', { id: ids[(round * 12 + i) % ids.length] })
      .then(() => { answers.releases += 1; }, () => { answers.releaseFailures += 1; }));
    calls.push(kestrin.invoke('read_clipboard').then(() => { answers.clipboard += 1; }));
  }
  calls.push(kestrin.invoke('get_logs').then(() => { answers.logs += 1; }));
  calls.push(kestrin.invoke('get_snapshot').then(() => { answers.snapshots += 1; }));
  await Promise.all(calls);
}
const last = await kestrin.invoke('get_snapshot');
return { runs: summaries.length, offline: summaries.every((s) => s.offline), events: events > 0, answers,
  repos: last.repos.length, failed: last.repos.filter((r) => r.status === 'error').length };
)JS";

// The script keeps calling `update_all` and, in each round, sends 12 release queries, 12 clipboard
// reads, one log query and one snapshot query at once. It stops after three finished runs, or
// after 2000 rounds so that it cannot go on forever.
TEST_F(GuiTest, SurvivesOfflineRunsWhileThePageKeepsAsking) {
  // Every connection to the forge is refused at once.
  env_["KESTRIN_TEST_FORGE_PORT"] = std::to_string(test::unused_loopback_port());

  constexpr int kRepos = 300;
  nlohmann::json repos = nlohmann::json::array();
  for (int i = 0; i < kRepos; ++i) {
    // Twenty owners with fifteen repositories each: number 23 becomes "owner3/repo-23", and the id
    // has to be put together from the same two parts.
    const std::string owner = "owner" + std::to_string(i % 20), name = "repo-" + std::to_string(i);
    repos.push_back(
        {{"id", owner + "/" + name}, {"owner", owner}, {"name", name}, {"addedAt", "2026-01-01T00:00:00Z"}});
  }
  fs::create_directories(dir_ / "backups");
  fs::create_directories(data_folder());
  // The automatic checks are off, so that the runs counted are those the page asks for.
  dir_.write("program/Kestrin-Daten/config.json", nlohmann::json{{"version", 1},
                                                                 {"settings",
                                                                  {{"backupDir", (dir_ / "backups").string()},
                                                                   {"autoCheck", false},
                                                                   {"checkOnStartup", false},
                                                                   {"autoAdopt", false}}},
                                                                 {"repos", repos}}
                                                      .dump());
  use_script(kBusyPageScript, true);
  App app(dir_.path(), "app", {"--minimized"}, env_);
  // A second or two when sound; a main thread stuck in a garbage collection never answers.
  const nlohmann::json r = app.script_result();
  ASSERT_TRUE(r.is_object()) << app.out() << app.err();
  // The last round may start one more run: its end can still be on the way to the page when it asks.
  EXPECT_GE(r["runs"], 3);
  EXPECT_EQ(r["offline"], true);
  EXPECT_EQ(r["events"], true);
  EXPECT_EQ(r["repos"], kRepos);
  // A refused connection must mark each repository as failed, not just end the run.
  EXPECT_EQ(r["failed"], kRepos);
  // The queries to the refusing forge have to fail through their rejections. The clipboard and
  // snapshot answers, which need no forge, must arrive all the same.
  EXPECT_GT(r["answers"]["releaseFailures"], 0) << r;
  EXPECT_EQ(r["answers"]["releases"], 0) << r;
  EXPECT_GT(r["answers"]["clipboard"], 0) << r;
  EXPECT_GT(r["answers"]["snapshots"], 0) << r;
  EXPECT_EQ(app.wait_exit(), 0) << app.err();
  // Looked up after the exit, when the error output is complete.
  EXPECT_EQ(count_of(app.err(), "marks not empty"), 0) << app.err();
}

TEST_F(GuiTest, StartsShownOrHiddenAsTheSwitchesSayAndASecondStartShowsIt) {
  // Here the second start finds the first over the session bus; the way without a bus has a test
  // of its own below.
  if (!has_session_bus()) GTEST_SKIP() << "no session bus";
  struct Case {
    std::vector<std::string> args;
    bool shown;
  };
  for (const Case& c : {Case{{}, true}, Case{{"--minimized", "--lang", "en"}, false}}) {
    SCOPED_TRACE(c.shown ? "normal start" : "hidden start");
    // The letter is added to what the last round left, so the identifier ends in "s" and then in
    // "sh". The second round therefore does not share a name on the bus with the first.
    env_["KESTRIN_TEST_APP_ID"] = *env_["KESTRIN_TEST_APP_ID"] + (c.shown ? "s" : "h");
    App first(dir_.path(), c.shown ? "shown" : "hidden", c.args, env_);
    ASSERT_TRUE(first.wait_line("TRACE page-loaded")) << first.out() << first.err();
    if (c.shown) {
      EXPECT_TRUE(first.wait_line("TRACE window-shown")) << first.out();
    } else {
      // No tray host on this bus: hidden, nothing would bring the window back, so it comes up minimised.
      EXPECT_TRUE(first.wait_line("TRACE start-minimized")) << first.out();
    }

    // Started with the same `env_` and so the same identifier as the first, which is what makes it
    // hand over. Its own --lang does not start a second program in another language.
    App second(dir_.path(), "second", {"--lang", "en"}, env_);
    EXPECT_EQ(second.wait_exit(), 0);
    // Not one TRACE line may come from it: it ends before a setup of its own.
    EXPECT_EQ(count_of(second.out(), "TRACE"), 0) << "the second start ran a start of its own";
    EXPECT_TRUE(first.wait_line("TRACE second-instance"));
    // Shown now, also after a hidden start.
    EXPECT_TRUE(first.wait_line("TRACE window-shown")) << first.out();

    first.terminate();
    EXPECT_EQ(first.wait_exit(), 0);
    // The default width is saved on the way out, even when the end comes from a signal.
    EXPECT_EQ(config()["settings"]["window"]["width"], 1120) << config().dump();
    // The next round has to begin without saved settings, like a first start.
    fs::remove(data_folder() / "config.json");
  }
}

TEST_F(GuiTest, APageThatNeverReportsReadyIsShownAfterFourSeconds) {
  env_["KESTRIN_TEST_PAGE"] = "silent";
  App app(dir_.path(), "app", {}, env_);
  ASSERT_TRUE(app.wait_line("TRACE setup-done")) << app.out() << app.err();
  const auto setup_done = std::chrono::steady_clock::now();
  ASSERT_TRUE(app.wait_line("TRACE window-shown")) << app.out();
  // The clock starts when the test sees the line, which is a little after the program wrote it, so
  // the measured time can fall short of four seconds. The half second makes room for that.
  EXPECT_GE(std::chrono::steady_clock::now() - setup_done, 3500ms);
  app.terminate();
  EXPECT_EQ(app.wait_exit(), 0);
}

TEST_F(GuiTest, WithoutSessionBusASecondStartHandsOverThroughTheLock) {
  for (bool runtime_dir : {true, false}) {
    SCOPED_TRACE(runtime_dir ? "lock in the runtime folder" : "lock in the data folder");
    // A copy for each round, so that the runtime folder removed in the second round stays in
    // `env_`.
    Env env = env_;
    // Unset, GLib would start a bus of its own for the display.
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir_ / "no-bus").string();
    if (!runtime_dir) env["XDG_RUNTIME_DIR"] = std::nullopt;
    App first(dir_.path(), "first", {"--hidden"}, env);
    ASSERT_TRUE(first.wait_line("TRACE setup-done")) << first.out() << first.err();
    // A first start leaves the whole state file, the start line, the icon and the desktop entry.
    EXPECT_TRUE(config()["settings"].is_object());
    EXPECT_NE(slurp(data_folder() / "activity.log").find("Kestrin 2.1.0 gestartet (im Hintergrund)"),
              std::string::npos);
    // Compared byte for byte with the icon in the test page's folder.
    EXPECT_EQ(slurp(data_folder() / "kestrin-icon.png"), slurp(fs::path(KESTRIN_TEST_PAGE_DIR) / "icon.png"));
    EXPECT_NE(slurp(dir_ / "home/.local/share/applications/kestrin.desktop")
                  .find("Icon=" + (data_folder() / "kestrin-icon.png").string()),
              std::string::npos);
    // With a runtime folder the socket lies directly in it; without one it moves to a subfolder of
    // the data folder. Both starts have to arrive at the same place or the second would not find
    // the first.
    const fs::path socket = runtime_dir ? dir_ / "run/kestrin.sock" : data_folder() / "instance/kestrin.sock";
    EXPECT_TRUE(fs::exists(socket)) << socket;

    App second(dir_.path(), "second", {"--lang", "en"}, env);
    EXPECT_EQ(second.wait_exit(), 0) << second.err();
    EXPECT_EQ(count_of(second.out(), "TRACE"), 0);
    // The first program has to report the handover and bring up its window, although it was
    // started hidden.
    EXPECT_TRUE(first.wait_line("TRACE second-instance")) << first.out();
    EXPECT_TRUE(first.wait_line("TRACE window-shown"));
    first.terminate();
    EXPECT_EQ(first.wait_exit(), 0);
  }
}

TEST_F(GuiTest, DialogsAndTheClipboardAnswerThroughTheirCallbacks) {
  // The title carries the outcome the test wants: an address to be chosen, or "cancel". The
  // program's test dialogs note each request on stdout, so no real dialog has to be clicked.
  use_script(R"JS(
const r = {};
r.open = await kestrin.invoke('test_dialog', { kind: 'open', title: 'file:///tmp/a%20b.json' });
r.save = await kestrin.invoke('test_dialog', { kind: 'save', title: 'file:///tmp/out.zip' });
r.folder = await kestrin.invoke('test_dialog', { kind: 'folder', title: 'cancel' });
try { await kestrin.invoke('test_dialog', { kind: 'open', title: 'sftp://example.invalid/x' }); r.remote = 'resolved'; }
catch (e) { r.remote = e; }
await kestrin.invoke('write_clipboard', { text: 'Grüße ✓' });
r.clipboard = await kestrin.invoke('read_clipboard');
return r;
)JS",
             true);
  App app(dir_.path(), "app", {}, env_);
  const nlohmann::json r = app.script_result();
  ASSERT_TRUE(r.is_object()) << app.out() << app.err();
  // The chosen address becomes a plain path: %20 turns into a blank.
  EXPECT_EQ(r["open"], "/tmp/a b.json");
  EXPECT_EQ(r["save"], "/tmp/out.zip");
  // A cancelled dialog is an ordinary answer of null, while an address on another machine is an
  // error.
  EXPECT_EQ(r["folder"], nullptr);
  EXPECT_EQ(r["remote"], "Der gewählte Ort liegt nicht auf diesem Rechner.");
  // Umlauts and the check mark take more than one byte in UTF-8, so a wrong length or encoding on
  // the way would show here.
  EXPECT_EQ(r["clipboard"], "Grüße ✓");
  for (const char* line :
       {"DIALOG open file:///tmp/a%20b.json", "DIALOG save file:///tmp/out.zip", "DIALOG folder cancel"})
    EXPECT_EQ(count_of(app.out(), line), 1) << line;
  EXPECT_EQ(app.wait_exit(), 0);
}

// A session bus of the test's own, so that the tray host and the notification
// daemon a test puts there meet only its program.
class PrivateBus {
 public:
  // The config file is written through a temporary stream, which is closed at the end of its
  // statement, so the daemon started next reads it whole. A failure does not throw; ok() tells
  // afterwards whether the bus can be used.
  explicit PrivateBus(const fs::path& dir) : socket_(dir / "bus") {
    // No service folders: a service started on demand here could find its twin
    // on the outer bus and never answer, as the keyring does.
    std::ofstream(dir / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
           "1.0//EN\"\n \"http://www.freedesktop.org/standards/dbus/1.0/"
           "busconfig.dtd\">\n<busconfig><type>session</type><listen>"
        << address()
        << "</listen><policy context=\"default\"><allow send_destination=\"*\" "
           "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow "
           "own=\"*\"/></policy></busconfig>\n";
    // --nofork keeps the daemon our direct child, so that `pid_` is the bus itself and the
    // destructor can end it.
    pid_ = spawn(
        {"/usr/bin/dbus-daemon", "--config-file=" + (dir / "bus.conf").string(), "--nofork", "--nopidfile"},
        {}, dir / "bus.out", dir / "bus.err");
    // The socket's file appears a moment before the bus listens on it.
    wait_until([&] {
      // A refused connection leaves `bus_` null and the next poll tries again. The message-bus
      // flag makes GLib register with the daemon, without which calls to other names on the bus
      // would not work.
      if (fs::exists(socket_))
        bus_ = g_dbus_connection_new_for_address_sync(
            address().c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
      return bus_ != nullptr;
    });
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  // The order is the reverse of the start: the mocks, then our connection, and the daemon last.
  // Each child is waited for, so none stays behind as a zombie.
  ~PrivateBus() {
    for (pid_t mock : mocks_) {
      ::kill(mock, SIGKILL);
      ::waitpid(mock, nullptr, 0);
    }
    if (bus_) g_object_unref(bus_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  bool ok() const { return bus_ != nullptr; }
  // Needs `socket_` alone, so the constructor can use it before there is a connection.
  std::string address() const { return "unix:path=" + socket_.string(); }

  // Starts a python3-dbusmock template (a name or a file) that logs its calls to `log`; true once it holds
  // `name`.
  bool start_mock(const std::string& template_name, const std::string& name, const fs::path& log) {
    // The process is noted before it is known to work, so the destructor also ends a mock that
    // never took its name.
    mocks_.push_back(
        spawn({"/usr/bin/python3", "-m", "dbusmock", "--template", template_name, "-l", log.string()},
              {{"DBUS_SESSION_BUS_ADDRESS", address()}}, log.string() + ".out", log.string() + ".err"));
    return wait_until([&] { return has_owner(name); });
  }

  // Asks the bus daemon itself, so it can be polled while the owner is still starting. A failed
  // call counts as "no owner".
  bool has_owner(const std::string& name) {
    GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", g_variant_new("(s)", name.c_str()));
    if (!reply) return false;
    // Must be a gboolean, which is an int: GLib writes that many bytes, more than a C++ bool has.
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
  }

  // The reply, or null on an error.
  GVariant* call(const std::string& dest, const std::string& path, const std::string& iface,
                 const std::string& method, GVariant* params) {
    // Waits up to 5 s for the answer. The call takes over the floating `params`, so callers pass a
    // fresh g_variant_new and do not free it; the reply belongs to the caller, who has to unref
    // it.
    return g_dbus_connection_call_sync(bus_, dest.c_str(), path.c_str(), iface.c_str(), method.c_str(),
                                       params, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  }

 private:
  fs::path socket_;
  pid_t pid_ = -1;
  std::vector<pid_t> mocks_;
  // An owned reference; null until the constructor has reached the daemon, which ok() must confirm
  // before anything is called.
  GDBusConnection* bus_ = nullptr;
};

// One line of the tray menu as read over the bus. `id` is what click() has to send back, and
// `type` stays empty unless the menu states one, as it does for a separator.
struct MenuEntry {
  int id;
  std::string label, type;
};

// The program on a bus of its own with a notification daemon, and with a tray host when the test starts one.
class TrayTest : public GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    // A skip or a failed ASSERT in GuiTest::SetUp only returns from that function, so without this
    // check the setup would go on without a display.
    if (IsSkipped() || HasFatalFailure()) return;
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0 || !fs::exists("/usr/lib/python3/dist-packages/dbusmock"))
      GTEST_SKIP() << "no dbus-daemon or python3-dbusmock";
    // Created here and not with the fixture, because it needs the folder and the checks above. As
    // a member of the derived class it is destroyed before `dir_`, in which its socket lies.
    bus_.emplace(dir_.path());
    ASSERT_TRUE(bus_->ok()) << slurp(dir_ / "bus.err");
    // Replaces the bus GuiTest left in place, so every program started with `env_` from here on
    // meets the mocks of this test alone.
    env_["DBUS_SESSION_BUS_ADDRESS"] = bus_->address();
    // The private bus has no accessibility bus to offer.
    env_["NO_AT_BRIDGE"] = "1";
    ASSERT_TRUE(bus_->start_mock("notification_daemon", "org.freedesktop.Notifications", dir_ / "notify.log"))
        << slurp(dir_ / "notify.log.err");
  }

  // A test calls this before the program starts, or later to play a panel that appears while the
  // program is running. An ASSERT here returns from this helper only; the test body itself goes
  // on.
  void start_tray_host() {
    ASSERT_TRUE(bus_->start_mock(KESTRIN_TEST_MOCK_DIR "/status_notifier_watcher.py",
                                 "org.kde.StatusNotifierWatcher", dir_ / "watcher.log"))
        << slurp(dir_ / "watcher.log.err");
  }

  // The bus name the latest item registered with the tray host.
  std::string registered_item() const {
    // Searches from the end, as the log may hold several registrations, and takes what stands
    // between the quotes. Empty when nothing has registered yet, so tests first wait for the
    // program's "tray-host shown" line.
    const std::string log = slurp(dir_ / "watcher.log");
    const std::string call = "RegisterStatusNotifierItem \"";
    const auto pos = log.rfind(call);
    if (pos == std::string::npos) return "";
    const auto start = pos + call.size();
    return log.substr(start, log.find('"', start) - start);
  }

  std::string tooltip(const std::string& item) {
    GVariant* reply = bus_->call(item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                                 g_variant_new("(ss)", "org.kde.StatusNotifierItem", "ToolTip"));
    if (!reply) return "(no tooltip)";
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const char *icon = nullptr, *title = nullptr, *text = nullptr;
    // The property is a structure of icon name, pictures, title and text; the null skips the
    // pictures. `&s` borrows the strings from `value`, so the title is copied before `value` is
    // released.
    g_variant_get(value, "(&sa(iiay)&s&s)", &icon, nullptr, &title, &text);
    std::string out = title;
    g_variant_unref(value);
    g_variant_unref(reply);
    return out;
  }

  // The icon's sizes, each with whether its data is ARGB of that size with every pixel opaque.
  std::vector<std::pair<int, bool>> icon_sizes(const std::string& item) {
    std::vector<std::pair<int, bool>> out;
    GVariant* reply = bus_->call(item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                                 g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconPixmap"));
    if (!reply) return out;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    for (gsize i = 0, n = g_variant_n_children(value); i < n; ++i) {
      GVariant* entry = g_variant_get_child_value(value, i);
      int w = 0, h = 0;
      GVariant* bytes = nullptr;
      // `@ay` hands out the byte array as a reference of its own, which has to be released like
      // the entry.
      g_variant_get(entry, "(ii@ay)", &w, &h, &bytes);
      gsize size = 0;
      const auto* data = static_cast<const guchar*>(g_variant_get_fixed_array(bytes, &size, 1));
      // Four bytes per pixel: a 22 by 22 icon must have exactly 1936.
      bool opaque_argb = w == h && size == gsize(w) * h * 4;
      // The first byte of every pixel is its alpha. The loop ends at the first one that is not
      // 0xFF, and does not start when the size is wrong.
      for (gsize p = 0; opaque_argb && p < size; p += 4) opaque_argb = data[p] == 0xFF;
      out.emplace_back(w, opaque_argb);
      g_variant_unref(bytes);
      g_variant_unref(entry);
    }
    g_variant_unref(value);
    g_variant_unref(reply);
    return out;
  }

  // Works in two steps: the item's Menu property names the object that holds the menu, then the
  // layout is fetched from there. The path is kept in `menu_path_`, where click() finds it, so
  // menu() has to come before click(). An empty list means that one of the calls failed or the
  // menu has no entries.
  std::vector<MenuEntry> menu(const std::string& item) {
    std::vector<MenuEntry> out;
    GVariant* path_reply = bus_->call(item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                                      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
    if (!path_reply) return out;
    GVariant* path = nullptr;
    g_variant_get(path_reply, "(v)", &path);
    menu_path_ = g_variant_get_string(path, nullptr);
    g_variant_unref(path);
    g_variant_unref(path_reply);
    // Item 0 is the root, -1 asks for all levels below it, and the empty list of names asks for
    // all properties.
    GVariant* reply = bus_->call(item, menu_path_, "com.canonical.dbusmenu", "GetLayout",
                                 g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!reply) return out;
    // The reply is a revision number followed by the layout. The layout again has three parts, id,
    // properties and children, hence the indexes 1 and 2.
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0, n = g_variant_n_children(children); i < n; ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      // Each child comes wrapped in a variant and has to be unwrapped before its parts can be
      // read.
      GVariant* child = g_variant_get_variant(boxed);
      MenuEntry e;
      GVariant* props = nullptr;
      g_variant_get(child, "(i@a{sv}av)", &e.id, &props, nullptr);
      const char* text = nullptr;
      // A missing property leaves the field empty. The string is borrowed from `props` and copied
      // into the entry before that is released.
      if (g_variant_lookup(props, "label", "&s", &text)) e.label = text;
      if (g_variant_lookup(props, "type", "&s", &text)) e.type = text;
      out.push_back(e);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return out;
  }

  // Sends the click to the first entry with this label; false when there is none or the call
  // failed. True says that the event was answered, not that its effect is done, so tests then wait
  // for an output line, a log line or the exit.
  bool click(const std::string& item, const std::vector<MenuEntry>& entries, const std::string& label) {
    for (const MenuEntry& e : entries) {
      if (e.label != label) continue;
      GVariant* reply = bus_->call(item, menu_path_, "com.canonical.dbusmenu", "Event",
                                   g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u));
      if (reply) g_variant_unref(reply);
      return reply != nullptr;
    }
    return false;
  }

  // What a panel sends for a plain click on the icon; the two zeros are the screen position.
  bool activate(const std::string& item) {
    GVariant* reply = bus_->call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                                 g_variant_new("(ii)", 0, 0));
    if (reply) g_variant_unref(reply);
    return reply != nullptr;
  }

  // The notification daemon's log once it holds `text`, or what it holds when the wait gives up.
  std::string notifications_with(const std::string& text) {
    wait_until([&] { return slurp(dir_ / "notify.log").find(text) != std::string::npos; });
    return slurp(dir_ / "notify.log");
  }

  // The program the desktop opens folders with: a script that notes what it was given in the file answered.
  fs::path use_folder_opener() {
    const fs::path opened = dir_ / "opened.txt";
    // Lies where XDG_DATA_HOME and XDG_CONFIG_HOME of `env_` point, so the desktop library takes
    // it as the default for folders. In the command the word `sh` fills `$0`, so that what
    // replaces `%u` arrives as `$1`.
    dir_.write("home/.local/share/applications/test-files.desktop",
               "[Desktop Entry]\nType=Application\nName=Files\nMimeType=inode/directory;\nExec=/bin/sh -c "
               "'echo \"$1\" > " +
                   opened.string() + "' sh %u\n");
    dir_.write("home/.config/mimeapps.list", "[Default Applications]\ninode/directory=test-files.desktop\n");
    return opened;
  }

  // The file's line once it is written whole; the opener creates the file before it writes.
  static std::string wait_for_line(const fs::path& file) {
    std::string text;
    wait_until([&] {
      text = slurp(file);
      return text.ends_with('\n');
    });
    return text;
  }

  std::optional<PrivateBus> bus_;
  // The path used until menu() has asked the item for its real one.
  std::string menu_path_ = "/MenuBar";
};

// Separators become "---", so that one comparison covers the labels, their order and the place of
// the line between them.
std::vector<std::string> labels(const std::vector<MenuEntry>& entries) {
  std::vector<std::string> out;
  for (const MenuEntry& e : entries) out.push_back(e.type == "separator" ? "---" : e.label);
  return out;
}

TEST_F(TrayTest, TheItemShowsTheSummaryBringsTheWindowBackAndQuits) {
  start_tray_host();
  App app(dir_.path(), "app", {"--minimized"}, env_);
  // This line has to come first: before it, the watcher's log may not hold the registration read
  // next.
  ASSERT_TRUE(app.wait_line("TRACE tray-host shown")) << app.out() << app.err();
  const std::string item = registered_item();
  ASSERT_TRUE(item.starts_with("org.kde.StatusNotifierItem-")) << slurp(dir_ / "watcher.log");
  EXPECT_EQ(tooltip(item), "Kestrin \u2013 0 Repositories");
  // The window's icon, which has no transparency, in the order panels read: alpha first.
  EXPECT_EQ(icon_sizes(item),
            (std::vector<std::pair<int, bool>>{{22, true}, {32, true}, {48, true}, {64, true}}));
  const auto entries = menu(item);
  EXPECT_EQ(labels(entries), (std::vector<std::string>{"Kestrin öffnen", "Jetzt alle prüfen & aktualisieren",
                                                       "Backup-Ordner öffnen", "---", "Beenden"}));
  // Reading the tooltip, icon and menu must not bring up a window that was started hidden.
  EXPECT_EQ(count_of(app.out(), "TRACE window-shown"), 0);

  // No backup folder yet: the window comes up so that the user can choose one.
  ASSERT_TRUE(click(item, entries, "Backup-Ordner öffnen"));
  ASSERT_TRUE(app.wait_line("TRACE window-shown")) << app.out();
  // The signal stands in for a click on the window's close button, which has nobody here to press
  // it.
  EXPECT_TRUE(app.signal(test::kCloseClickSignal));
  ASSERT_TRUE(app.wait_line("TRACE window-hidden")) << app.out();
  // With a tray host the window hides completely, as the icon can bring it back; it is minimised
  // only where there is none.
  EXPECT_EQ(count_of(app.out(), "TRACE window-minimized"), 0);
  const std::string notices = notifications_with("Symbol in der Leiste");
  EXPECT_EQ(count_of(notices, "Kestrin läuft im Hintergrund weiter"), 1) << notices;
  EXPECT_NE(notices.find("Symbol in der Leiste"), std::string::npos) << notices;

  ASSERT_TRUE(activate(item));
  // Twice, because the output still holds the line from the first time the window came up.
  EXPECT_TRUE(app.wait_line("TRACE window-shown", kPatience, 2)) << app.out();

  ASSERT_TRUE(click(item, entries, "Beenden"));
  EXPECT_EQ(app.wait_exit(), 0) << app.out() << app.err();
  // Quitting from the menu saves the geometry too.
  EXPECT_EQ(config()["settings"]["window"]["width"], 1120) << config().dump();
}

// The autostart entry starts the program hidden. Where the panel shows no tray, hidden would mean gone.
TEST_F(TrayTest, AHiddenStartWithoutATrayHostComesUpMinimised) {
  App app(dir_.path(), "app", {"--minimized"}, env_);
  ASSERT_TRUE(app.wait_line("TRACE start-minimized")) << app.out() << app.err();
  EXPECT_TRUE(app.wait_line("TRACE window-shown")) << app.out();
  app.terminate();
  EXPECT_EQ(app.wait_exit(), 0);
}

TEST_F(TrayTest, TheCheckItemChecksEverything) {
  start_tray_host();
  const fs::path backups = dir_ / "backups";
  fs::create_directories(backups);
  // Startup and automatic checks are off, so a check found in the log can only come from the menu
  // item. A backup folder is set because without one a menu item may bring up the window instead.
  dir_.write("program/Kestrin-Daten/config.json",
             R"({"version": 1, "settings": {"backupDir": ")" + backups.string() +
                 R"(", "checkOnStartup": false, "autoCheck": false}, "repos": []})");
  App app(dir_.path(), "app", {"--minimized"}, env_);
  ASSERT_TRUE(app.wait_line("TRACE tray-host shown")) << app.out() << app.err();
  EXPECT_EQ(count_of(app.out(), "TRACE start-minimized"), 0);
  const std::string item = registered_item();
  ASSERT_TRUE(click(item, menu(item), "Jetzt alle prüfen & aktualisieren"));
  ASSERT_TRUE(app.wait_line("TRACE tray-menu check")) << app.out();
  std::string log;
  // Waits for the closing line; the opening one is looked for afterwards in the same text. Even
  // with an empty list the check has to start and finish.
  wait_until([&] {
    log = slurp(data_folder() / "activity.log");
    return log.find("Prüfung abgeschlossen") != std::string::npos;
  });
  EXPECT_NE(log.find("Prüfung von 0 Repositories gestartet"), std::string::npos) << log;
  EXPECT_NE(log.find("Prüfung abgeschlossen"), std::string::npos) << log;
  EXPECT_EQ(count_of(app.out(), "TRACE window-shown"), 0);
  app.terminate();
  EXPECT_EQ(app.wait_exit(), 0);
}

TEST_F(TrayTest, OpenBackupFolderHandsTheFolderToTheFileManager) {
  start_tray_host();
  // Set up before the program starts, so the default for folders is in place when it looks for
  // one.
  const fs::path opened = use_folder_opener();
  const fs::path backups = dir_ / "backups";
  fs::create_directories(backups);
  fs::create_directories(data_folder());
  dir_.write("program/Kestrin-Daten/config.json",
             R"({"version": 1, "settings": {"backupDir": ")" + backups.string() + R"("}, "repos": []})");
  App app(dir_.path(), "app", {"--minimized"}, env_);
  ASSERT_TRUE(app.wait_line("TRACE tray-host shown")) << app.out() << app.err();
  const std::string item = registered_item();
  ASSERT_TRUE(click(item, menu(item), "Backup-Ordner öffnen"));
  EXPECT_EQ(wait_for_line(opened), backups.string() + "\n") << app.err();
  // With a folder chosen the window stays hidden, unlike in the test above where none was set.
  EXPECT_EQ(count_of(app.out(), "TRACE window-shown"), 0);
  app.terminate();
  EXPECT_EQ(app.wait_exit(), 0);
}

TEST_F(TrayTest, RevealingSelectsTheFileInTheFileManagerOrElseOpensItsFolder) {
  const fs::path opened = use_folder_opener();
  // The blank in the name shows whether the path is turned into a proper address: it must arrive
  // as %20.
  const fs::path file = dir_.write("backups/a b.zip", "zip");
  use_script(
      "return await kestrin.invoke('test_reveal', { path: " + nlohmann::json(file.string()).dump() + " });",
      true);
  {
    SCOPED_TRACE("no file manager on the bus");
    App app(dir_.path(), "folder", {"--minimized"}, env_);
    EXPECT_EQ(app.script_result(), nullptr) << app.out() << app.err();
    EXPECT_EQ(wait_for_line(opened), (dir_ / "backups").string() + "\n");
    EXPECT_EQ(app.wait_exit(), 0);
  }
  // Removed so that its absence at the end proves the opener was not used a second time.
  fs::remove(opened);
  // Started only now, since the round above needs a bus where nobody owns this name.
  ASSERT_TRUE(bus_->start_mock(KESTRIN_TEST_MOCK_DIR "/file_manager.py", "org.freedesktop.FileManager1",
                               dir_ / "files.log"));
  {
    SCOPED_TRACE("a file manager that selects items");
    App app(dir_.path(), "select", {"--minimized"}, env_);
    EXPECT_EQ(app.script_result(), nullptr) << app.out() << app.err();
    const std::string log = slurp(dir_ / "files.log");
    EXPECT_NE(log.find("ShowItems"), std::string::npos) << log;
    EXPECT_NE(log.find("file://" + (dir_ / "backups").string() + "/a%20b.zip"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(opened));
    EXPECT_EQ(app.wait_exit(), 0);
  }
}

TEST_F(TrayTest, SwitchingTheLanguageRebuildsTheMenuAndTheTooltip) {
  start_tray_host();
  // The script answers only after `set_lang` has, so once its result is there the new language is
  // set. The program is not told to quit, as the item has to be read afterwards.
  use_script("await kestrin.invoke('set_lang', { lang: 'en' }); return 'en';", false);
  App app(dir_.path(), "app", {"--minimized"}, env_);
  ASSERT_TRUE(app.wait_line("TRACE tray-host shown")) << app.out() << app.err();
  ASSERT_EQ(app.script_result(), "en") << app.out();
  const std::string item = registered_item();
  EXPECT_EQ(tooltip(item), "Kestrin \u2013 0 repositories");
  EXPECT_EQ(labels(menu(item)), (std::vector<std::string>{"Open Kestrin", "Check & update all now",
                                                          "Open backup folder", "---", "Quit"}));
  app.terminate();
  EXPECT_EQ(app.wait_exit(), 0);
}

TEST_F(TrayTest, WithoutATrayHostClosingMinimisesAndTheNoticeSaysSoUntilAHostComes) {
  App app(dir_.path(), "app", {}, env_);
  ASSERT_TRUE(app.wait_line("TRACE window-shown")) << app.out() << app.err();
  for (int close = 1; close <= 2; ++close) {
    EXPECT_TRUE(app.signal(test::kCloseClickSignal));
    // Counts up with the closes: the first needs one such line in the output, the second two.
    // Waiting for a single line would let the second round pass on the first one's.
    ASSERT_TRUE(app.wait_line("TRACE window-minimized", kPatience, close)) << app.out();
  }
  EXPECT_TRUE(app.running());
  EXPECT_EQ(count_of(app.out(), "TRACE window-hidden"), 0) << app.out();
  const std::string notices = notifications_with("nur minimiert");
  EXPECT_NE(notices.find("nur minimiert"), std::string::npos) << notices;
  // Shown once only, the second close included.
  std::this_thread::sleep_for(300ms);
  // Read afresh, since `notices` was taken before the pause and would miss a second notice that
  // came late.
  EXPECT_EQ(count_of(slurp(dir_ / "notify.log"), "Kestrin läuft im Hintergrund weiter"), 1) << notices;
  // The mark is already on disk while the program is still running.
  EXPECT_EQ(config()["settings"]["trayHintShown"], true);

  // A panel that comes later finds the item, and closing hides from then on.
  start_tray_host();
  // The program has to notice the new host by itself; it is not started again.
  ASSERT_TRUE(app.wait_line("TRACE tray-host shown")) << app.out();
  EXPECT_TRUE(registered_item().starts_with("org.kde.StatusNotifierItem-")) << slurp(dir_ / "watcher.log");
  EXPECT_TRUE(app.signal(test::kCloseClickSignal));
  EXPECT_TRUE(app.wait_line("TRACE window-hidden")) << app.out();
  app.terminate();
  EXPECT_EQ(app.wait_exit(), 0);
}

TEST_F(GuiTest, ClosingWithoutTheTrayEndsTheProgramAndKeepsTheGeometry) {
  fs::create_directories(data_folder());
  dir_.write("program/Kestrin-Daten/config.json",
             R"({"version": 1, "settings": {"closeToTray": false, "trayHintShown": false}, "repos": []})");
  // The delay lets the script hand back its result before the window closes and takes the page
  // with it.
  use_script("setTimeout(() => kestrin.appWindow.close(), 200); return 'closing';", false);
  App app(dir_.path(), "app", {}, env_);
  EXPECT_EQ(app.wait_exit(), 0) << app.out() << app.err();
  EXPECT_EQ(count_of(app.err(), "notification"), 0);
  const nlohmann::json c = config();
  EXPECT_EQ(c["settings"]["window"]["width"], 1120) << c.dump();
  EXPECT_EQ(c["settings"]["window"]["height"], 760);
  EXPECT_EQ(c["settings"]["window"]["maximized"], false);
  // No window was hidden, so the hint must not be marked as given.
  EXPECT_EQ(c["settings"]["trayHintShown"], false);
}

TEST_F(GuiTest, ASavedSizeIsRestoredOnlyWhenLargeEnough) {
  struct Case {
    const char* window;
    int width, height;
  };
  // The first size is taken over. The second is just too narrow, and then the whole saved state is
  // dropped: the default size is used and `maximized` is ignored as well.
  const Case cases[] = {
      {R"({"width": 1000, "height": 700, "x": 100, "y": 50, "maximized": false})", 1000, 700},
      {R"({"width": 819.9, "height": 700, "x": 100, "y": 50, "maximized": true})", 1120, 760},
  };
  use_script("return [window.innerWidth, window.innerHeight, await kestrin.appWindow.isMaximized()];", true);
  fs::create_directories(data_folder());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window);
    // Written anew for each round, because the program saves its own geometry when it ends.
    dir_.write("program/Kestrin-Daten/config.json",
               std::string(R"({"version": 1, "settings": {"window": )") + c.window + "}, \"repos\": []}");
    App app(dir_.path(), "app", {}, env_);
    EXPECT_EQ(app.script_result(), nlohmann::json::array({c.width, c.height, false}))
        << app.out() << app.err();
    EXPECT_EQ(app.wait_exit(), 0);
  }
}

TEST_F(GuiTest, QuittingFromThePageSavesTheGeometryAndEndsWithZero) {
  // Quitting is put off by 100 ms, so that the script has returned before the program goes.
  use_script("setTimeout(() => kestrin.invoke('quit_app'), 100); return 'quitting';", false);
  App app(dir_.path(), "app", {}, env_);
  EXPECT_EQ(app.wait_exit(), 0) << app.out() << app.err();
  EXPECT_EQ(config()["settings"]["window"]["width"], 1120) << config().dump();
}

// Shoots the window until two shots agree (the X window lags the page by a few frames) and answers the
// number of colours of the last one, which it keeps beside the test program as `keep_as`.
int shoot_window(App& app, const std::string& display, const fs::path& dir, const std::string& keep_as) {
  // Without the line that names the window, the whole screen is shot instead.
  std::string window = "root";
  const std::string out = app.out();
  // 17 is the length of "TRACE window-xid "; the number runs from there to the end of the line.
  if (auto pos = out.find("TRACE window-xid "); pos != std::string::npos)
    window = out.substr(pos + 17, out.find('\n', pos) - pos - 17);
  const fs::path shot = dir / "shot.png";
  std::string previous, colours = "0";
  wait_until([&] {
    std::this_thread::sleep_for(100ms);
    // The steps are joined by &&, so a failed shot or conversion gives a status other than 0 and
    // the next poll tries again. The text file then holds a signature of the pixels and the number
    // of colours, parted by a blank.
    const std::string grab = "DISPLAY=" + display + " import -window " + window + " " + shot.string() +
                             " 2>/dev/null && convert " + shot.string() + " -format '%# %k' info: > " +
                             (dir / "shot.txt").string();
    if (std::system(grab.c_str()) != 0) return false;
    const std::string now = slurp(dir / "shot.txt");
    colours = now.substr(now.find(' ') + 1);
    // Equal shots are not enough, as a window still blank does not change either; more than 50
    // colours are needed too. If that never happens, the wait runs out and the last number counted
    // is returned for the test to judge.
    const bool settled = now == previous && std::atoi(colours.c_str()) > 50;
    previous = now;
    return settled;
  });
  std::error_code ec;
  // The error code swallows a failed copy, so the kept picture has no say in the result.
  fs::copy_file(shot, fs::path(KESTRIN_TEST_APP).parent_path() / keep_as,
                fs::copy_options::overwrite_existing, ec);
  return std::atoi(colours.c_str());
}

TEST_F(GuiTest, TheShownWindowIsPainted) {
  App app(dir_.path(), "app", {}, env_);
  ASSERT_TRUE(app.wait_line("TRACE page-loaded")) << app.out() << app.err();
  ASSERT_TRUE(app.wait_line("TRACE window-shown")) << app.out();
  EXPECT_GT(shoot_window(app, display_, dir_.path(), "window.png"), 50) << "the window looks blank";
}

TEST_F(TrayTest, TheProgramsOwnPageReportsReadyAndIsPainted) {
#ifndef KESTRIN_HAS_PAGE
  GTEST_SKIP() << "built without ui/";
#endif
  env_["KESTRIN_TEST_PAGE"] = "real";
  // Started hidden into the tray, the page still gets the frames it waits for before it reports ready.
  start_tray_host();
  App app(dir_.path(), "app", {"--minimized"}, env_);
  ASSERT_TRUE(app.wait_line("TRACE tray-host shown")) << app.out() << app.err();
  // The ready report has to come while the window is still hidden, which the count after it
  // confirms.
  ASSERT_TRUE(app.wait_line("TRACE page-ready")) << app.out() << app.err();
  EXPECT_EQ(count_of(app.out(), "TRACE window-shown"), 0);
  // A second start is used to bring up the window, which can then be shot.
  App second(dir_.path(), "second", {}, env_);
  EXPECT_EQ(second.wait_exit(), 0);
  ASSERT_TRUE(app.wait_line("TRACE window-shown")) << app.out();
  EXPECT_GT(shoot_window(app, display_, dir_.path(), "page-window.png"), 50) << "the window looks blank";
  EXPECT_EQ(count_of(slurp(data_folder() / "activity.log"), "Oberfläche"), 0)
      << slurp(data_folder() / "activity.log");
}

// The page in the program's own engine: the scroll bar's room is kept, so the main column does not move when
// the list stops overflowing, and a field inside a box that shows the focus draws no ring of its own.
TEST_F(GuiTest, TheMainColumnStaysWhenTheListStopsOverflowing) {
#ifndef KESTRIN_HAS_PAGE
  GTEST_SKIP() << "built without ui/";
#endif
  env_["KESTRIN_TEST_PAGE"] = "real";
  nlohmann::json repos = nlohmann::json::array();
  // On a host of their own and without avatars, so the page asks no server for pictures.
  for (int i = 0; i < 40; ++i)
    repos.push_back({{"id", "gitlab.example.org:grp/r" + std::to_string(i)},
                     {"host", "gitlab.example.org"},
                     {"owner", "grp"},
                     {"name", "r" + std::to_string(i)},
                     {"addedAt", "2026-01-01T00:00:00Z"}});
  const nlohmann::json config = {{"version", 1},
                                 {"settings",
                                  {{"backupDir", (dir_ / "backups").string()},
                                   {"checkOnStartup", false},
                                   {"autoCheck", false},
                                   {"autoAdopt", false}}},
                                 {"repos", repos}};
  dir_.write("program/Kestrin-Daten/config.json", config.dump());
  // Waits up to 400 times 25 ms for the 40 rows, then two frames for the layout to settle.
  // Searching for "r7" leaves a single row, because among r0 to r39 no other name contains it; the
  // column is measured before and after.
  use_script(R"JS(
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
for (let i = 0; i < 400 && document.querySelectorAll('#list .row').length < 40; i++) await sleep(25);
await frames();
const content = document.getElementById('content');
const main = document.getElementById('main');
const measure = () => {
  const r = main.getBoundingClientRect();
  return { left: r.left, width: r.width, overflow: content.scrollHeight > content.clientHeight };
};
const before = measure();
const search = document.getElementById('search');
search.value = 'r7';
search.dispatchEvent(new Event('input', { bubbles: true }));
await frames();
const after = measure();
const rings = ['search', 'add-input'].map((id) => {
  const el = document.getElementById(id);
  el.focus();
  return getComputedStyle(el).outlineStyle;
});
return { rows: document.querySelectorAll('#list .row').length, before, after, rings };
)JS",
             true);
  App app(dir_.path(), "app", {}, env_);
  const nlohmann::json r = app.script_result();
  ASSERT_TRUE(r.is_object()) << r << app.out() << app.err();
  EXPECT_EQ(r["rows"], 1) << r;
  // The list must overflow before and fit afterwards; otherwise the scroll bar would never have
  // come into play and equal positions would prove nothing.
  EXPECT_EQ(r["before"]["overflow"], true) << r;
  EXPECT_EQ(r["after"]["overflow"], false) << r;
  EXPECT_EQ(r["after"]["left"], r["before"]["left"]) << r;
  EXPECT_EQ(r["after"]["width"], r["before"]["width"]) << r;
  EXPECT_EQ(r["rings"], nlohmann::json::array({"none", "none"})) << r;
  EXPECT_EQ(app.wait_exit(), 0);
}

}  // namespace
}  // namespace kestrin
