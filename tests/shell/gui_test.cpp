// The real shell with the test page, each test on an X server of its own
// (so windows of tests running side by side never cover each other) and with
// an application identifier of its own on the shared session bus. Every
// child process is killed when its test ends, and every wait is bounded.
#include <fcntl.h>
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

#include "support/temp_dir.hpp"

extern char** environ;

namespace kestrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size()))
    ++n;
  return n;
}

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
  std::vector<std::string> env_text;
  for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);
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
    dup2(o, 1);
    dup2(e, 2);
    if (keep_fd >= 0) dup2(keep_fd, 3);
    setpgid(0, 0);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  ::close(o);
  ::close(e);
  return pid;
}

// One run of the test program; killed with its process group when dropped.
class App {
 public:
  App(const fs::path& dir, const std::string& name, std::vector<std::string> args, const Env& env)
      : out_(dir / (name + ".out")), err_(dir / (name + ".err")) {
    std::vector<std::string> argv{KESTRIN_TEST_APP};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = spawn(argv, env, out_, err_);
  }
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App() {
    if (pid_ > 0 && !exit_code_) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }

  // True once stdout holds `text` `times` times; false after `timeout` or when the program ended first.
  bool wait_line(const std::string& text, std::chrono::milliseconds timeout = 20s, int times = 1) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (count_of(out(), text) >= times) return true;
      if (poll_exit()) return count_of(out(), text) >= times;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 15s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (poll_exit()) return exit_code_;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  bool running() { return !poll_exit(); }
  void terminate() { ::kill(pid_, SIGTERM); }

  // The JSON the page script gave back.
  nlohmann::json script_result(std::chrono::milliseconds timeout = 20s) {
    if (!wait_line("SCRIPT ", timeout)) return nullptr;
    const std::string text = out();
    auto pos = text.find("SCRIPT ");
    auto end = text.find('\n', pos);
    return nlohmann::json::parse(text.substr(pos + 7, end - pos - 7), nullptr, false);
  }

 private:
  bool poll_exit() {
    if (exit_code_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }
    return false;
  }

  fs::path out_, err_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

class GuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "no Xvfb";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    xvfb_ =
        spawn({"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-ac"},
              {}, dir_ / "xvfb.out", dir_ / "xvfb.err", fds[1]);
    ::close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    std::string number;
    char buf[16];
    while (::poll(&p, 1, 10000) > 0) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
      if (number.find('\n') != std::string::npos) break;
    }
    ::close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    display_ = ":" + number.substr(0, number.find('\n'));

    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "run");
    fs::create_directories(dir_ / "program");
    ::chmod((dir_ / "run").c_str(), 0700);
    static std::atomic<int> serial{0};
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
        {"KESTRIN_TEST_WATCHDOG_S", "40"},
        {"KESTRIN_TEST_SCRIPT", std::nullopt},
        {"KESTRIN_TEST_QUIT_AFTER_SCRIPT", std::nullopt},
        {"KESTRIN_TEST_PAGE", std::nullopt},
    };
    // Without one, GLib would start a session bus of its own for the display and leave it running.
    if (!has_session_bus()) env_["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir_ / "no-bus").string();
  }

  void TearDown() override {
    if (xvfb_ > 0) {
      ::kill(xvfb_, SIGTERM);
      ::waitpid(xvfb_, nullptr, 0);
    }
  }

  bool has_session_bus() const { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

  void use_script(const std::string& body, bool quit_after) {
    const fs::path file = dir_.write("script.js", body);
    env_["KESTRIN_TEST_SCRIPT"] = file.string();
    if (quit_after) env_["KESTRIN_TEST_QUIT_AFTER_SCRIPT"] = "1";
  }

  fs::path data_folder() const { return dir_ / "program" / "Kestrin-Daten"; }
  nlohmann::json config() const {
    return nlohmann::json::parse(slurp(data_folder() / "config.json"), nullptr, false);
  }

  test::TempDir dir_;
  pid_t xvfb_ = -1;
  std::string display_;
  Env env_;
};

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
for (let i = 0; i < 200 && got.length < 500; i++) await sleep(25);
out.received = got.length;
out.inOrder = got.every((n, i) => n === i);
unlisten();
await kestrin.invoke('test_emit', { name: 'test-event', count: 3 });
await sleep(200);
out.afterUnlisten = got.length;
out.inlineRan = window.inlineRan === true;
out.violations = window.cspViolations;
out.isMaximized = await kestrin.appWindow.isMaximized();
out.apiKeys = Object.keys(window.kestrin).sort().join(',');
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
  EXPECT_EQ(r["received"], 500);
  EXPECT_EQ(r["inOrder"], true);
  EXPECT_EQ(r["afterUnlisten"], 500);
  EXPECT_EQ(r["inlineRan"], false);
  EXPECT_NE(r["violations"].dump().find("script-src"), std::string::npos) << r["violations"];
  EXPECT_EQ(r["isMaximized"], false);
  EXPECT_EQ(r["apiKeys"], "appWindow,invoke,listen");
  EXPECT_EQ(r["popup"], true);
  EXPECT_EQ(r["samePage"], true);
  EXPECT_EQ(r["href"], "kestrin://app/index.html");
  EXPECT_EQ(app.wait_exit(), 0);
}

TEST_F(GuiTest, StartsShownOrHiddenAsTheSwitchesSayAndASecondStartShowsIt) {
  if (!has_session_bus()) GTEST_SKIP() << "no session bus";
  struct Case {
    std::vector<std::string> args;
    bool shown;
  };
  for (const Case& c : {Case{{}, true}, Case{{"--minimized", "--lang", "en"}, false}}) {
    SCOPED_TRACE(c.shown ? "normal start" : "hidden start");
    env_["KESTRIN_TEST_APP_ID"] = *env_["KESTRIN_TEST_APP_ID"] + (c.shown ? "s" : "h");
    App first(dir_.path(), c.shown ? "shown" : "hidden", c.args, env_);
    ASSERT_TRUE(first.wait_line("TRACE page-loaded")) << first.out() << first.err();
    // The page has told the shell it is ready; a hidden start stays hidden.
    EXPECT_EQ(first.wait_line("TRACE window-shown", 1500ms), c.shown);

    App second(dir_.path(), "second", {"--lang", "en"}, env_);
    EXPECT_EQ(second.wait_exit(), 0);
    EXPECT_EQ(count_of(second.out(), "TRACE"), 0) << "the second start ran a start of its own";
    EXPECT_TRUE(first.wait_line("TRACE second-instance"));
    // Shown now, also after a hidden start.
    EXPECT_TRUE(first.wait_line("TRACE window-shown", 5s));

    first.terminate();
    EXPECT_EQ(first.wait_exit(), 0);
    EXPECT_EQ(config()["settings"]["window"]["width"], 1120) << config().dump();
    fs::remove(data_folder() / "config.json");
  }
}

TEST_F(GuiTest, APageThatNeverReportsReadyIsShownAfterFourSeconds) {
  env_["KESTRIN_TEST_PAGE"] = "silent";
  App app(dir_.path(), "app", {}, env_);
  ASSERT_TRUE(app.wait_line("TRACE setup-done")) << app.out() << app.err();
  const auto setup_done = std::chrono::steady_clock::now();
  ASSERT_TRUE(app.wait_line("TRACE window-shown", 8s)) << app.out();
  EXPECT_GE(std::chrono::steady_clock::now() - setup_done, 3500ms);
  app.terminate();
  EXPECT_EQ(app.wait_exit(), 0);
}

TEST_F(GuiTest, WithoutSessionBusASecondStartHandsOverThroughTheLock) {
  for (bool runtime_dir : {true, false}) {
    SCOPED_TRACE(runtime_dir ? "lock in the runtime folder" : "lock in the data folder");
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
    EXPECT_EQ(slurp(data_folder() / "kestrin-icon.png"), slurp(fs::path(KESTRIN_TEST_PAGE_DIR) / "icon.png"));
    EXPECT_NE(slurp(dir_ / "home/.local/share/applications/kestrin.desktop")
                  .find("Icon=" + (data_folder() / "kestrin-icon.png").string()),
              std::string::npos);
    const fs::path socket = runtime_dir ? dir_ / "run/kestrin.sock" : data_folder() / "instance/kestrin.sock";
    EXPECT_TRUE(fs::exists(socket)) << socket;

    App second(dir_.path(), "second", {"--lang", "en"}, env);
    EXPECT_EQ(second.wait_exit(), 0) << second.err();
    EXPECT_EQ(count_of(second.out(), "TRACE"), 0);
    EXPECT_TRUE(first.wait_line("TRACE second-instance")) << first.out();
    EXPECT_TRUE(first.wait_line("TRACE window-shown"));
    first.terminate();
    EXPECT_EQ(first.wait_exit(), 0);
  }
}

TEST_F(GuiTest, ClosingToTheTrayHidesTheWindowAndShowsTheNoticeOnce) {
  use_script(R"JS(
// Timers of a hidden page are held back; the bridge's replies are not.
await kestrin.appWindow.close();
await kestrin.invoke('get_snapshot');
await kestrin.invoke('app_ready');
await kestrin.invoke('get_snapshot');
await kestrin.appWindow.close();
await kestrin.invoke('get_snapshot');
return 'closed twice';
)JS",
             false);
  App app(dir_.path(), "app", {}, env_);
  ASSERT_EQ(app.script_result(), "closed twice") << app.out() << app.err();
  EXPECT_TRUE(app.running());
  EXPECT_EQ(count_of(app.out(), "TRACE window-hidden"), 2) << app.out();
  EXPECT_EQ(count_of(app.err(), "notification: Kestrin läuft im Hintergrund weiter"), 1) << app.err();
  EXPECT_EQ(config()["settings"]["trayHintShown"], true);
  app.terminate();
  EXPECT_EQ(app.wait_exit(), 0);
}

TEST_F(GuiTest, ClosingWithoutTheTrayEndsTheProgramAndKeepsTheGeometry) {
  fs::create_directories(data_folder());
  dir_.write("program/Kestrin-Daten/config.json",
             R"({"version": 1, "settings": {"closeToTray": false, "trayHintShown": false}, "repos": []})");
  use_script("setTimeout(() => kestrin.appWindow.close(), 200); return 'closing';", false);
  App app(dir_.path(), "app", {}, env_);
  EXPECT_EQ(app.wait_exit(), 0) << app.out() << app.err();
  EXPECT_EQ(count_of(app.err(), "notification:"), 0);
  const nlohmann::json c = config();
  EXPECT_EQ(c["settings"]["window"]["width"], 1120) << c.dump();
  EXPECT_EQ(c["settings"]["window"]["height"], 760);
  EXPECT_EQ(c["settings"]["window"]["maximized"], false);
  EXPECT_EQ(c["settings"]["trayHintShown"], false);
}

TEST_F(GuiTest, ASavedSizeIsRestoredOnlyWhenLargeEnough) {
  struct Case {
    const char* window;
    int width, height;
  };
  const Case cases[] = {
      {R"({"width": 1000, "height": 700, "x": 100, "y": 50, "maximized": false})", 1000, 700},
      {R"({"width": 819.9, "height": 700, "x": 100, "y": 50, "maximized": true})", 1120, 760},
  };
  use_script("return [window.innerWidth, window.innerHeight, await kestrin.appWindow.isMaximized()];", true);
  fs::create_directories(data_folder());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window);
    dir_.write("program/Kestrin-Daten/config.json",
               std::string(R"({"version": 1, "settings": {"window": )") + c.window + "}, \"repos\": []}");
    App app(dir_.path(), "app", {}, env_);
    EXPECT_EQ(app.script_result(), nlohmann::json::array({c.width, c.height, false}))
        << app.out() << app.err();
    EXPECT_EQ(app.wait_exit(), 0);
  }
}

TEST_F(GuiTest, QuittingFromThePageSavesTheGeometryAndEndsWithZero) {
  use_script("setTimeout(() => kestrin.invoke('quit_app'), 100); return 'quitting';", false);
  App app(dir_.path(), "app", {}, env_);
  EXPECT_EQ(app.wait_exit(), 0) << app.out() << app.err();
  EXPECT_EQ(config()["settings"]["window"]["width"], 1120) << config().dump();
}

// Shoots the window until two shots agree (the X window lags the page by a few frames) and answers the
// number of colours of the last one, which it keeps beside the test program as `keep_as`.
int shoot_window(App& app, const std::string& display, const fs::path& dir, const std::string& keep_as) {
  std::string window = "root";
  const std::string out = app.out();
  if (auto pos = out.find("TRACE window-xid "); pos != std::string::npos)
    window = out.substr(pos + 17, out.find('\n', pos) - pos - 17);
  const fs::path shot = dir / "shot.png";
  std::string previous, colours = "0";
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(100ms);
    const std::string grab = "DISPLAY=" + display + " import -window " + window + " " + shot.string() +
                             " 2>/dev/null && convert " + shot.string() + " -format '%# %k' info: > " +
                             (dir / "shot.txt").string();
    if (std::system(grab.c_str()) != 0) continue;
    const std::string now = slurp(dir / "shot.txt");
    colours = now.substr(now.find(' ') + 1);
    if (now == previous && std::atoi(colours.c_str()) > 50) break;
    previous = now;
  }
  std::error_code ec;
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

TEST_F(GuiTest, TheProgramsOwnPageReportsReadyAndIsPainted) {
#ifndef KESTRIN_HAS_PAGE
  GTEST_SKIP() << "built without ui/";
#endif
  env_["KESTRIN_TEST_PAGE"] = "real";
  // Started hidden, the page still gets the frames it waits for before it reports ready.
  App app(dir_.path(), "app", {"--minimized"}, env_);
  ASSERT_TRUE(app.wait_line("TRACE page-ready", 30s)) << app.out() << app.err();
  EXPECT_EQ(count_of(app.out(), "TRACE window-shown"), 0);
  App second(dir_.path(), "second", {}, env_);
  EXPECT_EQ(second.wait_exit(), 0);
  ASSERT_TRUE(app.wait_line("TRACE window-shown")) << app.out();
  EXPECT_GT(shoot_window(app, display_, dir_.path(), "page-window.png"), 50) << "the window looks blank";
  EXPECT_EQ(count_of(slurp(data_folder() / "activity.log"), "Oberfläche"), 0)
      << slurp(data_folder() / "activity.log");
}

}  // namespace
}  // namespace kestrin
