/*
 * Runs refresh_repo_meta against a fake server that answers as the GitHub API and as a self-hosted
 * GitLab. The fixture starts an engine with one record for each. A test sets the replies, calls
 * refresh and then compares the stored record, the requests that arrived and the pause for GitHub
 * requests. The record passed in is a copy while results land in the engine's config, so tests
 * read them back from there. Fetch times are compared with the fixture's clock, which tests
 * advance by hand.
 */
#include "engine/repo_meta_refresh.hpp"

#include <gtest/gtest.h>

#include "support/engine_fixture.hpp"
#include "support/fake_server.hpp"

namespace kestrin {
namespace {

using namespace std::chrono_literals;
using test::FakeReply;
using test::FakeRequest;

const std::string kHead(40, 'a');
const std::string kOldHead(40, 'b');
const std::string kFacts = "/repos/octo/tool";
const std::string kCommit = "/repos/octo/tool/commits/" + kHead;
const std::string kGitlabFacts = "/api/v4/projects/group%2Fsub%2Fapp";
const std::string kGitlabCommit = kGitlabFacts + "/repository/commits/" + kHead;

const std::string kGithubFactsBody =
    R"({"stargazers_count": 42, "description": "A tool", "private": true, "language": "C++",
        "archived": false, "owner": {"login": "octo"}})";
const std::string kGithubCommitBody =
    R"({"sha": "ignored", "commit": {"message": "  Fix the parser \n\nLonger text",
        "author": {"name": "Ada", "date": "2024-01-02T03:04:05Z"},
        "committer": {"name": "Bot", "date": "2024-01-03T00:00:00Z"}}})";

Timestamp utc(std::string_view text) { return parse_timestamp(text).value(); }

class RepoMetaRefreshTest : public test::EngineFixture {
 protected:
  RepoMetaRefreshTest() {
    AppConfig config;
    config.repos.push_back(test::make_repo("octo", "tool"));
    RepoEntry gitlab = test::make_repo("group/sub", "app");
    gitlab.id = "gitlab.example.org:group/sub/app#main";
    gitlab.host = "gitlab.example.org";
    config.repos.push_back(gitlab);
    start(std::move(config));
  }
  // The engine's pooled connections close before the server stops, which would wait for them.
  ~RepoMetaRefreshTest() override { state.reset(); }

  RepoEntry stored(const std::string& id) const { return state->find_repo(id).value(); }
  void change(const std::string& id, const std::function<void(RepoEntry&)>& f) {
    state->config.with([&](AppConfig& c) {
      for (RepoEntry& r : c.repos)
        if (r.id == id) f(r);
    });
  }
  // Refreshes from the stored record, as the check does with its copy.
  void refresh(const std::string& id, const std::string& head = kHead) {
    refresh_repo_meta(*state, id, stored(id), head, std::nullopt);
  }
  // Sorted, because the facts and the commit are asked for at the same time and may arrive in
  // either order. The host goes in front so that a request to the wrong service shows up.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const FakeRequest& r : server.requests()) out.push_back(r.host() + r.path());
    std::sort(out.begin(), out.end());
    return out;
  }

  const std::string github_id = "octo/tool#main";
  const std::string gitlab_id = "gitlab.example.org:group/sub/app#main";
  test::FakeServer server;
  test::FakeNetwork net{server};
};

TEST_F(RepoMetaRefreshTest, EtagRoundTripAndNotModified) {
  server.on("GET", kFacts, FakeReply::json(kGithubFactsBody).header("ETag", "W/\"v1\""));
  server.on("GET", kCommit, FakeReply::json(kGithubCommitBody));
  refresh(github_id);

  RepoEntry r = stored(github_id);
  RepoMeta want;
  want.stars = 42;
  want.description = "A tool";
  want.language = "C++";
  want.is_private = true;
  want.etag = "W/\"v1\"";
  want.fetched_at = clock.now();
  EXPECT_EQ(r.meta, want);
  // The sha is the head that was passed in, not the "ignored" of the reply. Of the message only
  // the first line is kept, trimmed. The name is the author's but the date is the committer's: 3
  // January, not 2 January.
  EXPECT_EQ(r.remote.commit, (CommitInfo{kHead, "Fix the parser", "Ada", utc("2024-01-03T00:00:00Z")}));
  auto first = server.requests();
  ASSERT_EQ(first.size(), 2u);
  for (const FakeRequest& q : first) {
    EXPECT_EQ(q.host(), "api.github.com");
    EXPECT_FALSE(q.has_header("If-None-Match"));
  }

  // Unchanged: the stored etag goes back, 304 moves only the fetch time, and
  // the known commit is not asked for again.
  server.clear_requests();
  // Only the exact stored tag gets a 304. Otherwise the reply is an empty object without the 42
  // stars, so a missing or altered tag fails the comparison below.
  server.on("GET", kFacts, [](const FakeRequest& q) {
    return q.header("If-None-Match") == "W/\"v1\"" ? FakeReply::text("", 304) : FakeReply::json("{}");
  });
  clock.advance(1h);
  refresh(github_id);
  EXPECT_EQ(paths(), std::vector<std::string>{"api.github.com" + kFacts});
  RepoEntry after = stored(github_id);
  want.fetched_at = clock.now();
  EXPECT_EQ(after.meta, want);
  EXPECT_EQ(after.remote.commit, r.remote.commit);
}

TEST_F(RepoMetaRefreshTest, ReplyWithoutUsableEtagStoresNoneAndNoneIsSent) {
  // A stored etag that would add header lines is never sent.
  change(github_id, [](RepoEntry& r) {
    // The CR LF inside the value would end the header early and make X-Evil a header of its own.
    r.meta.etag = "\"x\"\r\nX-Evil: 1";
    // With the head already known no commit request is made, so the single request counted below
    // is the one for the facts.
    r.remote.commit = CommitInfo{kHead, "known", {}, {}};
  });
  server.on("GET", kFacts, FakeReply::json(R"({"stargazers_count": null, "description": " \t "})"));
  refresh(github_id);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(server.requests()[0].has_header("If-None-Match"));
  EXPECT_FALSE(server.requests()[0].has_header("X-Evil"));
  // A null star count and a description of blanks both count as absent, and a reply without an
  // ETag clears the stored one: nothing but the fetch time differs from a default record.
  RepoMeta want;
  want.fetched_at = clock.now();
  EXPECT_EQ(stored(github_id).meta, want);

  server.clear_requests();
  refresh(github_id);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(server.requests()[0].has_header("If-None-Match"));
}

TEST_F(RepoMetaRefreshTest, GithubRefusalsPauseGithubButNotGitlab) {
  // The 1767229200 in the replies is this moment in Unix seconds.
  const Timestamp reset = utc("2026-01-01T01:00:00Z");
  struct Case {
    std::string name;
    FakeReply facts;
    FakeReply commit;
    bool paused;
    std::optional<Timestamp> until;  // none: the default pause from now
  };
  const auto limited = [](int status, std::optional<std::string> reset_header) {
    FakeReply r = FakeReply::json(R"({"message": "limit"})", status);
    r.header("x-ratelimit-remaining", "0");
    if (reset_header) r.header("x-ratelimit-reset", *reset_header);
    return r;
  };
  // A 403 or 429 on the facts, or a 429 on the commit alone, pauses GitHub. With a reset header
  // the pause ends at that time, otherwise 900 seconds from now. A 500 or a 404 is an ordinary
  // failure and sets no pause.
  const std::vector<Case> cases = {
      {"403 without rate-limit headers", FakeReply::json("{}", 403), FakeReply::json(kGithubCommitBody), true,
       std::nullopt},
      {"429 with a reset time", limited(429, "1767229200"), FakeReply::json(kGithubCommitBody), true, reset},
      {"403 with none remaining and a reset", limited(403, "1767229200"), FakeReply::json(kGithubCommitBody),
       true, reset},
      {"429 without a reset time", limited(429, std::nullopt), FakeReply::json(kGithubCommitBody), true,
       std::nullopt},
      {"only the commit request is limited", FakeReply::json(kGithubFactsBody), limited(429, "1767229200"),
       true, reset},
      {"other failures do not pause", FakeReply::json("{}", 500), FakeReply::json("{}", 404), false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine with the same records, since the pause belongs to the engine and would
    // otherwise reach into the next case.
    start(state->config.copy());
    // An earlier case may have stored this head, and a known commit is not asked for, so the
    // commit reply of this case would never be seen.
    change(github_id, [](RepoEntry& r) { r.remote.commit.reset(); });
    const RepoEntry before = stored(github_id);
    server.on("GET", kFacts, c.facts);
    server.on("GET", kCommit, c.commit);
    refresh(github_id);
    if (c.paused)
      EXPECT_EQ(state->api_pause(), c.until ? *c.until : clock.now() + 900s);
    else
      EXPECT_EQ(state->api_pause(), std::nullopt);
    if (c.facts.status != 200) EXPECT_EQ(stored(github_id).meta, before.meta);
    if (c.commit.status != 200) EXPECT_EQ(stored(github_id).remote.commit, before.remote.commit);
    if (!c.paused) continue;

    // While paused no GitHub request is made at all; GitLab goes on.
    server.clear_requests();
    server.on("GET", kGitlabFacts, FakeReply::json(R"({"star_count": 3})"));
    server.on("GET", kGitlabCommit, FakeReply::json(R"({"title": "Subject"})"));
    change(gitlab_id, [](RepoEntry& r) { r.remote.commit.reset(); });
    clock.advance(1s);
    const RepoEntry paused = stored(github_id);
    // The record does not hold this head, so without the pause a commit request would be due. The
    // whole record is compared afterwards, which also rules out a placeholder for it.
    refresh(github_id, kOldHead);
    refresh(gitlab_id);
    EXPECT_EQ(paths(), (std::vector<std::string>{"gitlab.example.org" + kGitlabFacts,
                                                 "gitlab.example.org" + kGitlabCommit}));
    EXPECT_EQ(stored(gitlab_id).meta.stars, 3u);
    EXPECT_EQ(stored(github_id), paused);
    server.clear_requests();
  }
}

TEST_F(RepoMetaRefreshTest, FailedCommitRequestLeavesAPlaceholderOnlyForAnOlderCommit) {
  const CommitInfo old{kOldHead, "Old subject", "Ada", utc("2024-01-02T03:04:05Z")};
  // The new head with an empty message and neither author nor date. It replaces an old commit that
  // no longer describes the head; where no commit was stored, none appears.
  const CommitInfo placeholder{kHead, "", std::nullopt, std::nullopt};
  struct Case {
    std::string name;
    std::string id;
    std::optional<CommitInfo> stored, want;
  };
  const std::vector<Case> cases = {
      {"GitHub, older commit", github_id, old, placeholder},
      {"GitHub, no commit", github_id, std::nullopt, std::nullopt},
      {"GitLab, older commit", gitlab_id, old, placeholder},
      {"GitLab, no commit", gitlab_id, std::nullopt, std::nullopt},
  };
  server.on("GET", kFacts, FakeReply::json(kGithubFactsBody));
  server.on("GET", kGitlabFacts, FakeReply::json("{}"));
  server.on("GET", kCommit, FakeReply::json(R"({"message": "Not Found"})", 404));
  server.on("GET", kGitlabCommit, FakeReply::json(R"({"commit": "broken"})", 500));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    change(c.id, [&](RepoEntry& r) { r.remote.commit = c.stored; });
    refresh(c.id);
    EXPECT_EQ(stored(c.id).remote.commit, c.want);
    EXPECT_EQ(state->api_pause(), std::nullopt);
  }
}

TEST_F(RepoMetaRefreshTest, GitlabFactsAvatarAndVisibility) {
  struct Case {
    std::string keys;  // besides the common ones
    bool is_private;
    std::optional<std::string> avatar;
  };
  const std::vector<Case> cases = {
      {R"("visibility": "public", "avatar_url": "https://gl/p.png")", false, "https://gl/p.png"},
      {R"("visibility": "internal", "avatar_url": "http://gl/p.png")", true, std::nullopt},
      {R"("visibility": "private", "namespace": {"avatar_url": "https://gl/n.png"})", true,
       "https://gl/n.png"},
      {R"("avatar_url": null, "namespace": {"avatar_url": "https://"})", false, "https://"},
      {R"("namespace": {"avatar_url": "https:/"})", false, std::nullopt},
  };
  server.on("GET", kGitlabCommit, FakeReply::json(R"({"title": "  Keep the title  ", "author_name": "Lin",
                                "committed_date": "2024-01-02T04:04:05.000+01:00"})"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    change(gitlab_id, [](RepoEntry& r) {
      // The GitLab replies here supply neither value, so leftovers must be cleared and not kept;
      // want leaves both at their defaults.
      r.meta.language = "stale";
      r.meta.etag = "stale";
    });
    server.on(
        "GET", kGitlabFacts,
        FakeReply::json(R"({"star_count": 9, "description": "Docs", "archived": true, )" + c.keys + "}"));
    clock.advance(1s);
    refresh(gitlab_id);
    RepoMeta want;
    want.stars = 9;
    want.description = "Docs";
    want.archived = true;
    want.is_private = c.is_private;
    want.avatar_url = c.avatar;
    want.fetched_at = clock.now();
    EXPECT_EQ(stored(gitlab_id).meta, want);
  }
  // The title is kept with its blanks, unlike the trimmed GitHub message. 04:04:05 at +01:00 is
  // 03:04:05 in UTC.
  EXPECT_EQ(stored(gitlab_id).remote.commit,
            (CommitInfo{kHead, "  Keep the title  ", "Lin", utc("2024-01-02T03:04:05Z")}));
}

TEST_F(RepoMetaRefreshTest, SelfHostedFailuresChangeNothing) {
  change(gitlab_id, [](RepoEntry& r) {
    r.meta.stars = 5;
    r.meta.fetched_at = utc("2025-01-01T00:00:00Z");
  });
  const RepoEntry before = stored(gitlab_id);
  // Two refusals, a body that is not JSON, and a star count of the wrong type. The string "9"
  // spoils the whole reply, whereas the null count in the GitHub test is merely absent.
  for (const FakeReply& facts : {FakeReply::json("{}", 403), FakeReply::json("{}", 429),
                                 FakeReply::json("not json"), FakeReply::json(R"({"star_count": "9"})")}) {
    server.on("GET", kGitlabFacts, facts);
    server.on("GET", kGitlabCommit, FakeReply::json("{}", 403));
    // If the record has a commit, its own sha is passed, so no placeholder for an older commit can
    // arise. Otherwise the commit request gets a 403, which leaves the commit empty.
    refresh(gitlab_id, before.remote.commit ? before.remote.commit->sha : kHead);
    EXPECT_EQ(stored(gitlab_id), before);
    EXPECT_EQ(state->api_pause(), std::nullopt);
  }
}

TEST_F(RepoMetaRefreshTest, FactsAndCommitAreAskedAtTheSameTime) {
  // Each reply waits until both requests are open; asked one after the other, neither would be answered.
  const auto both_open = [this](FakeReply reply) {
    return [this, reply](const FakeRequest&) {
      // After five seconds alone a request gets a 500, so a serial refresh fails the checks below
      // instead of hanging. The reply is captured by value because the handler outlives the call
      // that made it.
      return server.wait_for_in_flight(2, 5s) ? reply : FakeReply::json("{}", 500);
    };
  };
  server.on("GET", kFacts, both_open(FakeReply::json(kGithubFactsBody)));
  server.on("GET", kCommit, both_open(FakeReply::json(kGithubCommitBody)));
  refresh(github_id);
  EXPECT_EQ(stored(github_id).meta.stars, 42u);
  EXPECT_EQ(stored(github_id).remote.commit->message, "Fix the parser");
}

TEST_F(RepoMetaRefreshTest, RemovedRecordIsLeftAlone) {
  // The record disappears while its facts are being fetched, after the copy was taken. The result
  // must then be dropped and not bring the record back.
  server.on("GET", kFacts, [this](const FakeRequest&) {
    state->config.with(
        [&](AppConfig& c) { std::erase_if(c.repos, [&](auto& r) { return r.id == github_id; }); });
    return FakeReply::json(kGithubFactsBody);
  });
  server.on("GET", kCommit, FakeReply::json(kGithubCommitBody));
  const RepoEntry copy = stored(github_id);
  refresh_repo_meta(*state, github_id, copy, kHead, std::nullopt);
  EXPECT_FALSE(state->find_repo(github_id));
  EXPECT_EQ(state->config.copy().repos.size(), 1u);
}

}  // namespace
}  // namespace kestrin
