/*
 * Feeds literal JSON to the readers of GitLab and GitHub replies and checks both halves of the
 * path: the text becomes a typed reply or an error, and the reply is then mapped to RepoMeta or
 * CommitInfo. Most tests are tables run through one loop, with the JSON as the trace so that a
 * failure names its case. Each loop asserts that the reader succeeded before it dereferences the
 * result, or that it failed before it looks at the error. No network or shared state is involved,
 * so the tests can run in any order.
 */
#include "forge/forge_replies.hpp"

#include <gtest/gtest.h>

namespace kestrin {
namespace {

// The text must be a valid timestamp, as the result is unwrapped without a check.
Timestamp utc(std::string_view text) { return parse_timestamp(text).value(); }

TEST(GitlabProjectReply, EmptyObjectGivesTheDefaults) {
  auto p = read_gitlab_project("{}");
  ASSERT_TRUE(p.ok()) << p.error();
  // The comparison with a default Project covers every compared field, but would still pass if a
  // default itself changed. The lines after it pin the defaults one by one.
  EXPECT_EQ(*p, Project{});
  EXPECT_EQ(p->path, "");
  EXPECT_EQ(p->star_count, 0u);
  EXPECT_FALSE(p->archived);
  // Presence is tested here, not content: a description that held an empty string would fail this
  // line.
  EXPECT_FALSE(p->forked_from_project || p->namespace_ || p->description || p->visibility ||
               p->last_activity_at || p->avatar_url);
}

TEST(GitlabProjectReply, ReadsItsKeysAndSkipsTheRest) {
  // Unknown keys such as "permissions" have to be skipped together with their nested values. The
  // offset is applied to the date and the milliseconds survive: 12:30:00.123 at +02:00 is
  // 10:30:00.123 UTC.
  auto p = read_gitlab_project(R"({
    "id": 7, "name": "App", "path": "app", "path_with_namespace": "group/sub/app",
    "description": "Tools", "star_count": 12, "visibility": "internal", "archived": true,
    "forked_from_project": {"id": 3, "nested": [1, {"x": null}]},
    "last_activity_at": "2024-03-01T12:30:00.123+02:00",
    "avatar_url": null, "namespace": {"id": 1, "avatar_url": "https://gl/a.png", "kind": "group"},
    "permissions": {"project_access": null}})");
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->path, "app");
  EXPECT_EQ(p->path_with_namespace, "group/sub/app");
  EXPECT_EQ(p->description, "Tools");
  EXPECT_EQ(p->star_count, 12u);
  EXPECT_EQ(p->visibility, "internal");
  EXPECT_TRUE(p->archived);
  EXPECT_TRUE(p->forked_from_project);
  EXPECT_EQ(p->last_activity_at, utc("2024-03-01T10:30:00.123Z"));
  // The project's avatar is null while its namespace has one. The reader keeps the two apart;
  // falling back from one to the other is left to repo_meta_from_project.
  EXPECT_EQ(p->avatar_url, std::nullopt);
  EXPECT_EQ(p->namespace_, Namespace{"https://gl/a.png"});
}

TEST(GitlabProjectReply, NullsAndNamespaces) {
  struct Case {
    std::string json;
    std::optional<Namespace> ns;
    bool fork;
  };
  // Null and an absent key both give an empty optional, while {} gives a Namespace that is present
  // but has no avatar. For the fork any value other than null counts, even 0 or an empty array,
  // because its content is not interpreted.
  const std::vector<Case> cases = {
      {R"({"namespace": null, "forked_from_project": null})", std::nullopt, false},
      {R"({"namespace": {}})", Namespace{}, false},
      {R"({"namespace": {"avatar_url": null}, "forked_from_project": 0})", Namespace{}, true},
      {R"({"forked_from_project": []})", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto p = read_gitlab_project(c.json);
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(p->namespace_, c.ns);
    EXPECT_EQ(p->forked_from_project.has_value(), c.fork);
  }
}

TEST(GitlabProjectReply, FailsTheWholeReply) {
  struct Case {
    // The error is a part of the expected message, not the whole of it. An empty one means that
    // the reply must fail but its wording is left open.
    std::string json, error;
  };
  // One bad field is enough to lose the whole project; there is no partial result. A key that is
  // absent takes its default, but null is refused for path and archived. A date without an offset
  // fails, a repeated key fails instead of the last one winning, and an array is not accepted as a
  // positional form of the struct.
  const std::vector<Case> cases = {
      {R"({"path": null})", "invalid type: null, expected a string"},
      {R"({"star_count": -1})", "invalid value: integer `-1`, expected u64"},
      {R"({"star_count": "3"})", "invalid type: string \"3\", expected u64"},
      {R"({"archived": null})", "invalid type: null, expected a boolean"},
      {R"({"last_activity_at": "2024-03-01T10:30:00"})", ""},
      {R"({"path": "a", "path": "b"})", "duplicate field `path`"},
      {R"({"namespace": ["https://x"]})", "invalid type: sequence, expected struct Namespace"},
      {R"(["app", "group/app"])", "invalid type: sequence, expected struct Project"},
      {R"("app")", "invalid type: string \"app\", expected struct Project"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto p = read_gitlab_project(c.json);
    ASSERT_FALSE(p.ok());
    if (!c.error.empty()) {
      EXPECT_NE(p.error().find(c.error), std::string::npos) << p.error();
    }
  }
  // The first project is fine, yet the bad star_count of the second fails the whole page. A lone
  // object is not taken for a page of one.
  auto page = read_gitlab_project_page(R"([{"path": "a"}, {"star_count": true}])");
  ASSERT_FALSE(page.ok());
  EXPECT_FALSE(read_gitlab_project_page(R"({"path": "a"})").ok());
}

TEST(GitlabProjectReply, MetadataMapping) {
  struct Case {
    std::string json;
    RepoMeta meta;
  };
  // Fields not set here, such as etag and language, keep their defaults, so the comparison also
  // shows that the GitLab mapping leaves them alone.
  auto meta = [](std::optional<std::string> description, uint64_t stars, bool archived, bool is_private,
                 std::optional<std::string> avatar) {
    RepoMeta m;
    m.description = std::move(description);
    m.stars = stars;
    m.archived = archived;
    m.is_private = is_private;
    m.avatar_url = std::move(avatar);
    return m;
  };
  const std::vector<Case> cases = {
      {"{}", meta(std::nullopt, 0, false, false, std::nullopt)},
      {R"({"description": " Tools \n", "star_count": 4, "archived": true, "visibility": "public"})",
       meta(" Tools \n", 4, true, false, std::nullopt)},
      {R"({"description": " \t\u00a0\n", "visibility": "private"})",
       meta(std::nullopt, 0, false, true, std::nullopt)},
      {R"({"visibility": "Public"})", meta(std::nullopt, 0, false, true, std::nullopt)},
      {R"({"visibility": "internal"})", meta(std::nullopt, 0, false, true, std::nullopt)},
      {R"({"avatar_url": "https://p.png", "namespace": {"avatar_url": "https://n.png"}})",
       meta(std::nullopt, 0, false, false, "https://p.png")},
      {R"({"namespace": {"avatar_url": "https://n.png"}})",
       meta(std::nullopt, 0, false, false, "https://n.png")},
      {R"({"avatar_url": null, "namespace": {"avatar_url": "https://n.png"}})",
       meta(std::nullopt, 0, false, false, "https://n.png")},
      {R"({"namespace": {"avatar_url": "http://n.png"}})", meta(std::nullopt, 0, false, false, std::nullopt)},
      // A refused project avatar does not fall back to the namespace's.
      {R"({"avatar_url": "/uploads/p.png", "namespace": {"avatar_url": "https://n.png"}})",
       meta(std::nullopt, 0, false, false, std::nullopt)},
      {R"({"avatar_url": "HTTPS://p.png"})", meta(std::nullopt, 0, false, false, std::nullopt)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto p = read_gitlab_project(c.json);
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(repo_meta_from_project(*p), c.meta);
  }
}

TEST(GithubCommitReply, CommitInfoMapping) {
  struct Case {
    std::string commit;  // the value of "commit"
    std::string message;
    std::optional<std::string> author;
    std::optional<Timestamp> date;
  };
  // The two dates differ by nearly a day, so each case shows which person the date was taken from.
  const Timestamp authored = utc("2024-01-02T03:04:05Z");
  const Timestamp committed = utc("2024-01-03T00:00:00Z");
  // The committer's date wins over the author's, which serves when the committer is null or has no
  // date. The first case has both and expects the committer's. The name comes from the author
  // alone: without it the result has none, even if a date is there. The message is cut at the
  // first line break and then trimmed, so "\n second" gives an empty message and not "second".
  const std::vector<Case> cases = {
      {R"({"message": "Fix the parser\n\nLonger text\nhere",
           "author": {"name": "Ada", "date": "2024-01-02T04:04:05+01:00"},
           "committer": {"name": "Bot", "date": "2024-01-03T00:00:00Z"}})",
       "Fix the parser", "Ada", committed},
      {R"({"message": "  Windows line \r\nrest", "author": {"name": "Ada", "date": "2024-01-02T03:04:05Z"},
           "committer": {"name": "Bot"}})",
       "Windows line", "Ada", authored},
      {R"({"message": "one line", "author": {"date": "2024-01-02T03:04:05Z"}, "committer": null})",
       "one line", std::nullopt, authored},
      {R"({"message": "", "author": null})", "", std::nullopt, std::nullopt},
      {R"({"message": "\n second", "committer": {"date": "2024-01-03T00:00:00Z"}})", "", std::nullopt,
       committed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.commit);
    // The commit value is set into a full reply with a key before and after it, which shows that
    // the reader picks it out and passes over its neighbours.
    auto inner = read_github_commit(R"({"sha": "ignored", "commit": )" + c.commit + R"(, "files": []})");
    ASSERT_TRUE(inner.ok()) << inner.error();
    // The sha is the caller's argument; the one in the reply is a different text and must not show
    // up in the result.
    const CommitInfo info = commit_info_from_api("abc123", *inner);
    EXPECT_EQ(info.sha, "abc123");
    EXPECT_EQ(info.message, c.message);
    EXPECT_EQ(info.author, c.author);
    EXPECT_EQ(info.date, c.date);
  }
}

TEST(GithubCommitReply, FailsTheWholeReply) {
  struct Case {
    std::string json, error;
  };
  // Unlike a GitLab project, this reply has required keys: commit, and message inside it. The
  // author may be null, as the second case fails for its missing message alone, but a person with
  // an unreadable date fails everything.
  const std::vector<Case> cases = {
      {R"({"sha": "x"})", "missing field `commit`"},
      {R"({"commit": {"author": null}})", "missing field `message`"},
      {R"({"commit": {"message": null}})", "invalid type: null, expected a string"},
      {R"({"commit": {"message": "m", "message": "n"}})", "duplicate field `message`"},
      {R"({"commit": {"message": "m", "author": {"date": "yesterday"}}})", ""},
      {R"({"commit": {"message": "m", "author": "Ada"}})", "expected struct ApiPerson"},
      {R"({"commit": ["m"]})", "invalid type: sequence, expected struct ApiCommitInner"},
      {"[]", "expected struct ApiCommit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto inner = read_github_commit(c.json);
    ASSERT_FALSE(inner.ok());
    if (!c.error.empty()) {
      EXPECT_NE(inner.error().find(c.error), std::string::npos) << inner.error();
    }
  }
}

TEST(GithubRepoReply, MetadataMappingAndRefusedReplies) {
  // A null star count is accepted here and leaves the default, whereas a null "private" is refused
  // in the loop at the end of this test.
  auto r = read_github_repo(R"({"stargazers_count": null, "description": "  ", "private": true,
                                "language": null, "archived": true, "owner": {"login": "octo"}})");
  ASSERT_TRUE(r.ok()) << r.error();
  RepoMeta want;
  want.is_private = true;
  want.archived = true;
  // The etag is handed in by the caller and kept with its quotation marks.
  want.etag = "\"e\"";
  EXPECT_EQ(repo_meta_from_github(*r, "\"e\""), want);

  r = read_github_repo(R"({"stargazers_count": 3, "description": "Tool", "language": "Go"})");
  ASSERT_TRUE(r.ok()) << r.error();
  // Starts from the defaults again; otherwise the private and archived flags and the etag of the
  // first reply would still be expected.
  want = RepoMeta{};
  want.stars = 3;
  want.description = "Tool";
  want.language = "Go";
  EXPECT_EQ(repo_meta_from_github(*r, std::nullopt), want);

  for (const char* bad :
       {R"({"stargazers_count": -1})", R"({"private": null})", "[]", R"({"language": 1})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(read_github_repo(bad).ok());
  }
}

TEST(GitlabCommitReply, CommitInfoMapping) {
  auto c = read_gitlab_commit(R"({"id": "x", "title": " Subject ", "author_name": "Lin",
                                  "committed_date": "2024-01-02T04:04:05.000+01:00"})");
  ASSERT_TRUE(c.ok()) << c.error();
  // The title keeps its outer blanks, unlike a GitHub message, which is trimmed. 04:04:05 at
  // +01:00 is 03:04:05 UTC.
  EXPECT_EQ(commit_info_from_gitlab("abc", *c),
            (CommitInfo{"abc", " Subject ", "Lin", utc("2024-01-02T03:04:05Z")}));
  // No key is required: an empty object gives an empty message with neither author nor date. A
  // date that is present must still be readable.
  c = read_gitlab_commit("{}");
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(commit_info_from_gitlab("abc", *c), (CommitInfo{"abc", "", std::nullopt, std::nullopt}));
  EXPECT_FALSE(read_gitlab_commit(R"({"committed_date": "yesterday"})").ok());
}

}  // namespace
}  // namespace kestrin
