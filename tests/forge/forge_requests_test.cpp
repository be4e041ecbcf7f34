/*
 * Checks what the GitHub and GitLab requests put on the wire and how reply statuses turn into
 * errors. The fixture sends real requests through an HttpClient, with FakeNetwork leading them to
 * a FakeServer, so headers are compared as the server received them. The status table runs each
 * reply through engine_fetch once per forge, with that forge's status function deciding between
 * body and error. The remaining tests call the pure helpers directly: the message language, the
 * parsing of the rate limit's reset time and the encoding of paths.
 */
#include "forge/forge_requests.hpp"

#include <gtest/gtest.h>

#include "model/text.hpp"
#include "support/fake_server.hpp"
#include "support/printers.hpp"

namespace kestrin {

namespace {

using test::FakeNetwork;
using test::FakeReply;
using test::FakeServer;
using Headers = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

// The order of the members matters: net is built on server, so server has to be declared first.
// Destruction runs the other way round, which ends the client and then the network before the
// server goes.
class ForgeRequestTest : public ::testing::Test {
 protected:
  FakeServer server;
  FakeNetwork net{server};
  std::shared_ptr<HttpClient> client = HttpClient::create(engine_client_options()).value();

  // The request's headers as the server saw them, without the transport's own.
  Headers sent_headers(const HttpRequest& request) {
    // A test calls this several times. Without clearing, the first recorded request would still be
    // that of an earlier call.
    server.clear_requests();
    server.on("GET", "/probe", FakeReply::json("{}"));
    EXPECT_TRUE(client->fetch(request).ok());
    Headers out;
    const auto seen = server.requests();
    for (const auto& [name, value] : seen.at(0).headers)
      if (name != "Host" && name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" &&
          name != "LOCAL_PORT")
        out.emplace_back(name, value);
    // Sorting makes the order on the wire irrelevant, but the expected lists must then be in byte
    // order themselves, with PRIVATE-TOKEN between Accept and User-Agent.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Whole lists are compared, so an additional header fails the test just as a missing one does. A
// token adds exactly one header: a Bearer Authorization for GitHub, PRIVATE-TOKEN for GitLab.
TEST_F(ForgeRequestTest, HeadersAreExactlyTheForgesOwn) {
  EXPECT_EQ(sent_headers(github_request("https://api.github.com/probe", std::nullopt)),
            (Headers{{"Accept", "application/vnd.github+json"},
                     {"User-Agent", "Kestrin/2.1.0"},
                     {"X-GitHub-Api-Version", "2022-11-28"}}));
  EXPECT_EQ(sent_headers(github_request("https://api.github.com/probe", "ghp_abc")),
            (Headers{{"Accept", "application/vnd.github+json"},
                     {"Authorization", "Bearer ghp_abc"},
                     {"User-Agent", "Kestrin/2.1.0"},
                     {"X-GitHub-Api-Version", "2022-11-28"}}));
  EXPECT_EQ(sent_headers(gitlab_request("https://gitlab.com/probe", std::nullopt)),
            (Headers{{"Accept", "*/*"}, {"User-Agent", "Kestrin/2.1.0"}}));
  EXPECT_EQ(sent_headers(gitlab_request("https://gitlab.com/probe", "glpat-x")),
            (Headers{{"Accept", "*/*"}, {"PRIVATE-TOKEN", "glpat-x"}, {"User-Agent", "Kestrin/2.1.0"}}));
  // These requests are only built, not sent, so the URL can be any text.
  EXPECT_EQ(github_request("u", std::nullopt).time_limit, std::chrono::milliseconds(20s));
  EXPECT_EQ(gitlab_request("u", std::nullopt).time_limit, std::chrono::milliseconds(20s));
}

using Time = std::chrono::system_clock::time_point;
Time at(int64_t unix_seconds) { return Time(std::chrono::seconds(unix_seconds)); }

TEST_F(ForgeRequestTest, StatusTablesOfBothForges) {
  struct Case {
    int status;
    Headers headers;
    // In both columns an empty optional means that the status is accepted and the fetch succeeds.
    std::optional<EngineError> github;
    std::optional<EngineError> gitlab;
  };
  // These German texts are expected while ui_english() is false. The language is settled when the
  // error is made, so a test that changes the setting has to put it back.
  const auto gl401 = EngineError::message("Das GitLab-Token ist ungültig oder abgelaufen.");
  const auto gl403 =
      EngineError::message("Keine Berechtigung – dem GitLab-Token fehlt das Recht „read_api“.");
  // A 403 is a rate limit for GitHub only if the remaining count is exactly "0"; "00" and "1"
  // leave it a plain 403. A 429 is a rate limit with or without headers, and an unreadable reset
  // such as "12a" merely loses the time. GitLab ignores these headers throughout. A 304 passes for
  // GitHub but is an error for GitLab.
  const std::vector<Case> cases = {
      {200, {}, std::nullopt, std::nullopt},
      {204, {}, std::nullopt, std::nullopt},
      {203, {}, std::nullopt, std::nullopt},
      {304, {}, std::nullopt, EngineError::http_status(304)},
      {401, {}, EngineError::http_status(401), gl401},
      {403, {}, EngineError::http_status(403), gl403},
      {403, {{"x-ratelimit-remaining", "0"}}, EngineError::rate_limited(), gl403},
      {403,
       {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "86400"}},
       EngineError::rate_limited(at(86400)),
       gl403},
      {403, {{"x-ratelimit-remaining", "00"}}, EngineError::http_status(403), gl403},
      {403, {{"x-ratelimit-remaining", "1"}}, EngineError::http_status(403), gl403},
      {404, {}, EngineError::not_found(), EngineError::not_found()},
      {429, {}, EngineError::rate_limited(), EngineError::rate_limited()},
      {429, {{"x-ratelimit-reset", "+5"}}, EngineError::rate_limited(at(5)), EngineError::rate_limited()},
      {429, {{"x-ratelimit-reset", "-1"}}, EngineError::rate_limited(at(-1)), EngineError::rate_limited()},
      {429, {{"x-ratelimit-reset", "12a"}}, EngineError::rate_limited(), EngineError::rate_limited()},
      {500, {}, EngineError::http_status(500), EngineError::http_status(500)},
  };
  for (const auto& c : cases) {
    // The position in the table, found by pointer distance, gives each case its own path: the
    // first is /status/0. This needs c to be a reference into the vector, not a copy.
    std::string target = "/status/" + std::to_string(&c - cases.data());
    FakeReply reply = FakeReply::json("{\"message\":\"x\"}", c.status);
    reply.headers = c.headers;
    server.on("GET", target, reply);
    SCOPED_TRACE(target + " " + std::to_string(c.status));
    auto gh =
        engine_fetch(*client, github_request("https://api.github.com" + target, "t"), github_status_error);
    EXPECT_EQ(gh.ok() ? std::nullopt : std::optional(gh.error()), c.github);
    // GitLab's function takes the bare status, so the lambda drops the rest of the head. That is
    // why no header can change a result in its column.
    auto gl = engine_fetch(*client, gitlab_request("https://gitlab.com" + target, "t"),
                           [](const HttpResponseHead& h) { return gitlab_status_error(h.status); });
    EXPECT_EQ(gl.ok() ? std::nullopt : std::optional(gl.error()), c.gitlab);
    // The body is compared for the 200 alone, since replies such as 204 and 304 carry none.
    if (gh.ok() && c.status == 200) {
      EXPECT_EQ(gh->body, "{\"message\":\"x\"}");
    }
  }
}

TEST(GitlabStatus, MessagesAreFinishedInTheLanguageOfTheMoment) {
  const bool saved = ui_english();
  set_ui_english(true);
  // Both errors are made in English and read only after the switch to German. Their texts must
  // stay English, which shows that they are fixed when the error is made.
  auto e401 = gitlab_status_error(401);
  auto e403 = gitlab_status_error(403);
  set_ui_english(false);
  EXPECT_EQ(engine_error_text(*e401), "The GitLab token is invalid or has expired.");
  EXPECT_EQ(engine_error_text(*e403), "No permission – the GitLab token lacks the “read_api” scope.");
  // The checks above do not leave the function when they fail, so the setting is restored in
  // either case.
  set_ui_english(saved);
}

TEST(RateLimitReset, OnlyPlainDecimalCountsTheClockHolds) {
  // One sign is allowed before the digits and nothing else around them, neither blanks nor a
  // fraction. The value counts seconds from 1970, so "86400" is one day later and "-1" one second
  // earlier. The largest 64-bit number parses but must be refused before it is converted, as the
  // clock's finer ticks would overflow.
  const std::vector<std::pair<std::string, std::optional<Time>>> cases = {
      {"86400", at(86400)},
      {"+5", at(5)},
      {"-1", at(-1)},
      {"0", at(0)},
      {"1767225600", at(1767225600)},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"12a", std::nullopt},
      {"1.5", std::nullopt},
      {" 5", std::nullopt},
      {"5\t", std::nullopt},
      {"+-5", std::nullopt},
      {"12345678901234567890", std::nullopt},  // 20 digits: beyond 64 bits
      {"9223372036854775807", std::nullopt},   // fits 64 bits, not the clock
      {"\xC3\xA9", std::nullopt},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(ratelimit_reset_time(value), expected) << value;
  // Both forges accept statuses up to 299. For GitHub 300 is already an error, so the accepted 304
  // in the table above is an exception and not part of a wider range.
  EXPECT_EQ(gitlab_status_error(299), std::nullopt);
  EXPECT_EQ(github_status_error(HttpResponseHead{299, {}, ""}), std::nullopt);
  EXPECT_EQ(github_status_error(HttpResponseHead{300, {}, ""}), EngineError::http_status(300));
  // A blank before the 0 is not the exhausted limit.
  HttpResponseHead head{403, {{"x-ratelimit-remaining", " 0"}}, ""};
  EXPECT_EQ(github_status_error(head), EngineError::http_status(403));
}

TEST(PathEncoding, NamesCannotChangeTheRequest) {
  // The first form keeps slashes as separators, the second turns them into %2F so that "group/sub"
  // fits into one segment. Dots are encoded only where a segment consists of one or two of them:
  // in "x%2F..%2Fy" they are part of a longer segment and stay, as does "...". Other characters
  // are encoded byte by byte, so the two UTF-8 bytes of "ü" become %C3%BC.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      // input, per segment, as one segment
      {"octo", "octo", "octo"},
      {"group/sub", "group/sub", "group%2Fsub"},
      {"a?b#c%d", "a%3Fb%23c%25d", "a%3Fb%23c%25d"},
      {"my repo", "my%20repo", "my%20repo"},
      {"dots.and-dash_~", "dots.and-dash_~", "dots.and-dash_~"},
      {"ümlaut", "%C3%BCmlaut", "%C3%BCmlaut"},
      // Dot segments would be removed with the segment before them.
      {"x/../y", "x/%2E%2E/y", "x%2F..%2Fy"},
      {"./.", "%2E/%2E", ".%2F."},
      {"..", "%2E%2E", "%2E%2E"},
      {"...", "...", "..."},
  };
  for (const auto& [input, segments, whole] : cases) {
    EXPECT_EQ(path_segments(input), segments) << input;
    EXPECT_EQ(path_as_one_segment(input), whole) << input;
  }
}

}  // namespace
}  // namespace kestrin
