/*
 * Exercises the listings of repositories on GitHub and GitLab: paging, request addresses,
 * credentials, error mapping and the reading of single entries. A fake server answers with
 * generated pages in which an entry's star count equals its position, so order and completeness
 * can be checked from the result. Tests of the listing functions inspect both the returned list
 * and the recorded requests, and therefore clear the records between cases. The OwnerRepoRecord
 * tests skip the network and parse JSON directly.
 */
#include "forge/repo_listings.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "forge/forge_requests.hpp"
#include "model/text.hpp"
#include "support/fake_server.hpp"
#include "support/printers.hpp"

namespace kestrin {
namespace {

using test::FakeNetwork;
using test::FakeReply;
using test::FakeRequest;
using test::FakeServer;

// Returns the page number asked for, or 0 when there is none. The leading "&" keeps "per_page="
// from matching, and stoi stops at the next "&", so "&page=3&sort=pushed" gives 3.
int page_of(const FakeRequest& req) {
  const size_t at = req.target.find("&page=");
  return at == std::string::npos ? 0 : std::stoi(req.target.substr(at + 6));
}

// Entries first … first+count-1 of a listing, in either forge's form.
std::string github_page(int first, int count) {
  // The position serves as id, name and star count. Doubled braces in the format string stand for
  // single ones, and a count of 0 gives "[]", a valid empty page.
  std::string out = "[";
  for (int i = first; i < first + count; ++i)
    out += fmt::format(R"({}{{"id":{},"name":"r{}","full_name":"o/r{}","stargazers_count":{},"owner":{{}}}})",
                       i == first ? "" : ",", i, i, i, i);
  return out + "]";
}
// The same numbering under GitLab's field names, so that one check on the stars fits both forges.
std::string gitlab_page(int first, int count) {
  std::string out = "[";
  for (int i = first; i < first + count; ++i)
    out += fmt::format(R"({}{{"id":{},"path":"p{}","path_with_namespace":"g/p{}","star_count":{}}})",
                       i == first ? "" : ",", i, i, i, i);
  return out + "]";
}

// Answers every page of a listing of `total` entries.
test::FakeHandler pages_of(int total, std::string (*page)(int, int)) {
  // The captures are copies because the handler runs after this function has returned.
  return [total, page](const FakeRequest& req) {
    // Pages count from 1 and hold up to 100 entries. With a total of 250, page 3 starts at 200 and
    // gets 50; page 4 would compute -50, which the clamp turns into an empty page.
    const int first = (page_of(req) - 1) * 100;
    return FakeReply::json(page(first, std::clamp(total - first, 0, 100)));
  };
}

// Shared setup for tests that go through HTTP. The server is declared before the network built
// from it, since members are constructed in that order.
class ListingTest : public ::testing::Test {
 protected:
  // Runs even when an assertion leaves a test early, so a switch to English cannot leak into the
  // next test.
  void TearDown() override { set_ui_english(false); }

  // Request targets in the order in which they were recorded, path and query together.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.target);
    return out;
  }

  FakeServer server;
  FakeNetwork net{server};
  std::shared_ptr<HttpClient> client = HttpClient::create(engine_client_options()).value();
};

TEST_F(ListingTest, PagesOfAHundredUntilAShortPageOrTheLimit) {
  struct Case {
    std::string name;
    int total;
    std::function<Result<std::vector<OwnerRepo>, EngineError>(HttpClient&)> list;
    std::string (*page)(int, int);
    size_t requests, entries;
  };
  // A full page cannot show that it is the last one, so 100 entries cost two requests and 99 cost
  // one. Listings stop quietly at a page limit: 10 pages for a GitHub owner, so 1500 repositories
  // yield 1000, and 20 pages for the others shown here, so 2500 or 3000 yield 2000.
  const std::vector<Case> cases = {
      {"own 100", 100, [](HttpClient& c) { return list_github_own_repos(c, "t", false); }, github_page, 2,
       100},
      {"own 99", 99, [](HttpClient& c) { return list_github_own_repos(c, "t", false); }, github_page, 1, 99},
      {"own 2500", 2500, [](HttpClient& c) { return list_github_own_repos(c, "t", true); }, github_page, 20,
       2000},
      {"owner 1500", 1500, [](HttpClient& c) { return list_github_owner_repos(c, "o", std::nullopt); },
       github_page, 10, 1000},
      {"owner 0", 0, [](HttpClient& c) { return list_github_owner_repos(c, "o", std::nullopt); }, github_page,
       1, 0},
      {"gitlab own 250", 250,
       [](HttpClient& c) { return list_gitlab_own_projects(c, "gitlab.com", "t", false); }, gitlab_page, 3,
       250},
      {"gitlab group 3000", 3000,
       [](HttpClient& c) { return list_gitlab_owner_projects(c, "gitlab.com", "g", std::nullopt); },
       gitlab_page, 20, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    server.on("GET", "*", pages_of(c.total, c.page));
    auto list = c.list(*client);
    ASSERT_TRUE(list.ok()) << list.error().detail();
    EXPECT_EQ(server.requests().size(), c.requests);
    ASSERT_EQ(list->size(), c.entries);
    // In the forge's order, page after page.
    for (size_t i = 0; i < list->size(); ++i) ASSERT_EQ((*list)[i].stars, i);
    // Pages are asked for one after another from 1, with no gaps and no repeats.
    for (size_t i = 0; i < server.requests().size(); ++i)
      EXPECT_EQ(page_of(server.requests()[i]), int(i) + 1);
  }
}

TEST_F(ListingTest, AddressesAndHeaders) {
  // An empty page ends a listing at once, so each case makes a single request.
  server.on("GET", "*", FakeReply::json("[]"));
  struct Case {
    std::function<Result<std::vector<OwnerRepo>, EngineError>(HttpClient&)> list;
    std::vector<std::string> targets;
    std::string host, credential_header, credential;
  };
  // GitHub requests go to api.github.com with a bearer token, GitLab requests to the named host
  // with a PRIVATE-TOKEN header. The flag of the own listings widens them from owned repositories
  // to those shared with the user. A GitLab group path has to stay one segment, so "group/sub" is
  // sent as "group%2Fsub".
  const std::vector<Case> cases = {
      {[](HttpClient& c) { return list_github_own_repos(c, "ghp_1", false); },
       {"/user/repos?per_page=100&page=1&sort=pushed&affiliation=owner&visibility=all"},
       "api.github.com",
       "Authorization",
       "Bearer ghp_1"},
      {[](HttpClient& c) { return list_github_own_repos(c, "ghp_1", true); },
       {"/user/repos?per_page=100&page=1&sort=pushed&affiliation=owner,collaborator,organization_member&"
        "visibility=all"},
       "api.github.com",
       "Authorization",
       "Bearer ghp_1"},
      {[](HttpClient& c) { return list_github_owner_repos(c, "octo-org", "ghp_2"); },
       {"/users/octo-org/repos?per_page=100&page=1&sort=pushed&type=owner"},
       "api.github.com",
       "Authorization",
       "Bearer ghp_2"},
      {[](HttpClient& c) { return list_github_owner_repos(c, "octo-org", std::nullopt); },
       {"/users/octo-org/repos?per_page=100&page=1&sort=pushed&type=owner"},
       "api.github.com",
       "",
       ""},
      // An owner's characters cannot add a query, a fragment or an escape.
      {[](HttpClient& c) { return list_github_owner_repos(c, "a b?type=all#x%2F", std::nullopt); },
       {"/users/a%20b%3Ftype%3Dall%23x%252F/repos?per_page=100&page=1&sort=pushed&type=owner"},
       "api.github.com",
       "",
       ""},
      // A dot segment would otherwise be removed with the one before it.
      {[](HttpClient& c) { return list_github_owner_repos(c, "..", std::nullopt); },
       {"/users/%2E%2E/repos?per_page=100&page=1&sort=pushed&type=owner"},
       "api.github.com",
       "",
       ""},
      {[](HttpClient& c) { return list_gitlab_owner_projects(c, "gitlab.com", "..", std::nullopt); },
       {"/api/v4/groups/%2E%2E/"
        "projects?include_subgroups=true&per_page=100&page=1&order_by=last_activity_at"},
       "gitlab.com",
       "",
       ""},
      {[](HttpClient& c) { return list_gitlab_own_projects(c, "gitlab.example.org", "glpat", false); },
       {"/api/v4/projects?owned=true&simple=false&per_page=100&page=1&order_by=last_activity_at"},
       "gitlab.example.org",
       "PRIVATE-TOKEN",
       "glpat"},
      {[](HttpClient& c) { return list_gitlab_own_projects(c, "gitlab.com", "glpat", true); },
       {"/api/v4/projects?membership=true&simple=false&per_page=100&page=1&order_by=last_activity_at"},
       "gitlab.com",
       "PRIVATE-TOKEN",
       "glpat"},
      {[](HttpClient& c) { return list_gitlab_owner_projects(c, "gitlab.com", "group/sub", std::nullopt); },
       {"/api/v4/groups/group%2Fsub/"
        "projects?include_subgroups=true&per_page=100&page=1&order_by=last_activity_at"},
       "gitlab.com",
       "",
       ""},
      {[](HttpClient& c) { return list_gitlab_owner_projects(c, "gitlab.com", "g/a b?x#y", "glpat"); },
       {"/api/v4/groups/g%2Fa%20b%3Fx%23y/projects?include_subgroups=true&per_page=100&page=1&order_by=last_"
        "activity_at"},
       "gitlab.com",
       "PRIVATE-TOKEN",
       "glpat"},
      {[](HttpClient& c) {
         // This base address has no query yet, so the page parameters must start with "?". The
         // GitLab listings above already carry one and continue it with "&".
         return fetch_gitlab_project_pages(c, "https://gitlab.com/api/v4/x", std::nullopt);
       },
       {"/api/v4/x?per_page=100&page=1&order_by=last_activity_at"},
       "gitlab.com",
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.targets.at(0));
    server.clear_requests();
    auto list = c.list(*client);
    ASSERT_TRUE(list.ok()) << list.error().detail();
    EXPECT_EQ(targets(), c.targets);
    const FakeRequest req = server.requests().at(0);
    EXPECT_EQ(req.host(), c.host);
    EXPECT_EQ(req.header("User-Agent"), "Kestrin/2.1.0");
    // The other forge's header must be absent. Without a credential this line checks Authorization
    // and the branch below checks PRIVATE-TOKEN, so both are covered.
    EXPECT_FALSE(req.has_header(c.credential_header == "Authorization" ? "PRIVATE-TOKEN" : "Authorization"));
    if (c.credential_header.empty()) {
      EXPECT_FALSE(req.has_header("PRIVATE-TOKEN"));
    } else {
      EXPECT_EQ(req.header(c.credential_header), c.credential);
    }
  }
}

TEST_F(ListingTest, GitlabOwnerFallsBackToTheUserOnlyWhenNoGroupIsFound) {
  // The trailing star leaves the page parameters open, while the user address below is given in
  // full and so checks them too.
  const std::string groups = "/api/v4/groups/group%2Fsub/projects?include_subgroups=true*";
  const std::string users =
      "/api/v4/users/group%2Fsub/projects?per_page=100&page=1&order_by=last_activity_at";
  server.on("GET", users, FakeReply::json(gitlab_page(0, 3)));
  struct Case {
    int group_status;
    std::string group_body;
    size_t requests;
    std::optional<EngineErrorKind> error;
    size_t entries;
  };
  // Just a 404 leads to the second request. An empty group is a valid answer and gives an empty
  // list, although the user address would have returned three entries. Other failures are reported
  // directly: 500 as a status, 403 as a message, and a body that is not a list as offline.
  const std::vector<Case> cases = {
      {404, R"({"message":"404 Group Not Found"})", 2, std::nullopt, 3},
      {200, "[]", 1, std::nullopt, 0},
      {200, gitlab_page(0, 1), 1, std::nullopt, 1},
      {500, "{}", 1, EngineErrorKind::HttpStatus, 0},
      {403, "{}", 1, EngineErrorKind::Message, 0},
      {200, "{}", 1, EngineErrorKind::Offline, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group_status);
    server.clear_requests();
    server.on("GET", groups, FakeReply::json(c.group_body, c.group_status));
    auto list = list_gitlab_owner_projects(*client, "gitlab.com", "group/sub", "tok");
    EXPECT_EQ(server.requests().size(), c.requests);
    if (c.error) {
      ASSERT_FALSE(list.ok());
      EXPECT_EQ(list.error().kind(), *c.error);
    } else {
      ASSERT_TRUE(list.ok()) << list.error().detail();
      EXPECT_EQ(list->size(), c.entries);
    }
  }
  // When neither exists, the user listing's not-found is the result.
  server.on("GET", groups, FakeReply::json("{}", 404));
  // Now both addresses answer 404, so the fallback has nowhere left to go.
  server.on("GET", users, FakeReply::json("{}", 404));
  auto none = list_gitlab_owner_projects(*client, "gitlab.com", "group/sub", "tok");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind(), EngineErrorKind::NotFound);
}

TEST_F(ListingTest, AFailureOnALaterPageDiscardsEveryPage) {
  struct Case {
    std::string name;
    std::function<Result<std::vector<OwnerRepo>, EngineError>(HttpClient&)> list;
    std::string (*page)(int, int);
    FakeReply third;
    EngineError error;
  };
  // The 403 counts as a rate limit because no requests remain, and its reset header of 60 becomes
  // the time in the error. The last reply arrives with a success status but has a number where a
  // string belongs, which makes the listing fail as offline.
  const std::vector<Case> cases = {
      {"github status", [](HttpClient& c) { return list_github_own_repos(c, "t", false); }, github_page,
       FakeReply::json("{}", 502), EngineError::http_status(502)},
      {"github rate limit", [](HttpClient& c) { return list_github_owner_repos(c, "o", std::nullopt); },
       github_page,
       FakeReply::json("{}", 403).header("x-ratelimit-remaining", "0").header("x-ratelimit-reset", "60"),
       EngineError::rate_limited(Timestamp(std::chrono::seconds(60)))},
      {"gitlab status", [](HttpClient& c) { return list_gitlab_own_projects(c, "gitlab.com", "t", false); },
       gitlab_page, FakeReply::json("{}", 429), EngineError::rate_limited()},
      {"gitlab body", [](HttpClient& c) { return list_gitlab_own_projects(c, "gitlab.com", "t", false); },
       gitlab_page, FakeReply::json("[{\"path\": 1}]"),
       EngineError::offline("reading the list of https://gitlab.com/api/v4/projects failed: invalid type: "
                            "integer `1`, expected a string at line 1 column 10")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    const FakeReply third = c.third;
    // A total of 1000 keeps the first two pages full, so the listing is certain to ask for the
    // third.
    auto full = pages_of(1000, c.page);
    // The handler refers to local variables of this round, so the listing has to run before the
    // round ends.
    server.on("GET", "*", [&](const FakeRequest& req) { return page_of(req) == 3 ? third : full(req); });
    auto list = c.list(*client);
    // Reading stops at the failed page: no retry and no fourth request. The 200 entries already
    // read are not returned.
    EXPECT_EQ(server.requests().size(), 3u);
    ASSERT_FALSE(list.ok());
    // Offline errors are compared by kind and by the start of their detail, which leaves the
    // position at its end open. The address in the detail comes without its query.
    if (c.error.kind() == EngineErrorKind::Offline) {
      EXPECT_EQ(list.error().kind(), EngineErrorKind::Offline);
      EXPECT_TRUE(
          list.error().detail().starts_with("reading the list of https://gitlab.com/api/v4/projects failed: "
                                            "invalid type: integer `1`, expected a string"))
          << list.error().detail();
    } else {
      EXPECT_EQ(list.error(), c.error);
    }
  }
}

TEST_F(ListingTest, APageOverEightMebibytesIsNotRead) {
  // Valid JSON all the same: blanks after a full page.
  server.on("GET", "*", [](const FakeRequest& req) {
    // Both forges share one handler, so the host decides the form of the page.
    std::string body = req.host() == "gitlab.com" ? gitlab_page(0, 100) : github_page(0, 100);
    // One byte over the limit. Blanks after the closing bracket are allowed in JSON, so size is
    // the one reason left to refuse the page.
    body.resize(kMaxListingPage + 1, ' ');
    return FakeReply::json(std::move(body));
  });
  // Both listings have finished before the loop body runs, because they are elements of the list
  // being iterated.
  for (const auto& list : {list_github_own_repos(*client, "t", false),
                           list_gitlab_own_projects(*client, "gitlab.com", "t", false)}) {
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error().kind(), EngineErrorKind::Offline);
    EXPECT_NE(list.error().detail().find("the reply is larger than 8388608 bytes"), std::string::npos)
        << list.error().detail();
  }
  // One request for each forge: the oversized page is neither retried nor followed by another.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(ListingTest, UnauthorisedOwnGithubListingNamesTheToken) {
  server.on("GET", "*", FakeReply::json(R"({"message":"Bad credentials"})", 401));
  auto own = list_github_own_repos(*client, "expired", false);
  ASSERT_FALSE(own.ok());
  EXPECT_EQ(own.error(), EngineError::message("Das GitHub-Token ist ungültig oder abgelaufen."));
  set_ui_english(true);
  EXPECT_EQ(list_github_own_repos(*client, "expired", true).error(),
            EngineError::message("The GitHub token is invalid or has expired."));
  // For another owner's listing the 401 stays a plain status, even with a token; the message about
  // the token belongs to the user's own listings.
  EXPECT_EQ(list_github_owner_repos(*client, "o", "expired").error(), EngineError::http_status(401));
  EXPECT_EQ(list_gitlab_own_projects(*client, "gitlab.com", "expired", false).error(),
            EngineError::message("The GitLab token is invalid or has expired."));
}

TEST_F(ListingTest, TransportFailureIsOffline) {
  server.on("GET", "*", [](const FakeRequest&) {
    FakeReply r = FakeReply::json(github_page(0, 100));
    // The reply breaks off after 10 bytes, in the middle of the first entry. That must not pass
    // for a short or empty list.
    r.drop_after = 10;
    return r;
  });
  auto list = list_github_owner_repos(*client, "o", std::nullopt);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().kind(), EngineErrorKind::Offline);
  EXPECT_FALSE(list.error().detail().empty());
}

TEST(OwnerRepoRecord, ReadsGithubEntriesAndItsOwnForm) {
  struct Case {
    std::string json;
    OwnerRepo repo;
  };
  // Fields are set by position, so the order here has to follow the declaration of OwnerRepo.
  OwnerRepo full{"app",   "octo/app", true,
                 "Tools", 42,         true,
                 true,    "C++",      parse_timestamp("2024-05-01T10:00:00Z").value()};
  // The reader takes GitHub's field names as well as the record's own, and skips unknown fields
  // such as "owner" and "topics". Times are compared as instants: 12:00 at +02:00 equals 10:00
  // UTC. Null in an optional field gives the same record as leaving it out.
  const std::vector<Case> cases = {
      {R"({"id": 1, "name": "app", "full_name": "octo/app", "private": true, "description": "Tools",
           "stargazers_count": 42, "fork": true, "archived": true, "language": "C++",
           "pushed_at": "2024-05-01T12:00:00+02:00", "owner": {"login": "octo"}, "topics": ["x"]})",
       full},
      {R"({"name": "app", "fullName": "octo/app", "private": true, "description": "Tools", "stars": 42,
           "fork": true, "archived": true, "language": "C++", "pushedAt": "2024-05-01T10:00:00Z"})",
       full},
      {R"({"name": "x", "stars": 0, "full_name": null, "description": null, "language": null,
           "pushed_at": null})",
       OwnerRepo{"x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto list = read_owner_repo_list("[" + c.json + "]");
    ASSERT_TRUE(list.ok()) << list.error();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->at(0), c.repo);
  }
  // Writing uses the record's own names and UTC times, the form that the second case above reads
  // back.
  EXPECT_EQ(write_json_compact(full).value(),
            R"({"name":"app","fullName":"octo/app","private":true,"description":"Tools","stars":42,)"
            R"("fork":true,"archived":true,"language":"C++","pushedAt":"2024-05-01T10:00:00Z"})");
}

TEST(OwnerRepoRecord, RefusedEntriesFailTheList) {
  struct Case {
    std::string json, error;
  };
  // Name and stars are required, and one bad entry rejects the whole list. Two spellings of one
  // field count as a duplicate, even with equal values. Null is refused for "private", although
  // descriptions accept it.
  const std::vector<Case> cases = {
      {R"([{"name": "a"}])", "missing field `stars`"},
      {R"([{"stargazers_count": 1}])", "missing field `name`"},
      {R"([{"name": "a", "stars": 1}, {"name": "b"}])", "missing field `stars`"},
      {R"([{"name": "a", "stars": 1, "stargazers_count": 1}])", "duplicate field `stars`"},
      {R"([{"name": "a", "stars": 1, "full_name": "o/a", "fullName": "o/a"}])", "duplicate field `fullName`"},
      {R"([{"name": "a", "stars": 1, "private": null}])", "invalid type: null, expected a boolean"},
      {R"([{"name": "a", "stars": 1, "pushed_at": "2024-05-01"}])", ""},
      {R"({"name": "a", "stars": 1})", "invalid type: map, expected a sequence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto list = read_owner_repo_list(c.json);
    ASSERT_FALSE(list.ok());
    // An empty expectation means that the failure matters but its wording is left open, as for the
    // date without a time.
    if (!c.error.empty()) {
      EXPECT_NE(list.error().find(c.error), std::string::npos) << list.error();
    }
  }
}

TEST_F(ListingTest, GithubEntryWithoutStarsFailsTheListing) {
  // The reply itself is successful, so this shows how a parsing error reaches the caller: as
  // offline, with the parser's text in the detail.
  server.on("GET", "*", FakeReply::json(R"([{"name": "a", "full_name": "o/a"}])"));
  auto list = list_github_owner_repos(*client, "o", std::nullopt);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().kind(), EngineErrorKind::Offline);
  EXPECT_NE(list.error().detail().find("missing field `stars`"), std::string::npos) << list.error().detail();
}

TEST(OwnerRepoRecord, FromGitlabProjects) {
  struct Case {
    std::string json;
    OwnerRepo repo;
  };
  const Timestamp active = parse_timestamp("2024-02-03T04:05:06Z").value();
  // The short name comes from "path", not from the title in "name". Internal projects count as
  // private, while a missing or null visibility does not. A description of nothing but white space
  // is dropped, but " x " keeps its blanks. A null in "forked_from_project" means no fork.
  const std::vector<Case> cases = {
      {"{}", OwnerRepo{"", "", false}},
      {R"({"path": "app", "path_with_namespace": "group/sub/app", "name": "App Title", "description": "Tools",
           "star_count": 5, "visibility": "public", "archived": true, "forked_from_project": {"id": 1},
           "last_activity_at": "2024-02-03T05:05:06+01:00"})",
       OwnerRepo{"app", "group/sub/app", false, "Tools", 5, true, true, std::nullopt, active}},
      {R"({"path": "a", "visibility": "internal", "forked_from_project": null, "description": "   "})",
       OwnerRepo{"a", "", true}},
      {R"({"path": "a", "visibility": "private", "description": "\n"})", OwnerRepo{"a", "", true}},
      {R"({"path": "a", "visibility": null, "description": " x "})", OwnerRepo{"a", "", false, " x "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Conversion takes two steps, parsing into a GitLab project and then mapping it, so an empty
    // object is already accepted by the first.
    auto p = read_gitlab_project(c.json);
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(owner_repo_from_project(*p), c.repo);
  }
}

}  // namespace
}  // namespace kestrin
