/*
 * Runs the release, repository, branch and download calls of both forges against a fake server and
 * checks the results as well as the exact requests behind them. The fixture holds one client per
 * forge with different tokens, so a test can tell which header went to which host. Replies are
 * registered before the call that needs them, and a later registration for the same address
 * replaces the earlier one. Tests with several steps clear the request log in between to count
 * only the newest call. Downloads land in a sandbox folder, whose listing reveals leftover
 * temporary files.
 */
#include "forge/forge_calls.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "model/file_descriptor.hpp"
#include "support/fake_server.hpp"
#include "support/temp_dir.hpp"

namespace kestrin {
namespace {

using nlohmann::json;
using test::FakeNetwork;
using test::FakeReply;
using test::FakeRequest;
using test::FakeServer;

// The member order matters: net is built from server, so server must be declared first and is
// destroyed after it.
class ForgeCallsTest : public test::SandboxTest {
 protected:
  FakeServer server;
  FakeNetwork net{server};
  ForgeClient github = new_forge_client(ForgeKind::github, "github.com", "ghp_canary");
  ForgeClient gitlab = new_forge_client(ForgeKind::gitlab, "gitlab.example.org", "glpat-canary");

  // Lists requests in the order recorded, with the query and percent-encoding kept, so tests can
  // check the order of calls and the escaping of names at once.
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  // Sorted because a directory iterator gives its entries in no fixed order.
  std::vector<std::string> files() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(ForgeCallsTest, GithubReleasesSkipDraftsAndReadLeniently) {
  // Each entry covers one reading rule. The draft v2 is dropped. In v1 the null name becomes an
  // empty string, the assets object counts as no assets, the text "yes" does not count as true,
  // and created_at fills in for the absent published_at. In v3 both dates exist and published_at
  // wins, and the asset keeps its API url rather than the browser one.
  server.on("GET", "/repos/octo/tool/releases?per_page=30&page=1", FakeReply::json(R"([
    {"id": 3, "tag_name": "v3", "name": "Three", "body": "notes", "published_at": "2024-03-01T00:00:00Z",
     "created_at": "2024-02-28T00:00:00Z", "prerelease": true,
     "assets": [{"id": 31, "name": "a.zip", "size": 10, "url": "https://api.github.com/repos/octo/tool/releases/assets/31",
                 "browser_download_url": "https://github.com/x"}]},
    {"id": 2, "tag_name": "v2", "draft": true},
    {"id": 1, "tag_name": "v1", "name": null, "created_at": "2024-01-01T00:00:00Z", "assets": {"x": 1},
     "prerelease": "yes"}])"));
  // With a page size given, a single page of that size is requested.
  auto releases = fetch_releases(github, "octo/tool", 30);
  ASSERT_TRUE(releases.ok()) << releases.error();
  ForgeRelease three{3,
                     "v3",
                     "Three",
                     "notes",
                     "2024-03-01T00:00:00Z",
                     {{"a.zip", 10, "https://api.github.com/repos/octo/tool/releases/assets/31", 31}},
                     true};
  ForgeRelease one{1, "v1", "", "", "2024-01-01T00:00:00Z", {}, false};
  EXPECT_EQ(*releases, (std::vector<ForgeRelease>{three, one}));

  // Without a page size every page is read.
  server.on("GET", "/repos/octo/tool/releases?per_page=100&page=1",
            FakeReply::json(R"([{"tag_name": "v9"}])").header("Link", R"(<x>; rel="next")"));
  // The next page is found by counting up: the Link header only tells that there is one, since its
  // address <x> could not lead here. This reply has no such header, which ends the reading after
  // two pages.
  server.on("GET", "/repos/octo/tool/releases?per_page=100&page=2",
            FakeReply::json(R"([{"tag_name": "v8"}])"));
  auto all = fetch_releases(github, "octo/tool", std::nullopt);
  ASSERT_TRUE(all.ok()) << all.error();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(all->at(1).tag, "v8");
}

TEST_F(ForgeCallsTest, GitlabReleasesAreMarkedByFlagOrName) {
  // v4 is marked by its flag and dated by released_at, which goes before created_at. v3 has no
  // flag and is marked through "Beta" in its name. Its links prefer direct_asset_url, then url,
  // and a link with neither is kept with an empty address. Ids and sizes stay unset because the
  // links give none.
  server.on("GET", "/api/v4/projects/group%2Ftool/releases?per_page=100&page=1", FakeReply::json(R"([
    {"tag_name": "v4", "name": "v4", "upcoming_release": true, "released_at": "2024-04-01T00:00:00Z",
     "created_at": "2024-03-01T00:00:00Z"},
    {"tag_name": "v3", "name": "3.0 Beta", "description": "text", "created_at": "2024-02-01T00:00:00Z",
     "assets": {"links": [{"name": "a", "direct_asset_url": "https://d/a", "url": "https://u/a"},
                          {"name": "b", "url": "https://u/b"}, {"name": "c"}]}},
    {"tag_name": "2.0.1", "name": "2.0.1", "upcoming_release": false}])"));
  auto releases = fetch_releases(gitlab, "group/tool", std::nullopt);
  ASSERT_TRUE(releases.ok()) << releases.error();
  ASSERT_EQ(releases->size(), 3u);
  EXPECT_TRUE(releases->at(0).prerelease);
  EXPECT_EQ(releases->at(0).published, "2024-04-01T00:00:00Z");
  EXPECT_EQ(releases->at(1), (ForgeRelease{std::nullopt,
                                           "v3",
                                           "3.0 Beta",
                                           "text",
                                           "2024-02-01T00:00:00Z",
                                           {{"a", std::nullopt, "https://d/a", std::nullopt},
                                            {"b", std::nullopt, "https://u/b", std::nullopt},
                                            {"c", std::nullopt, "", std::nullopt}},
                                           true}));
  // A false flag and a plain name leave the release unmarked, and with neither date present the
  // publishing date is unset rather than empty.
  EXPECT_FALSE(releases->at(2).prerelease);
  EXPECT_FALSE(releases->at(2).published.has_value());
}

TEST(ReleaseKinds, ByTagNameAndMark) {
  struct Case {
    std::string tag, name;
    bool marked;
    std::string kind;
  };
  // Words are found in any case and also inside longer words, so "alphabetical" counts as "alpha"
  // and gives pre. The spelled-out "Release Candidate" is not such a word, but "rc" is. Where
  // "latest" stands matters: in the tag it makes a nightly, in the name only a pre-release. A mark
  // turns an otherwise stable release into pre.
  const std::vector<Case> cases = {
      {"1.0", "Release Candidate 1", false, "stable"},
      {"1.0-RC1", "", false, "pre"},
      {"1.0", "1.0 rc", false, "pre"},
      {"v2", "Latest build", false, "pre"},  // "latest" holds "test"
      {"latest-build", "", false, "nightly"},
      {"3.0", "Stable release", false, "stable"},
      {"3.0", "Stable release", true, "pre"},
      {"v1", "Nightly", true, "nightly"},  // the nightly words come before the mark
      {"v1", "alphabetical", false, "pre"},
      {"SNAPSHOT-ÄÖ", "", false, "nightly"},
      {"v1.0", "", false, "stable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag + " / " + c.name);
    ForgeRelease r;
    r.tag = c.tag;
    r.name = c.name;
    r.prerelease = c.marked;
    r.published = "2024-01-01T00:00:00Z";
    EXPECT_EQ(release_kind(r), c.kind);
    // The summary must carry the same kind that release_kind gives, next to the unchanged tag,
    // name and date.
    EXPECT_EQ(release_info(r), (RelInfo{c.tag, c.name, c.kind, "2024-01-01T00:00:00Z"}));
  }

  struct Allowed {
    std::string kinds;
    bool stable, pre, nightly;
  };
  // The settings widen step by step: "pre" also lets stable releases through, and "all" adds
  // nightlies. The value is compared exactly, so "Pre" and an empty text fall back to stable only.
  for (const auto& a : std::vector<Allowed>{{"all", true, true, true},
                                            {"pre", true, true, false},
                                            {"stable", true, false, false},
                                            {"Pre", true, false, false},
                                            {"", true, false, false}}) {
    SCOPED_TRACE(a.kinds);
    EXPECT_EQ(release_kind_allowed(a.kinds, "stable"), a.stable);
    EXPECT_EQ(release_kind_allowed(a.kinds, "pre"), a.pre);
    EXPECT_EQ(release_kind_allowed(a.kinds, "nightly"), a.nightly);
  }
}

TEST_F(ForgeCallsTest, CreateRepoOnGithubGoesToTheAccountOrTheOrganisation) {
  ForgeRepo source;
  source.description = "Mirrored";
  // "ME" and the login "me" differ only in case, so the owner counts as the account itself and the
  // request goes to /user/repos. Another owner is treated as an organisation, with its name
  // percent-encoded in the path.
  server.on("POST", "/user/repos",
            FakeReply::json(R"({"full_name": "Me/tool", "owner": {"login": "me"}})", 201));
  server.on("POST", "/orgs/my%20org/repos", FakeReply::json(R"({"message": "name already exists"})", 422));
  auto own = create_forge_repo(github, "ME", "tool", true, source, "me");
  ASSERT_TRUE(own.ok()) << own.error();
  EXPECT_EQ(own->path, "Me/tool");
  EXPECT_TRUE(own->own);
  // auto_init stays false because the description is all that is taken over here; a first commit
  // made by the server would stand in the way of mirrored history.
  EXPECT_EQ(json::parse(server.requests().at(0).body), json({{"name", "tool"},
                                                             {"private", true},
                                                             {"description", "Mirrored"},
                                                             {"homepage", ""},
                                                             {"has_wiki", true},
                                                             {"has_issues", true},
                                                             {"auto_init", false}}));
  auto org = create_forge_repo(github, "my org", "tool", false, ForgeRepo{}, "me");
  ASSERT_FALSE(org.ok());
  // The error joins the status number with the message from the server's JSON reply.
  EXPECT_EQ(org.error(), "Server meldet 422: name already exists");
}

TEST_F(ForgeCallsTest, CreateRepoOnGitlabLooksUpAGroupOnlyWhenItIsNotTheAccount) {
  server.on("POST", "/api/v4/projects",
            FakeReply::json(
                R"({"path_with_namespace": "x/tool", "namespace": {"kind": "user", "path": "me"}})", 201));
  // The group's full path is one path segment for the API, so its slash is sent as %2F. The id 77
  // from this reply must turn up as namespace_id in the request that follows.
  server.on("GET", "/api/v4/namespaces/team%2Fsub", FakeReply::json(R"({"id": 77, "kind": "group"})"));
  server.on("GET", "/api/v4/namespaces/no-id", FakeReply::json(R"({"kind": "group"})"));
  ForgeRepo source;
  source.homepage = "https://h";  // GitLab has no homepage field

  // "Me" matches the login "me" apart from case, so no namespace lookup is made and the project
  // request is the only one.
  auto own = create_forge_repo(gitlab, "Me", "tool", false, source, "me");
  ASSERT_TRUE(own.ok()) << own.error();
  EXPECT_TRUE(own->own);
  EXPECT_EQ(requests(), std::vector<std::string>{"POST /api/v4/projects"});
  // The body is compared as a whole, which also proves that neither the homepage nor a
  // namespace_id was sent.
  EXPECT_EQ(json::parse(server.requests().at(0).body), json({{"name", "tool"},
                                                             {"path", "tool"},
                                                             {"description", ""},
                                                             {"visibility", "public"},
                                                             {"wiki_enabled", true},
                                                             {"initialize_with_readme", false}}));

  server.clear_requests();
  ASSERT_TRUE(create_forge_repo(gitlab, "team/sub", "tool", true, source, "me").ok());
  EXPECT_EQ(requests(),
            (std::vector<std::string>{"GET /api/v4/namespaces/team%2Fsub", "POST /api/v4/projects"}));
  // Index 1 is the project request, as the lookup comes first. Here is_private is true, which
  // GitLab receives as a visibility word instead of a flag.
  const json body = json::parse(server.requests().at(1).body);
  EXPECT_EQ(body["namespace_id"], 77);
  EXPECT_EQ(body["visibility"], "private");

  // Without the group's id the project would land in the account's own namespace.
  server.clear_requests();
  // The lookup succeeds but carries no id, and the call must end there: the log holds the GET and
  // no POST.
  auto no_id = create_forge_repo(gitlab, "no-id", "tool", true, source, "me");
  ASSERT_FALSE(no_id.ok());
  EXPECT_EQ(requests(), std::vector<std::string>{"GET /api/v4/namespaces/no-id"});

  // No reply is registered for this group, so the lookup itself fails and its error is passed on
  // to the caller.
  auto missing = create_forge_repo(gitlab, "gone", "tool", true, source, "me");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Nicht gefunden (oder kein Zugang).");
}

TEST_F(ForgeCallsTest, ForcePushOpensOnlyClosedBranches) {
  // A GitHub client gets an empty success without any request, so callers can make this call for
  // either forge.
  auto none = allow_gitlab_force_push(github, "octo/tool");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(server.requests().empty());

  const std::string list = "/api/v4/projects/g%2Ftool/protected_branches?per_page=100&page=1";
  // The entry whose name is a number is passed over instead of failing the whole list, and main is
  // already open, so nothing is changed.
  server.on("GET", list, FakeReply::json(R"([{"name": "main", "allow_force_push": true}, {"name": 5}])"));
  auto open_already = allow_gitlab_force_push(gitlab, "g/tool");
  ASSERT_TRUE(open_already.ok()) << open_already.error();
  EXPECT_TRUE(open_already->empty());
  EXPECT_EQ(requests(), std::vector<std::string>{"GET " + list});

  server.clear_requests();
  // An entry without allow_force_push, like release/1.x, is treated as closed. dev is open already
  // and must not show up in the requests or in the result.
  server.on("GET", list,
            FakeReply::json(R"([{"name": "main", "allow_force_push": false}, {"name": "release/1.x"},
                                {"name": "dev", "allow_force_push": true}])"));
  server.on("PATCH", "/api/v4/projects/g%2Ftool/protected_branches/*", FakeReply::json("{}"));
  auto opened = allow_gitlab_force_push(gitlab, "g/tool");
  ASSERT_TRUE(opened.ok()) << opened.error();
  // The result names only the branches this call opened, so a caller can tell its own changes from
  // what was open before.
  EXPECT_EQ(*opened, (std::vector<std::string>{"main", "release/1.x"}));
  EXPECT_EQ(requests(), (std::vector<std::string>{
                            "GET " + list,
                            "PATCH /api/v4/projects/g%2Ftool/protected_branches/main?allow_force_push=true",
                            "PATCH /api/v4/projects/g%2Ftool/protected_branches/"
                            "release%2F1.x?allow_force_push=true"}));
  EXPECT_EQ(server.requests().at(0).header("PRIVATE-TOKEN"), "glpat-canary");
}

TEST_F(ForgeCallsTest, ForcePushFailingOnItsSecondBranchClosesTheFirstAgain) {
  const std::string base = "/api/v4/projects/g%2Ftool/protected_branches";
  server.on("GET", base + "?per_page=100&page=1", FakeReply::json(R"([{"name": "main"}, {"name": "next"}])"));
  // The wildcard answers for main in both directions, while the exact address registered after it
  // makes opening next fail.
  server.on("PATCH", base + "/*", FakeReply::json("{}"));
  server.on("PATCH", base + "/next?allow_force_push=true",
            FakeReply::json(R"({"message": "403 Forbidden"})", 403));
  auto r = allow_gitlab_force_push(gitlab, "g/tool");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Keine Berechtigung (403 Forbidden). Hat der Schlüssel die nötigen Rechte?");
  // The order shows the undo: main is opened, next is refused, and then main is set back to false.
  // next gets no such request because it was not opened.
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET " + base + "?per_page=100&page=1",
                                                  "PATCH " + base + "/main?allow_force_push=true",
                                                  "PATCH " + base + "/next?allow_force_push=true",
                                                  "PATCH " + base + "/main?allow_force_push=false"}));

  // When closing fails too, the error names the branch left open.
  server.on("PATCH", base + "/main?allow_force_push=false", FakeReply::json("{}", 500));
  // The reason for the first failure, the 403, stays at the front. The 500 from closing main is
  // not quoted; only the branch it leaves open is added in brackets.
  auto left_open = allow_gitlab_force_push(gitlab, "g/tool");
  ASSERT_FALSE(left_open.ok());
  EXPECT_EQ(
      left_open.error(),
      "Keine Berechtigung (403 Forbidden). Hat der Schlüssel die nötigen Rechte? (Force-Push bleibt erlaubt "
      "auf: main)");
}

TEST_F(ForgeCallsTest, GithubAssetDownloadSendsTheTokenOnlyToTheApiHost) {
  const std::string api_url = "https://api.github.com/repos/o/r/releases/assets/5";
  FakeReply file = FakeReply::text("binary-content");
  file.content_type = "application/octet-stream";
  // Each reply is bound to a host, so the download must first reach the API host and then follow
  // the redirect to the second one. That gives two recorded requests whose headers can be
  // compared.
  server.on("GET", "/repos/o/r/releases/assets/5", FakeReply::redirect("https://codeload.github.com/blob/5"),
            "api.github.com");
  server.on("GET", "/blob/5", file, "codeload.github.com");
  server.on("GET", "/elsewhere.zip", file, "gitlab.com");

  // The target exists beforehand, so this also covers replacing an old file. The returned count is
  // the 14 bytes of "binary-content".
  dir.write("a.zip", "old content");
  auto n = download_asset_to_file(github, {"a.zip", 14, api_url, 5}, dir / "a.zip");
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 14u);
  EXPECT_EQ(dir.read("a.zip"), "binary-content");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer ghp_canary");
  // The API address serves either a description of the asset or its bytes; this Accept value asks
  // for the bytes.
  EXPECT_EQ(seen[0].header("Accept"), "application/octet-stream");
  EXPECT_EQ(seen[0].header("X-GitHub-Api-Version"), "2022-11-28");
  EXPECT_EQ(seen[0].header("User-Agent"), "Kestrin/2.1.0 (Feldrune)");
  EXPECT_FALSE(seen[1].has_header("Authorization"));  // the redirect left the host

  // An asset address on another host never gets the token.
  server.clear_requests();
  ASSERT_TRUE(
      download_asset_to_file(github, {"b.zip", {}, "https://gitlab.com/elsewhere.zip", {}}, dir / "b.zip"));
  EXPECT_FALSE(server.requests().at(0).has_header("Authorization"));
  // A successful download leaves just the two targets, with no temporary file beside them.
  EXPECT_EQ(files(), (std::vector<std::string>{"a.zip", "b.zip"}));
}

TEST_F(ForgeCallsTest, GitlabAssetDownloadSendsTheTokenOnlyToItsOwnHost) {
  FakeReply file = FakeReply::text("x");
  server.on("GET", "/uploads/a.bin", file);
  // The host is spelled in mixed case here but differs from the client's host in nothing else, so
  // it still receives the token.
  ASSERT_TRUE(download_asset_to_file(gitlab, {"a.bin", {}, "https://GitLab.Example.org/uploads/a.bin", {}},
                                     dir / "a.bin"));
  ASSERT_TRUE(
      download_asset_to_file(gitlab, {"a.bin", {}, "https://gitlab.com/uploads/a.bin", {}}, dir / "b.bin"));
  // Another port is another server, even on the same host.
  ASSERT_TRUE(download_asset_to_file(
      gitlab, {"a.bin", {}, "https://gitlab.example.org:8443/uploads/a.bin", {}}, dir / "c.bin"));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header("PRIVATE-TOKEN"), "glpat-canary");
  EXPECT_FALSE(seen[1].has_header("PRIVATE-TOKEN"));
  EXPECT_FALSE(seen[2].has_header("PRIVATE-TOKEN"));
}

TEST_F(ForgeCallsTest, RefusedOrBrokenDownloadsLeaveNoFile) {
  struct Case {
    std::string name;  // the asset's name
    FakeReply reply;
    std::string error;  // its start
  };
  FakeReply json_reply = FakeReply::json(R"({"id": 5})");
  // The charset parameter is there on purpose: the type has to be recognised as JSON with it as
  // well.
  json_reply.content_type = "application/json; charset=utf-8";
  // The reply promises 200,000 bytes but the connection drops after 50,000, sent in pieces of
  // 10,000. By then data has arrived, so this case tests the cleanup of a download that had
  // already begun.
  FakeReply cut = FakeReply::text(std::string(200'000, 'z'));
  cut.piece_size = 10'000;
  cut.drop_after = 50'000;
  const std::vector<Case> cases = {
      {"gone.zip", FakeReply::json(R"({"message": "Not Found"})", 404),
       "Datei gone.zip nicht ladbar (HTTP 404)"},
      {"app.zip", json_reply,
       "Datei app.zip nicht ladbar (Server schickte eine Beschreibung statt der Datei)"},
      {"half.zip", cut, "Netzwerkfehler: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same address is registered anew in each round. After the loop it still gives the broken
    // reply, which the next download relies on.
    server.on("GET", "/asset", c.reply, "api.github.com");
    auto r = download_asset_to_file(github, {c.name, {}, "https://api.github.com/asset", {}}, dir / c.name);
    ASSERT_FALSE(r.ok());
    // Only the start is compared, because the network error goes on with text from the transport
    // that may vary.
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    // Error texts may be shown to the user, so no part of the token may appear in them.
    EXPECT_EQ(r.error().find("canary"), std::string::npos);
  }
  // Covers all three cases together: two are refused by status or type, and the third breaks off
  // midway.
  EXPECT_TRUE(files().empty());

  // A file already there is left as it was, with no temporary file beside it.
  dir.write("half.zip", "previous");
  // The old content can survive a broken transfer only if the target is not touched until the new
  // file is complete.
  ASSERT_FALSE(
      download_asset_to_file(github, {"half.zip", {}, "https://api.github.com/asset", {}}, dir / "half.zip"));
  EXPECT_EQ(dir.read("half.zip"), "previous");
  EXPECT_EQ(files(), std::vector<std::string>{"half.zip"});

  // A JSON file is saved when its name says it is one.
  server.on("GET", "/asset", json_reply, "api.github.com");
  // The asset's name decides, not the target's, and its ending is compared without regard to case:
  // "Data.JSON" allows the same reply that was refused for app.zip.
  auto saved =
      download_asset_to_file(github, {"Data.JSON", {}, "https://api.github.com/asset", {}}, dir / "d.json");
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(dir.read("d.json"), R"({"id": 5})");

  // A folder that cannot hold the file gives the system's text.
  dir.write("plain", "");
  // "plain" is a regular file, so a path below it cannot be opened and the system reports ENOTDIR.
  // The expected text is taken from the system category to match the platform's own wording.
  auto blocked = download_asset_to_file(github, {"Data.JSON", {}, "https://api.github.com/asset", {}},
                                        dir / "plain" / "d.json");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), std::error_code(ENOTDIR, std::system_category()).message());
}

TEST_F(ForgeCallsTest, DownloadIntoAnOpenFileReplacesItsContentAndStopsPastTheLimit) {
  // 3,000 bytes in pieces of 500 let the limit be passed in the middle of a transfer.
  FakeReply body = FakeReply::text(std::string(3000, 'z'));
  body.content_type = "application/octet-stream";
  body.piece_size = 500;
  server.on("GET", "/asset", body, "api.github.com");
  server.on("GET", "/gone", FakeReply::json(R"({"message": "Not Found"})", 404), "api.github.com");
  const ReleaseAsset asset{"a.bin", {}, "https://api.github.com/asset", {}};
  // The old content is longer than the download and uses another letter, so old bytes left at the
  // end would show up in the comparison.
  dir.write("a.bin", std::string(5000, 'o'));
  FileDescriptor fd(::open((dir / "a.bin").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fd.open());

  // A limit equal to the size is still allowed. The file shrinks from 5,000 to 3,000 bytes, so the
  // old tail has to be cut off as well.
  auto whole = download_asset_to_file(github, asset, fd.get(), 3000);
  ASSERT_TRUE(whole.ok()) << whole.error().text;
  EXPECT_EQ(*whole, 3000u);
  EXPECT_EQ(dir.read("a.bin"), std::string(3000, 'z'));

  // With pieces arriving as sent, the count goes 500, 1,000, 1,500: the third passes 1,200 and
  // stops the transfer, with 1,000 bytes in the file. The checks use bounds instead of these
  // numbers because the transport may join or split pieces.
  auto cut = download_asset_to_file(github, asset, fd.get(), 1200);
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(cut.error().over_limit);
  EXPECT_GT(cut.error().received, 1200u);
  // The piece that passed the limit was not written.
  const std::string kept = dir.read("a.bin");
  // Also shows that the earlier 3,000 bytes are gone: a download into an open file gives up the
  // old content once a successful answer starts, unlike one to a path.
  EXPECT_LE(kept.size(), 1200u);
  EXPECT_EQ(kept, std::string(kept.size(), 'z'));

  // Called without a limit. The 404 must be noticed before the file is emptied, and over_limit
  // stays false so that a caller can tell a refusal from an oversized file.
  auto gone = download_asset_to_file(github, {"g.bin", {}, "https://api.github.com/gone", {}}, fd.get());
  ASSERT_FALSE(gone.ok());
  EXPECT_FALSE(gone.error().over_limit);
  EXPECT_EQ(gone.error().text, "Datei g.bin nicht ladbar (HTTP 404)");
  EXPECT_EQ(dir.read("a.bin"), kept);  // untouched without a successful answer
}

}  // namespace
}  // namespace kestrin
