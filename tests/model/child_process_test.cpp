// The child-process helper with /bin/sh as the child: what it collects, what
// the child inherits, and how a limit or a stop ends the child and what it
// started.
#include "model/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "support/fake_program.hpp"
#include "support/recording_sink.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kestrin {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

ChildOptions shell(const std::string& script) {
  ChildOptions o;
  o.argv = {"sh", "-c", script};
  return o;
}

class ChildProcessTest : public test::SandboxTest {};

TEST_F(ChildProcessTest, CollectsBothOutputsAndTheExitCode) {
  ChildResult r = run_child_process(shell("printf 'out\\n'; printf 'err' >&2; exit 3"));
  EXPECT_EQ(r.end, ChildEnd::exited);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.succeeded());
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err");

  r = run_child_process(shell("kill -USR1 $$"));
  EXPECT_EQ(r.end, ChildEnd::signalled);
  EXPECT_EQ(r.signal, SIGUSR1);
}

TEST_F(ChildProcessTest, DrainsBothPipesTogetherAndCapsEachOnItsOwn) {
  // 8 MiB on each pipe in turns of 64 KiB: a reader that waited for one pipe
  // to close before reading the other would leave the child blocked for good.
  const std::string script =
      "head -c 65536 /dev/zero | tr '\\0' o > \"$D/o\"; head -c 65536 /dev/zero | tr '\\0' e > \"$D/e\"\n"
      "i=0; while [ $i -lt 128 ]; do cat \"$D/o\"; cat \"$D/e\" >&2; i=$((i+1)); done";
  test::ScopedEnv env;
  env.set("D", dir.path().string());
  ChildOptions o = shell(script);
  o.time_limit = 60s;  // a deadlock fails the test instead of hanging it
  ChildResult r = run_child_process(o);
  ASSERT_EQ(r.end, ChildEnd::exited);
  EXPECT_EQ(r.out, std::string(8u << 20, 'o'));
  EXPECT_EQ(r.err, std::string(8u << 20, 'e'));
  EXPECT_FALSE(r.out_truncated || r.err_truncated);

  o.stdout_cap = 1000;
  r = run_child_process(o);
  ASSERT_EQ(r.end, ChildEnd::exited);
  EXPECT_TRUE(r.succeeded());
  EXPECT_EQ(r.out, std::string(1000, 'o'));
  EXPECT_TRUE(r.out_truncated);
  EXPECT_EQ(r.err.size(), 8u << 20);
  EXPECT_FALSE(r.err_truncated);
}

TEST_F(ChildProcessTest, EnvironmentIsTheInheritedOneWithDropsAndAdditions) {
  test::ScopedEnv env;
  env.set("KEPT", "k").set("DROPPED", "d").set("REPLACED", "old");
  ChildOptions o = shell("echo \"$KEPT|${DROPPED-unset}|$REPLACED|$ADDED\"");
  o.env_drop = {"DROPPED", "REPLACED"};
  o.env = {{"REPLACED", "first"}, {"ADDED", "a"}, {"REPLACED", "new"}};
  EXPECT_EQ(run_child_process(o).out, "k|unset|new|a\n");
}

TEST_F(ChildProcessTest, StandardInputIsTheNullDeviceUnlessAFileOrATextIsGiven) {
  ChildOptions o = shell("cat");
  o.time_limit = 30s;  // a terminal or an inherited pipe would leave cat waiting
  EXPECT_EQ(run_child_process(o).out, "");
  o.stdin_file = dir.write("input", "given\n");
  EXPECT_EQ(run_child_process(o).out, "given\n");

  // Far more than a socket buffer holds, while the child's answer fills its
  // output pipe: feeding and draining must go on together.
  o.stdin_text = std::string(4u << 20, 'i');
  ChildResult r = run_child_process(o);
  ASSERT_EQ(r.end, ChildEnd::exited);
  EXPECT_EQ(r.out, *o.stdin_text) << "the text replaces the file";
  o.stdin_text = "";
  EXPECT_EQ(run_child_process(o).out, "") << "an empty text ends the input at once";

  // A child that ends without reading leaves the rest unsent, and nothing
  // here dies of the broken connection.
  o = shell("exit 4");
  o.stdin_text = std::string(4u << 20, 'i');
  r = run_child_process(o);
  EXPECT_EQ(r.end, ChildEnd::exited);
  EXPECT_EQ(r.exit_code, 4);
}

TEST_F(ChildProcessTest, InheritsNoDescriptorAndRunsInASessionOfItsOwn) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC, as careless code elsewhere might
  ASSERT_GE(leaked, 3);
  ChildResult r =
      run_child_process(shell("[ -e /proc/$$/fd/" + std::to_string(leaked) + " ] && echo leaked; " +
                              "set -- $(sed 's/.*) //' /proc/$$/stat); [ \"$4\" = $$ ] && echo own-session; "
                              "[ \"$3\" = $$ ] && echo own-group"));
  ::close(leaked);
  EXPECT_EQ(r.out, "own-session\nown-group\n");
}

TEST_F(ChildProcessTest, WaitsForWhatTheChildLeftHoldingThePipes) {
  ChildResult r = run_child_process(shell("(sleep 0.2; echo late) &"));
  EXPECT_TRUE(r.succeeded());
  EXPECT_EQ(r.out, "late\n");
}

TEST_F(ChildProcessTest, TimeLimitAndStopEndTheChildAndWhatItStarted) {
  const std::string script = "sleep 300 & echo $! > \"$D/pid\"; echo started; wait";
  test::ScopedEnv env;
  env.set("D", dir.path().string());
  for (bool by_stop : {false, true}) {
    fs::remove(dir / "pid");
    ChildOptions o = shell(script);
    if (by_stop) {
      o.stop_requested = [&] { return fs::exists(dir / "pid"); };
    } else {
      o.time_limit = 300ms;
    }
    ChildResult r = run_child_process(o);
    EXPECT_EQ(r.end, by_stop ? ChildEnd::stopped : ChildEnd::timed_out);
    EXPECT_FALSE(r.succeeded());
    EXPECT_EQ(r.out, "started\n") << "what came before the end is kept";
    const std::string grandchild = dir.read("pid").substr(0, dir.read("pid").find('\n'));
    EXPECT_TRUE(test::wait_for([&] { return !test::process_running(grandchild); })) << grandchild;
  }
}

TEST_F(ChildProcessTest, AChildThatIgnoresSigtermIsKilledAfterTheGrace) {
  ChildOptions o = shell("trap '' TERM; echo ready; while :; do :; done");
  o.time_limit = 200ms;
  o.kill_grace = 200ms;
  ChildResult r = run_child_process(o);
  EXPECT_EQ(r.end, ChildEnd::timed_out);
  EXPECT_EQ(r.out, "ready\n");
}

TEST_F(ChildProcessTest, AProgramNotOnPathGivesTheSystemsText) {
  ChildOptions o;
  o.argv = {"kestrin-no-such-program"};
  ChildResult r = run_child_process(o);
  EXPECT_EQ(r.end, ChildEnd::not_started);
  EXPECT_EQ(r.start_error, std::system_category().message(ENOENT));
  EXPECT_FALSE(r.succeeded());
  EXPECT_EQ(run_child_process(ChildOptions{}).end, ChildEnd::not_started);
}

}  // namespace
}  // namespace kestrin
