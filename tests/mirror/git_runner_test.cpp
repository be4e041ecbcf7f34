// run_git and the operations on it against a fake "git" first on PATH: what
// git is given, how much it may print, and how it is ended.
#include "mirror/git_runner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "mirror/git_commands.hpp"
#include "model/text.hpp"
#include "support/engine_fixture.hpp"
#include "support/fake_program.hpp"
#include "support/recording_sink.hpp"
#include "support/scoped_env.hpp"

namespace kestrin {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records each call's arguments (one per line) and environment, then acts by FAKE_MODE.
constexpr const char* kFakeGit = R"(n=$(ls "$FAKE_DIR" | grep -c '\.argv$')
call="$FAKE_DIR/call-$n"
printf '%s\n' "$@" > "$call.argv"
env > "$call.env"
[ -n "$LEAKED_FD" ] && [ -e /proc/$$/fd/$LEAKED_FD ] && echo leaked > "$call.fd"
case "$FAKE_MODE" in
  flood)
    head -c 65536 /dev/zero | tr '\0' o > "$FAKE_DIR/o"; head -c 65536 /dev/zero | tr '\0' e > "$FAKE_DIR/e"
    i=0; while [ $i -lt 128 ]; do cat "$FAKE_DIR/o"; cat "$FAKE_DIR/e" >&2; i=$((i+1)); done ;;
  hang)
    sh -c 'sleep 300' & echo $! > "$FAKE_DIR/grandchild"; wait ;;
  fail)
    echo "fatal: repository 'x' not found" >&2; exit 128 ;;
esac
exit 0
)";

// Fixture for tests that look at a scripted git instead of a real one. The script numbers its
// calls by counting the .argv files already in its folder: the first call finds none and becomes
// call-0, the next call-1. That numbering relies on git calls following one another, not
// overlapping.
class FakeGitTest : public test::EngineFixture {
 protected:
  // Walks call-0, call-1 and so on up to the first number without a file of this suffix. The
  // script writes .argv and .env on each call, so index n is the nth call. It writes .fd just when
  // a descriptor leaked, so that list is empty unless call-0 leaked one.
  std::vector<fs::path> calls(const std::string& suffix) const {
    std::vector<fs::path> out;
    for (int n = 0; fs::exists(git.folder() / ("call-" + std::to_string(n) + suffix)); ++n)
      out.push_back(git.folder() / ("call-" + std::to_string(n) + suffix));
    return out;
  }
  // The pid that hang mode stores with echo, cut at the newline echo adds. It is the process git
  // started, not git itself.
  std::string grandchild() const {
    const std::string text = test::read_file(git.folder() / "grandchild");
    return text.substr(0, text.find('\n'));
  }

  test::FakeProgram git{"git", kFakeGit};
  test::ScopedEnv env;
};

// Searches the arguments for the token and for its base64 form, since the header carries the
// encoded form and a search for the plain token would miss it there.
TEST_F(FakeGitTest, TheTokenReachesGitOnlyThroughItsEnvironment) {
  const GitEnv auth = git_auth_env("github.com", false, "SECRET-TOKEN");
  const std::string header = base64_encode("x-access-token:SECRET-TOKEN");
  const fs::path copy = dir / "copy.git";
  const std::string url = "https://github.com/octo/tool.git";
  (void)git_ls_remote(url, auth);
  (void)git_fetch_mirror(copy, url, auth, true);
  (void)git_push_mirror(copy, url, auth, true, {{"refs/heads/main", "abc"}});
  (void)git_push_refspecs(copy, url, auth, {"refs/heads/main:refs/heads/main"});

  const std::vector<fs::path> argv = calls(".argv");
  // The fake exits 0, so ls-remote goes on to its second question, the one for notes. That fixes
  // the indexes used below: 0 and 1 are ls-remote, 2 is the fetch, 3 the mirror push, 4 the
  // refspec push.
  ASSERT_EQ(argv.size(), 5u) << "ls-remote twice, fetch, two pushes";
  for (const fs::path& a : argv) {
    const std::string text = test::read_file(a);
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    EXPECT_EQ(text.find(header), std::string::npos) << text;
  }
  // Index 2 because the entries 0 and 1 are taken by credential.helper and core.askPass, which are
  // set with or without a token.
  for (const fs::path& e : calls(".env"))
    EXPECT_NE(test::read_file(e).find("GIT_CONFIG_VALUE_2=Authorization: Basic " + header),
              std::string::npos);

  // The whole text is compared because order matters to git: options first, then the URL, then the
  // refspecs. The leading plus lets a ref move even when the new state does not contain the old
  // one.
  EXPECT_EQ(test::read_file(argv[2]),
            "-C\n" + copy.string() +
                "\nfetch\n--quiet\n--no-write-fetch-head\n--no-auto-maintenance\n--prune\n" + url +
                "\n+refs/heads/*:refs/heads/*\n+refs/tags/*:refs/tags/*\n+refs/notes/*:refs/notes/*\n");
  // The expected id becomes a lease: git overwrites main only while the target still has it at
  // abc. The refspecs carry no plus, so a branch without a lease must move forward or is rejected.
  EXPECT_EQ(test::read_file(argv[3]),
            "-C\n" + copy.string() + "\npush\n--porcelain\n--prune\n" +
                "--force-with-lease=refs/heads/main:abc\n" + url +
                "\nrefs/heads/*:refs/heads/*\nrefs/tags/*:refs/tags/*\nrefs/notes/*:refs/notes/*\n");
}

TEST_F(FakeGitTest, GitInheritsNoDescriptorAndNoVariablePointingItElsewhere) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // without O_CLOEXEC
  // LEAKED_FD tells the script which number to look for among its own descriptors. The GIT_
  // variables would each point git at another repository or slip settings into it.
  env.set("LEAKED_FD", std::to_string(leaked))
      .set("GIT_DIR", (dir / "elsewhere").string())
      .set("GIT_WORK_TREE", dir.path().string())
      .set("GIT_CONFIG_PARAMETERS", "'core.sshcommand'='evil'")
      .set("GIT_CONFIG_COUNT", "1");
  (void)git_list_refs(dir.path());
  ::close(leaked);
  EXPECT_TRUE(calls(".fd").empty());
  // The call passes no environment of its own, so a GIT_CONFIG_COUNT seen here could only be the
  // inherited one. at(0) throws if git never ran, so the absence checks cannot pass on nothing.
  const std::string seen = test::read_file(calls(".env").at(0));
  // The newline in front anchors the name at the start of a line; a variable whose name merely
  // ends in GIT_DIR would not match.
  for (const char* name : {"GIT_DIR=", "GIT_WORK_TREE=", "GIT_CONFIG_PARAMETERS=", "GIT_CONFIG_COUNT="})
    EXPECT_EQ(seen.find(std::string("\n") + name), std::string::npos) << name;
  // Together these two make git give up a transfer that stays below 1 byte per second for 120
  // seconds.
  EXPECT_NE(seen.find("\nGIT_HTTP_LOW_SPEED_LIMIT=1\n"), std::string::npos);
  EXPECT_NE(seen.find("\nGIT_HTTP_LOW_SPEED_TIME=120\n"), std::string::npos);
  EXPECT_NE(seen.find("\nFAKE_DIR="), std::string::npos) << "the rest is inherited";
}

// Flood mode writes 128 blocks of 65536 bytes to each stream in turn, 8 MiB each and far more than
// a pipe holds. Reading one stream to its end before the other would leave git blocked on the full
// one.
TEST_F(FakeGitTest, BothOutputsAreCollectedWhole) {
  env.set("FAKE_MODE", "flood");
  set_git_time_limit_cap(60s);  // a deadlock fails the test instead of hanging it
  GitOutput out = run_git(std::nullopt, {"log"});
  // The cap outlasts the call and applies to later git calls too, so it is lifted before the
  // checks.
  set_git_time_limit_cap(std::nullopt);
  EXPECT_TRUE(out.success);
  EXPECT_EQ(out.end, GitEnd::finished);
  EXPECT_EQ(out.stdout_text, std::string(8u << 20, 'o'));
  EXPECT_EQ(out.stderr_text, std::string(8u << 20, 'e'));
}

TEST_F(FakeGitTest, TheTimeLimitEndsGitAndWhatItStarted) {
  env.set("FAKE_MODE", "hang");
  // Must leave the script enough time to write the grandchild file, which is read further down.
  set_git_time_limit_cap(300ms);
  GitOutput out = run_git(std::nullopt, {"fetch"});
  set_git_time_limit_cap(std::nullopt);
  EXPECT_FALSE(out.success);
  EXPECT_EQ(out.end, GitEnd::timed_out);
  EXPECT_EQ(out.stderr_text, "Git hat nicht rechtzeitig geendet und wurde beendet.");
  const std::string pid = grandchild();
  // Polled, because a killed process can remain visible for a moment after run_git returns.
  EXPECT_TRUE(test::wait_for([&] { return !test::process_running(pid); })) << pid;

  set_ui_english(true);
  set_git_time_limit_cap(100ms);
  // A timeout counts as failed, not as missing: nothing was learned about the repository. The
  // language is switched back after the call because the text is made during it.
  LsRemoteResult r = git_ls_remote("https://github.com/octo/tool.git", {});
  set_git_time_limit_cap(std::nullopt);
  set_ui_english(false);
  EXPECT_EQ(r.kind, LsRemoteResult::Kind::failed);
  EXPECT_EQ(r.text, "Git didn’t finish in time and was stopped.");
}

TEST_F(FakeGitTest, ACancelEndsGitAndWhatItStarted) {
  EngineState& s = start({});
  env.set("FAKE_MODE", "hang");
  // Waits for the grandchild file, so the cancel arrives while git and its child are both running
  // and not before the start.
  std::thread canceller([&] {
    test::wait_for([&] { return fs::exists(git.folder() / "grandchild"); });
    s.request_quit();
  });
  auto refused =
      git_fetch_mirror(dir / "copy.git", "https://github.com/octo/tool.git", {}, true, s.quit_token());
  canceller.join();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Abgebrochen.");
  const std::string pid = grandchild();
  EXPECT_TRUE(test::wait_for([&] { return !test::process_running(pid); })) << pid;

  // A token cancelled before the start ends git at once.
  const CancelToken token = s.quit_token();
  s.request_quit();
  // Hang mode is still on, so this call would not end by itself.
  GitOutput out = run_git(std::nullopt, {"fetch"}, {}, token);
  EXPECT_EQ(out.end, GitEnd::cancelled);
}

// Git given no refspec would choose for itself what to push, so an empty list has to end as a
// success before any process is started.
TEST_F(FakeGitTest, AnEmptyRefspecListStartsNoGit) {
  PushReport report = git_push_refspecs(dir.path(), "https://github.com/octo/tool.git", {}, {});
  EXPECT_TRUE(report.success);
  EXPECT_TRUE(report.rejected.empty());
  EXPECT_EQ(report.error, std::nullopt);
  EXPECT_TRUE(calls(".argv").empty());
}

TEST_F(FakeGitTest, FailuresBecomeTheirResults) {
  env.set("FAKE_MODE", "fail");
  // The fake exits with 128 and a "not found" line, which ls-remote turns into missing; fetch and
  // push below pass the line on as their error.
  EXPECT_EQ(git_ls_remote("https://github.com/o/n.git", {}).kind, LsRemoteResult::Kind::missing);
  EXPECT_EQ(calls(".argv").size(), 1u) << "no notes asked for after a failure";
  auto fetched = git_fetch_mirror(dir / "c.git", "https://github.com/o/n.git", {}, false);
  ASSERT_FALSE(fetched.ok());
  EXPECT_EQ(fetched.error(), "fatal: repository 'x' not found");
  PushReport pushed = git_push_mirror(dir / "c.git", "https://github.com/o/n.git", {}, false);
  EXPECT_FALSE(pushed.success);
  EXPECT_EQ(pushed.error, "fatal: repository 'x' not found");
}

// Uses no fixture, as FakeGitTest would put a git on PATH. A start that fails with ENOENT must
// reach each result as the system's own message.
TEST(GitNotInstalled, EveryOperationGivesTheSystemsText) {
  const std::string text = std::system_category().message(ENOENT);
  test::NoProgramsOnPath nothing;
  GitOutput out = run_git(std::nullopt, {"--version"});
  EXPECT_EQ(out.end, GitEnd::not_started);
  EXPECT_FALSE(out.success);
  EXPECT_EQ(out.stdout_text, "");
  EXPECT_EQ(out.stderr_text, text);
  LsRemoteResult r = git_ls_remote("https://github.com/o/n.git", {});
  EXPECT_EQ(r.kind, LsRemoteResult::Kind::failed);
  EXPECT_EQ(r.text, text);
  EXPECT_EQ(git_push_mirror("/nowhere", "https://github.com/o/n.git", {}, false).error, text);
  // This operation returns a plain map with no room for an error, so a git that did not start
  // looks like a repository without refs.
  EXPECT_TRUE(git_list_refs("/nowhere").empty());
}

}  // namespace
}  // namespace kestrin
