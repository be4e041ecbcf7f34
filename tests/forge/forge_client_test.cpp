/*
 * Drives the forge client against a scripted fake server, checking both what it sends and what it
 * makes of the answers. A networked test registers replies by method and target, calls a request,
 * paging or fetch function through a client from the fixture, then inspects the returned result
 * and the server's request log. Results carry either a value or an error text, so each test checks
 * ok() before reading the value. The tests for error texts and repository parsing skip the network
 * and pass hand-built input straight to the functions.
 */
#include "forge/forge_client.hpp"

#include <gtest/gtest.h>

#include "support/fake_server.hpp"

namespace kestrin {
namespace {

using nlohmann::json;
using test::FakeNetwork;
using test::FakeReply;
using test::FakeRequest;
using test::FakeServer;
using namespace std::chrono_literals;

// GoogleTest builds a new fixture for each test, so replies and logged requests never leak from
// one test into the next.
class ForgeClientTest : public ::testing::Test {
 protected:
  FakeServer server;
  // Built from server, so it has to stay declared after it: members are initialised in declaration
  // order and destroyed in reverse.
  FakeNetwork net{server};

  // Requests from this client arrive at api.github.com with no path prefix, which is why its
  // targets look like "/user" while those of gitlab() start with "/api/v4". Pass std::nullopt for
  // a client without a token.
  ForgeClient github(std::optional<std::string> token = "ghp_secret") {
    return new_forge_client(ForgeKind::github, "github.com", std::move(token));
  }
  ForgeClient gitlab(std::optional<std::string> token = "glpat-secret") {
    return new_forge_client(ForgeKind::gitlab, "gitlab.example.org", std::move(token));
  }
  // Path and query of the logged requests, in the order they arrived since the last
  // clear_requests().
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.target);
    return out;
  }
};

// The forge kind picks the API path, not the host name: a GitLab client on github.com still gets
// /api/v4. Only the GitHub kind on github.com moves to a separate api host; on other hosts it uses
// /api/v3. The host is lower-cased before it is stored and compared, so "GitHub.COM" counts as
// github.com.
TEST_F(ForgeClientTest, ApiBaseFollowsForgeAndHost) {
  struct Case {
    ForgeKind forge;
    std::string host;
    std::string stored;
    std::string base;
  };
  const std::vector<Case> cases = {
      {ForgeKind::github, "GitHub.COM", "github.com", "https://api.github.com"},
      {ForgeKind::github, "gitlab.example.org", "gitlab.example.org", "https://gitlab.example.org/api/v3"},
      {ForgeKind::gitlab, "GitLab.Example.ORG", "gitlab.example.org", "https://gitlab.example.org/api/v4"},
      {ForgeKind::gitlab, "github.com", "github.com", "https://github.com/api/v4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto client = new_forge_client(c.forge, c.host, std::nullopt);
    EXPECT_EQ(client.host, c.stored);
    EXPECT_EQ(forge_api_base(client), c.base);
  }
  // Each client has an HTTP client of its own.
  EXPECT_NE(github().http, github().http);
}

TEST_F(ForgeClientTest, RequestsCarryTheForgesHeadersAndTheTokenOnlyWhenThereIsOne) {
  server.on("GET", "/user", FakeReply::json("{}"), "api.github.com");
  server.on("GET", "/api/v3/user", FakeReply::json("{}"));
  server.on("GET", "/api/v4/user", FakeReply::json("{}"));
  // The order of these five calls fixes the indexes used below: 0 and 1 are GitHub with and
  // without a token, 2 and 3 the same for GitLab, 4 a GitHub client on its own host. A token of
  // nothing but spaces or tabs counts as none.
  ASSERT_TRUE(forge_request_json(github(), "GET", "/user").ok());
  ASSERT_TRUE(forge_request_json(github("   "), "GET", "/user").ok());
  ASSERT_TRUE(forge_request_json(gitlab(), "GET", "/user").ok());
  ASSERT_TRUE(forge_request_json(gitlab(" \t "), "GET", "/user").ok());
  ASSERT_TRUE(
      forge_request_json(new_forge_client(ForgeKind::github, "gitlab.example.org", " t "), "GET", "/user"));
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 5u);
  for (const auto& r : seen) EXPECT_EQ(r.header("User-Agent"), "Kestrin/2.1.0 (Feldrune)");

  EXPECT_EQ(seen[0].host(), "api.github.com");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer ghp_secret");
  EXPECT_EQ(seen[0].header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(seen[0].header("X-GitHub-Api-Version"), "2022-11-28");
  EXPECT_FALSE(seen[0].has_header("PRIVATE-TOKEN"));

  // Dropping the token removes only the credential header; the Accept header still goes out.
  EXPECT_FALSE(seen[1].has_header("Authorization"));
  EXPECT_EQ(seen[1].header("Accept"), "application/vnd.github+json");

  EXPECT_EQ(seen[2].header("PRIVATE-TOKEN"), "glpat-secret");
  EXPECT_FALSE(seen[2].has_header("Authorization"));
  EXPECT_FALSE(seen[2].has_header("X-GitHub-Api-Version"));
  EXPECT_FALSE(seen[3].has_header("PRIVATE-TOKEN"));

  // A present token is sent exactly as given.
  EXPECT_EQ(seen[4].host(), "gitlab.example.org");
  // "Bearer " followed by the token " t " gives two spaces before the t. Whitespace is therefore
  // only examined to detect a blank token, not stripped from a real one.
  EXPECT_EQ(seen[4].header("Authorization"), "Bearer  t");  // the server trims the value's end
}

TEST_F(ForgeClientTest, JsonBodiesAreSentAsJson) {
  server.on("POST", "/api/v4/projects", FakeReply::json(R"({"id": 7})", 201));
  auto r = forge_request_json(gitlab(), "POST", "/projects", json{{"name", "x"}});
  ASSERT_TRUE(r.ok()) << r.error();
  // Status 201 is a success like 200, and the parsed body becomes the value.
  EXPECT_EQ(*r, json({{"id", 7}}));
  // Taken as a copy, so it stays valid even if requests() returns a temporary list.
  const auto seen = server.requests().at(0);
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(seen.body), json({{"name", "x"}}));
}

// A page of `n` elements numbered from `first`.
std::string page(int first, int n) {
  // Starting from an explicit array makes n = 0 dump as "[]"; a default json value would dump as
  // "null".
  json a = json::array();
  for (int i = 0; i < n; ++i) a.push_back(first + i);
  return a.dump();
}

TEST_F(ForgeClientTest, GithubPagingFollowsTheNextLinkOnly) {
  // The next link names another path, yet the second request expected below is page=2 of the
  // original one. The client only asks whether a rel="next" exists and counts the pages itself.
  const std::string next = R"(<https://api.github.com/x?page=2>; rel="next", <https://x>; rel="last")";
  // The path already has a query, so the paging parameters are joined with "&"; the second half of
  // the test has none and gets "?".
  server.on("GET", "/user/repos?affiliation=owner&per_page=100&page=1",
            FakeReply::json(page(0, 100)).header("Link", next));
  server.on(
      "GET", "/user/repos?affiliation=owner&per_page=100&page=2",
      FakeReply::json(page(100, 100)).header("Link", R"(<https://x>; rel="prev", <https://y>; rel="first")"));
  auto all = forge_get_all_pages(github(), "/user/repos?affiliation=owner");
  ASSERT_TRUE(all.ok()) << all.error();
  ASSERT_EQ(all->size(), 200u);
  // Page 2 holds 100 to 199, so a last element of 199 shows the pages were appended in order.
  EXPECT_EQ(all->back(), 199);
  EXPECT_EQ(targets().size(), 2u);  // page 2 was full, but named no next page

  server.clear_requests();
  // Three elements out of a possible 100 do not end the paging: a short page with a next link is
  // still followed by another request.
  server.on("GET", "/users/o/repos?per_page=100&page=1", FakeReply::json(page(0, 3)).header("Link", next));
  server.on("GET", "/users/o/repos?per_page=100&page=2", FakeReply::json("[]").header("Link", next));
  all = forge_get_all_pages(github(), "/users/o/repos");
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(all->size(), 3u);
  EXPECT_EQ(targets().size(), 2u);  // the empty page ends it, next link or not
}

TEST_F(ForgeClientTest, GitlabPagingStopsOnAMissingOrBlankNextPage) {
  struct Case {
    std::optional<std::string> next;  // x-next-page of page 1
    size_t requests;
  };
  // Only "2" leads to a second request, giving 2 + 1 = 3 elements; the other values stop after the
  // first page with 2. The same targets are registered again in every round, so the latest
  // registration has to win.
  for (const auto& c : std::vector<Case>{{"2", 2}, {"", 1}, {" \t", 1}, {std::nullopt, 1}}) {
    SCOPED_TRACE(c.next.value_or("(none)"));
    server.clear_requests();
    FakeReply first = FakeReply::json(page(0, 2));
    if (c.next) first.header("x-next-page", *c.next);
    server.on("GET", "/api/v4/groups/g/projects?per_page=100&page=1", first);
    server.on("GET", "/api/v4/groups/g/projects?per_page=100&page=2",
              FakeReply::json(page(2, 1)).header("x-next-page", ""));
    auto all = forge_get_all_pages(gitlab(), "/groups/g/projects");
    ASSERT_TRUE(all.ok()) << all.error();
    EXPECT_EQ(all->size(), c.requests == 2 ? 3u : 2u);
    EXPECT_EQ(targets().size(), c.requests);
  }
}

// The header value "more" is not a number, yet the requests run from page=1 to page=50: the client
// tests the header for blankness and does its own counting. At the cap the caller gets the 50
// elements read so far, with nothing to show that the list is incomplete.
TEST_F(ForgeClientTest, PagingEndsAfterFiftyPagesWithoutAnError) {
  server.on("GET", "/api/v4/projects?*",
            [](const FakeRequest& r) { return FakeReply::json(page(0, 1)).header("x-next-page", "more"); });
  auto all = forge_get_all_pages(gitlab(), "/projects");
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(all->size(), 50u);
  const auto seen = targets();
  ASSERT_EQ(seen.size(), 50u);
  EXPECT_EQ(seen.back(), "/api/v4/projects?per_page=100&page=50");
}

TEST_F(ForgeClientTest, PagesThatAreNotListsOrFailDecideTheWholeResult) {
  // An object where a list belongs counts as an empty page and ends the paging.
  server.on("GET", "/api/v4/a?per_page=100&page=1",
            FakeReply::json(R"({"x": 1})").header("x-next-page", "2"));
  // Page 2 has no reply registered, so following the header would turn this result into an error.
  auto objects = forge_get_all_pages(gitlab(), "/a");
  ASSERT_TRUE(objects.ok()) << objects.error();
  EXPECT_TRUE(objects->empty());

  // A failing later page discards the pages read before it.
  server.on("GET", "/api/v4/b?per_page=100&page=1", FakeReply::json(page(0, 5)).header("x-next-page", "2"));
  server.on("GET", "/api/v4/b?per_page=100&page=2", FakeReply::json(R"({"message": "boom"})", 500));
  auto failed = forge_get_all_pages(gitlab(), "/b");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Server meldet 500: boom");

  // So does a later page whose body is not JSON, or is cut off mid-stream.
  server.on("GET", "/api/v4/c?per_page=100&page=1", FakeReply::json(page(0, 5)).header("x-next-page", "2"));
  server.on("GET", "/api/v4/c?per_page=100&page=2", FakeReply::text("<html>maintenance</html>"));
  auto not_json = forge_get_all_pages(gitlab(), "/c");
  ASSERT_FALSE(not_json.ok());
  EXPECT_EQ(not_json.error(), "Unerwartete Antwort des Servers (HTTP 200, kein JSON)");

  // The numbers 0 to 1999 make a body of 8891 bytes, so a drop after 1500 falls well inside it,
  // after some pieces have already arrived.
  FakeReply cut = FakeReply::json(page(0, 2000));
  cut.piece_size = 500;
  cut.drop_after = 1500;
  server.on("GET", "/api/v4/d?per_page=100&page=1", FakeReply::json(page(0, 5)).header("x-next-page", "2"));
  server.on("GET", "/api/v4/d?per_page=100&page=2", cut);
  auto broken = forge_get_all_pages(gitlab(), "/d");
  ASSERT_FALSE(broken.ok());
  // Only the prefix is compared, because the rest is detail from the transport layer.
  EXPECT_TRUE(broken.error().starts_with("Netzwerkfehler: ")) << broken.error();
}

// With an explicit page size the next link is ignored, so each call costs exactly one request. A
// body that is not a list gives an empty list, not an error.
TEST_F(ForgeClientTest, ListWithAPageSizeReadsOnePage) {
  server.on("GET", "/repos/o/r/releases?per_page=30&page=1",
            FakeReply::json(page(0, 30)).header("Link", R"(<x>; rel="next")"));
  server.on("GET", "/x?y=1&per_page=7&page=1", FakeReply::json(R"({"not": "a list"})"));
  auto one = forge_get_list(github(), "/repos/o/r/releases", 30);
  ASSERT_TRUE(one.ok()) << one.error();
  EXPECT_EQ(one->size(), 30u);
  auto object = forge_get_list(github(), "/x?y=1", 7);
  ASSERT_TRUE(object.ok()) << object.error();
  EXPECT_TRUE(object->empty());
  EXPECT_EQ(targets().size(), 2u);
}

TEST_F(ForgeClientTest, SingleRequestsJudgeStatusAndBody) {
  struct Case {
    std::string name;
    FakeReply reply;
    std::optional<std::string> error;  // none: success
  };
  // The ä takes bytes 300 and 301 of the message. The expected text ends after the 299 a's, so the
  // character is dropped whole; splitting it would leave invalid UTF-8.
  std::string tall = "{\"message\": \"" + std::string(299, 'a') + "\xC3\xA4" + std::string(99, 'b') + "\"}";
  // The literal is split because a hex escape takes every hex digit that follows: "\xDFe" would be
  // read as one escape.
  FakeReply latin1 = FakeReply::json(
      "{\"message\": \"Gr\xFC\xDF"
      "e\"}",
      422);
  // FC and DF are ü and ß in this charset but invalid as UTF-8, so the body has to be converted
  // before the JSON parser sees it.
  latin1.content_type = "application/json; charset=ISO-8859-1";
  FakeReply cut = FakeReply::json("[" + std::string(20000, ' ') + "1]");
  cut.drop_after = 4000;
  // A 403 becomes the rate message when its text mentions a rate limit, in any letter case;
  // otherwise the server's reason is quoted. For other errors the detail is a string from message,
  // error or error_description. Without one, a JSON body is quoted in compact form, and an HTML
  // body leaves the detail empty. An empty 204 succeeds although it is not JSON, while "{} {}"
  // fails because the whole body must be a single value.
  const std::vector<Case> cases = {
      {"ok", FakeReply::json(R"({"a": 1})"), std::nullopt},
      {"no body", FakeReply::json("", 204), std::nullopt},
      {"401", FakeReply::json(R"({"message": "Bad credentials"})", 401),
       "Zugang abgelehnt: Der Schlüssel ist ungültig oder abgelaufen."},
      {"403 rate", FakeReply::json(R"({"message": "API Rate Limit exceeded for user"})", 403),
       "Zu viele Anfragen: Der Server bremst gerade. Später geht es weiter."},
      {"403 other", FakeReply::json(R"({"message": "Resource not accessible by integration"})", 403),
       "Keine Berechtigung (Resource not accessible by integration). Hat der Schlüssel die nötigen Rechte?"},
      {"404", FakeReply::json(R"({"message": "Not Found"})", 404), "Nicht gefunden (oder kein Zugang)."},
      {"500 html", FakeReply::text("<html><body>oops</body></html>", 500), "Server meldet 500: "},
      {"error key", FakeReply::json(R"({"error": "insufficient_scope"})", 400),
       "Server meldet 400: insufficient_scope"},
      {"error_description", FakeReply::json(R"({"error": 3, "error_description": "why"})", 400),
       "Server meldet 400: why"},
      {"other body", FakeReply::json(R"({"message": ["name", "taken"]})", 422),
       "Server meldet 422: {\"message\":[\"name\",\"taken\"]}"},
      {"cut at a character", FakeReply::json(tall, 502), "Server meldet 502: " + std::string(299, 'a')},
      {"charset", latin1, "Server meldet 422: Grüße"},
      {"2xx not json", FakeReply::text("Welcome!"), "Unerwartete Antwort des Servers (HTTP 200, kein JSON)"},
      {"two values", FakeReply::json("{} {}"), "Unerwartete Antwort des Servers (HTTP 200, kein JSON)"},
      {"body cut", cut, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("GET", "/api/v4/case", c.reply);
    auto r = forge_request_json(gitlab(), "GET", "/case");
    // This case has no error text in the table, which otherwise means success, so it must be
    // picked out by name before c.error is looked at.
    if (c.name == "body cut") {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(
          r.error().starts_with("Netzwerkfehler: GET request for https://gitlab.example.org/api/v4/case"))
          << r.error();
      // The message quotes the URL and may end up in front of users or in logs, so the token must
      // not appear in it.
      EXPECT_EQ(r.error().find("glpat"), std::string::npos);
    } else if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
    }
  }
}

// The curl code decides: 28 is a timeout, 6 and 7 mean no connection. Everything else, including a
// failure without a code, falls back to the general prefix followed by the message and its causes,
// joined with ": ".
TEST(ForgeErrorText, TransportFailuresByKind) {
  const std::vector<std::pair<HttpError, std::string>> cases = {
      {{"GET request for https://x/y failed", {"Timeout was reached (curl code 28)", "after 20000 ms"}, false, 28},
       "Zeitüberschreitung bei der Verbindung"},
      {{"GET request for https://x/y failed", {"Couldn't connect to server (curl code 7)"}, false, 7},
       "Keine Verbindung zum Server (Internet?)"},
      {{"GET request for https://x/y failed", {"Couldn't resolve host name (curl code 6)"}, false, 6},
       "Keine Verbindung zum Server (Internet?)"},
      {{"GET request for https://x/y failed", {"SSL peer certificate was not OK (curl code 60)", "expired"}, false, 60},
       "Netzwerkfehler: GET request for https://x/y failed: SSL peer certificate was not OK (curl code 60): "
       "expired"},
      {{"GET request for https://x/y failed", {"more than 10 redirects"}},
       "Netzwerkfehler: GET request for https://x/y failed: more than 10 redirects"},
  };
  for (const auto& [failure, text] : cases) EXPECT_EQ(forge_network_error_text(failure), text);
}

TEST_F(ForgeClientTest, ATimeOutIsReportedAsSuch) {
  // No client is handed this object; it takes effect by existing, so it must be created before the
  // request. The reply's delay of 2 s is far beyond the 300 ms cap.
  FakeNetwork capped{server, 300ms};
  FakeReply slow = FakeReply::json("{}");
  slow.delay = 2s;
  server.on("GET", "/api/v4/slow", slow);
  auto r = forge_request_json(gitlab(), "GET", "/slow");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Zeitüberschreitung bei der Verbindung");
}

TEST(ForgeRepoReading, GithubRepositoryObject) {
  const json full = json::parse(R"({
    "id": 42, "full_name": "Octo/Tool", "description": "", "homepage": "", "topics": ["a", 3, "b", null],
    "default_branch": "main", "private": true, "fork": true, "archived": true, "has_wiki": true,
    "owner": {"login": "octo"}, "pushed_at": "2024-05-01T10:00:00Z", "size": 1234})");
  // homepage stays unset because an empty one counts as absent, unlike the description. The 3 and
  // the null among the topics are skipped without losing "a" and "b".
  ForgeRepo want;
  want.path = "Octo/Tool";
  want.description = "";  // GitHub's empty description is kept
  want.topics = {"a", "b"};
  want.default_branch = "main";
  want.is_private = want.is_fork = want.archived = want.has_wiki = want.own = true;
  want.updated_at = "2024-05-01T10:00:00Z";
  want.size_kb = 1234;
  want.id = 42;
  // The login "OCTO" matches the owner "octo", so ownership ignores letter case. An empty login
  // owns nothing.
  EXPECT_EQ(parse_forge_repo(ForgeKind::github, full, "OCTO"), want);
  EXPECT_FALSE(parse_forge_repo(ForgeKind::github, full, "octocat").own);
  EXPECT_FALSE(parse_forge_repo(ForgeKind::github, full, "").own);

  // Wrong kinds leave fields empty instead of failing.
  const json odd = json::parse(R"({
    "id": -1, "full_name": 5, "description": null, "homepage": "https://h", "topics": "x",
    "private": "true", "fork": 1, "owner": "octo", "size": 1.5})");
  // Nothing is converted: the string "true" and the number 1 are not booleans, and a negative id
  // or fractional size is dropped. Only homepage has the right kind, so it alone differs from a
  // default ForgeRepo.
  ForgeRepo lenient;
  lenient.homepage = "https://h";
  EXPECT_EQ(parse_forge_repo(ForgeKind::github, odd, "octo"), lenient);
  EXPECT_EQ(parse_forge_repo(ForgeKind::github, json("not an object"), "octo"), ForgeRepo{});
}

TEST(ForgeRepoReading, GitlabProjectObject) {
  struct Case {
    std::string name;
    std::string object;
    std::string login;
    ForgeRepo want;
  };
  // homepage is left unset although the object has one, since it is not read for GitLab.
  // "internal" visibility counts as private, and "Me" matches the login "me" because the namespace
  // is of kind user.
  ForgeRepo user_project;
  user_project.path = "me/tool";
  user_project.description = "A tool";
  user_project.topics = {"cli"};
  user_project.default_branch = "trunk";
  user_project.is_private = true;
  user_project.is_fork = true;
  user_project.has_wiki = true;
  user_project.own = true;
  user_project.updated_at = "2024-01-01T00:00:00.000Z";
  // GitLab's size is in bytes and is divided by 1024 rounding down: 1048575 is one byte short of
  // 1024 KB, so it gives 1023.
  user_project.size_kb = 1023;
  user_project.id = 9;
  // Only the path is set: a null fork parent means no fork, a negative size is dropped, and a
  // missing visibility does not make the project private.
  ForgeRepo group_project;
  group_project.path = "me/sub/tool";
  ForgeRepo public_project;
  public_project.path = "x/y";
  const std::vector<Case> cases = {
      {"user project",
       R"({"id": 9, "path_with_namespace": "me/tool", "description": "A tool", "homepage": "https://h",
           "topics": ["cli"], "default_branch": "trunk", "visibility": "internal",
           "forked_from_project": {"id": 1}, "wiki_enabled": true, "namespace": {"kind": "user", "path": "Me"},
           "last_activity_at": "2024-01-01T00:00:00.000Z", "statistics": {"repository_size": 1048575}})",
       "me", user_project},
      {"group namespace is never own, empty description absent",
       R"({"path_with_namespace": "me/sub/tool", "description": "", "namespace": {"kind": "group", "path": "me"},
           "forked_from_project": null, "statistics": {"repository_size": -5}})",
       "me", group_project},
      {"public, no visibility kinds", R"({"path_with_namespace": "x/y", "visibility": "public"})", "x",
       public_project},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_forge_repo(ForgeKind::gitlab, json::parse(c.object), c.login), c.want);
  }
}

TEST_F(ForgeClientTest, FetchRepoEncodesThePathAndTellsMissingFromFailed) {
  // GitLab takes the whole project path as one segment, so its slashes are sent as %2F. For
  // GitHub, owner and name remain two segments and are encoded one by one.
  server.on("GET", "/api/v4/projects/group%2Fsub%2Ftool",
            FakeReply::json(R"({"path_with_namespace": "group/sub/tool", "id": 3})"));
  server.on("GET", "/repos/octo/tool",
            FakeReply::json(R"({"full_name": "octo/tool", "owner": {"login": "octo"}})"));
  server.on("GET", "/repos/octo/%2E%2E", FakeReply::json("{}", 500));
  auto lab = fetch_forge_repo(gitlab(), "group/sub/tool");
  ASSERT_TRUE(lab.ok()) << lab.error();
  // The result has two layers: ok() tells whether the lookup worked, has_value() whether the
  // repository exists. A missing one is a success with an empty value.
  ASSERT_TRUE(lab->has_value());
  EXPECT_EQ((*lab)->path, "group/sub/tool");
  EXPECT_EQ((*lab)->id, 3u);

  auto hub = fetch_forge_repo(github(), "octo/tool");
  ASSERT_TRUE(hub.ok()) << hub.error();
  ASSERT_TRUE(hub->has_value());
  EXPECT_FALSE((*hub)->own);  // read without a login

  auto missing = fetch_forge_repo(github(), "octo/gone");
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_FALSE(missing->has_value());

  // A name of dots stays one segment instead of climbing the path.
  auto dots = fetch_forge_repo(github(), "octo/..");
  // The 500 is registered only for the encoded target, so getting it, and not an empty value,
  // proves the dots were sent as %2E%2E. The body has no message, so it is quoted as it is.
  ASSERT_FALSE(dots.ok());
  EXPECT_EQ(dots.error(), "Server meldet 500: {}");
}

}  // namespace
}  // namespace kestrin
