// What the git operations make of git's output, and the environment they hand
// it: tables of outputs as git prints them.
#include <gtest/gtest.h>

#include "forge/http_client.hpp"
#include "mirror/git_commands.hpp"
#include "model/text.hpp"

namespace kestrin {
namespace {

// The rows fix the steps of git_error_text: trim each line, drop blanks and lines starting with
// lower-case "hint:", join the last three with a dot, cut before an echoed header and limit the
// length. Whatever ends up empty becomes the general German text.
TEST(GitErrorText, Table) {
  // A plain cut at 400 bytes would keep half of the last character, so the whole character goes
  // and 399 bytes remain.
  const std::string long_line =
      std::string(399, 'a') + "ä";  // 401 bytes, the last character in bytes 400 and 401
  struct Case {
    const char* name;
    std::string stderr_text;
    std::string expected;
  } cases[] = {
      {"only hints and blanks", "hint: one\n\n   \nhint: two\n", "Git meldet einen Fehler"},
      {"nothing at all", "", "Git meldet einen Fehler"},
      {"the last three of five lines", "one\ntwo\nthree\nfour\nfive\n", "three · four · five"},
      {"hints dropped, other letter cases kept", "fatal: a\nhint: b\nHint: c\n", "fatal: a · Hint: c"},
      {"line ends and blanks trimmed", "  remote: x   \r\nerror: y\r\n", "remote: x · error: y"},
      {"cut before an echoed header", "fatal: sent Authorization: Basic eC1hY2Nlc3M=\n", "fatal: sent "},
      {"nothing left before the header", "Authorization: Basic eC1hY2Nlc3M=\n", "Git meldet einen Fehler"},
      {"cut on a character boundary", long_line, std::string(399, 'a')},
      {"exactly 400 bytes stay", std::string(400, 'b'), std::string(400, 'b')},
  };
  for (const auto& c : cases) EXPECT_EQ(git_error_text(c.stderr_text), c.expected) << c.name;
}

// Lines flagged with an exclamation mark count as rejected; the other flags and the To and Done
// lines are passed over. The fields are split at tabs, and the name is what follows the first
// colon up to a second one: ":refs/heads/gone" gives refs/heads/gone. A name without a colon is
// taken whole, and an absent third field gives an empty reason.
TEST(GitPushPorcelain, RejectedLinesOnly) {
  GitOutput out;
  out.stdout_text =
      "To https://github.com/octo/tool.git\n"
      "!\trefs/heads/a:refs/heads/a\t[rejected] (fetch first)\n"
      "=\trefs/heads/b:refs/heads/b\t[up to date]\n"
      "*\trefs/heads/c:refs/heads/c\t[new branch]\n"
      "!\t:refs/heads/gone\t[remote rejected] (deletion prohibited)\r\n"
      "!\trefs/heads/whole\n"
      "!\trefs/tags/v1:refs/tags/v1:extra\t[rejected] (already exists)\n"
      "Done\n";
  out.stderr_text =
      "hint: pull first\nerror: failed to push some refs to 'https://github.com/octo/tool.git'\n";
  out.success = false;
  PushReport report = parse_push_porcelain(out);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"refs/heads/a", "[rejected] (fetch first)"},
      {"refs/heads/gone", "[remote rejected] (deletion prohibited)"},
      {"refs/heads/whole", ""},
      {"refs/tags/v1", "[rejected] (already exists)"},
  };
  EXPECT_EQ(report.rejected, expected);
  EXPECT_FALSE(report.success);
  EXPECT_EQ(report.error, "error: failed to push some refs to 'https://github.com/octo/tool.git'");

  // The same output with a successful exit: the error follows the success flag, not the presence
  // of text on stderr.
  out.success = true;
  report = parse_push_porcelain(out);
  EXPECT_TRUE(report.success);
  EXPECT_EQ(report.error, std::nullopt);
}

// Both parsers split at the first tab and return name before id, but read opposite orders:
// parse_ref_line takes id then name, parse_rescued_ref_line name then id. Later tabs belong to the
// rest, and a line without a tab gives nothing.
TEST(GitRefLines, Table) {
  using Pair = std::optional<std::pair<std::string, std::string>>;
  EXPECT_EQ(parse_ref_line("1111\trefs/heads/main"), (Pair{{"refs/heads/main", "1111"}}));
  EXPECT_EQ(parse_ref_line("1111\trefs/heads/with\ttab"), (Pair{{"refs/heads/with\ttab", "1111"}}));
  EXPECT_EQ(parse_ref_line("1111 refs/heads/main"), std::nullopt);
  EXPECT_EQ(parse_ref_line(" 1111\trefs/x "), (Pair{{"refs/x ", " 1111"}})) << "nothing is trimmed";
  // The rescue prefix is stripped, so the name starts with the place the state came from; a name
  // outside that prefix stays whole.
  EXPECT_EQ(parse_rescued_ref_line("refs/kestrin-gerettet/sicherung-github-x/refs/heads/main\t2222"),
            (Pair{{"sicherung-github-x/refs/heads/main", "2222"}}));
  EXPECT_EQ(parse_rescued_ref_line("refs/other\t2222"), (Pair{{"refs/other", "2222"}}));
  EXPECT_EQ(parse_rescued_ref_line("refs/kestrin-gerettet/x"), std::nullopt);
}

TEST(GitAuthEnv, TokenOnlyInAHeaderScopedToTheHost) {
  // The order counts, since the lists are compared element by element. Prompts and stored
  // credentials are switched off so that git fails instead of waiting for input, and LC_ALL=C
  // keeps its messages untranslated.
  const GitEnv base = {{"GIT_TERMINAL_PROMPT", "0"}, {"GCM_INTERACTIVE", "never"},
                       {"GIT_ASKPASS", ""},          {"LC_ALL", "C"},
                       {"GIT_CONFIG_COUNT", "2"},    {"GIT_CONFIG_KEY_0", "credential.helper"},
                       {"GIT_CONFIG_VALUE_0", ""},   {"GIT_CONFIG_KEY_1", "core.askPass"},
                       {"GIT_CONFIG_VALUE_1", ""}};
  EXPECT_EQ(git_auth_env("github.com", false, std::nullopt), base);
  EXPECT_EQ(git_auth_env("github.com", false, std::string()), base) << "an empty token adds no header";

  GitEnv github = base;
  // Element 4 is GIT_CONFIG_COUNT. Git reads just the keys numbered below the count, so with 2 the
  // header at index 2 would be ignored.
  github[4].second = "3";
  github.emplace_back("GIT_CONFIG_KEY_2", "http.https://github.com/.extraHeader");
  github.emplace_back("GIT_CONFIG_VALUE_2", "Authorization: Basic " + base64_encode("x-access-token:T1"));
  EXPECT_EQ(git_auth_env("github.com", false, "T1"), github);

  // The seams are shared by the whole process. They are put back before the first ASSERT, which
  // would leave the test early and carry the route into later tests.
  const NetworkSeams saved = network_seams();
  NetworkSeams seams;
  seams.loopback_routes["gitlab.com"] = 40999;
  set_network_seams(seams);
  const GitEnv gitlab = git_auth_env("gitlab.com", true, "T2");
  set_network_seams(saved);
  // Nine base entries and two for the header; the check guards the indexes 9 and 10 below.
  ASSERT_EQ(gitlab.size(), 11u);
  // The routed port is part of the scope because git matches the header's URL against the one it
  // contacts, port included.
  EXPECT_EQ(gitlab[9], (std::pair<std::string, std::string>{"GIT_CONFIG_KEY_2",
                                                            "http.https://gitlab.com:40999/.extraHeader"}));
  EXPECT_EQ(gitlab[10].second, "Authorization: Basic " + base64_encode("oauth2:T2"));
}

// The first argument decides: commands that move or repack much data get six hours, the rest and
// an empty list ten minutes.
TEST(GitTimeLimit, TransfersMayTakeLonger) {
  using std::chrono::hours;
  using std::chrono::minutes;
  struct Case {
    std::vector<std::string> args;
    std::chrono::milliseconds limit;
  } cases[] = {
      {{"fetch", "--quiet"}, hours(6)},
      {{"push"}, hours(6)},
      {{"clone"}, hours(6)},
      {{"gc"}, hours(6)},
      {{"bundle", "create"}, hours(6)},
      {{"lfs", "fetch"}, hours(6)},
      {{"ls-remote"}, minutes(10)},
      {{"for-each-ref"}, minutes(10)},
      {{"init", "--bare"}, minutes(10)},
      {{}, minutes(10)},
  };
  for (const auto& c : cases) EXPECT_EQ(git_time_limit(c.args), c.limit) << (c.args.empty() ? "" : c.args[0]);
  // A cap below the command's own limit takes its place, here 50 ms instead of six hours, until it
  // is lifted again.
  set_git_time_limit_cap(std::chrono::milliseconds(50));
  EXPECT_EQ(git_time_limit({"fetch"}), std::chrono::milliseconds(50));
  set_git_time_limit_cap(std::nullopt);
  EXPECT_EQ(git_time_limit({"fetch"}), hours(6));
}

}  // namespace
}  // namespace kestrin
