// The git operations with real git against bare repositories served as
// github.com and gitlab.com by the fake server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "forge/repo_path.hpp"
#include "mirror/git_commands.hpp"
#include "model/text.hpp"
#include "support/fake_program.hpp"
#include "support/fake_server.hpp"
#include "support/git_backend.hpp"
#include "support/temp_dir.hpp"

namespace kestrin {
namespace {
namespace fs = std::filesystem;

using test::commit_file;
using test::git_in;
using test::push_to;
using test::ref_id;

// Without a leading "+" these refspecs allow no forced update, which is enough for filling an
// empty repository. Notes need their own entry because git doesn't push them along with branches
// or tags.
const std::vector<std::string> kAllRefs = {"refs/heads/*:refs/heads/*", "refs/tags/*:refs/tags/*",
                                           "refs/notes/*:refs/notes/*"};

// A port nothing listens on (free a moment ago), whose digits hold "404".
std::optional<uint16_t> closed_port_with_404() {
  for (uint16_t port : {40404, 40401, 44047, 24046, 34049, 14045, 40408}) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding succeeds only if no other socket holds the port. The socket never listens and is
    // closed before the return, so a later connection to the port is refused. If socket() fails,
    // bind() fails on -1 too and the next port is tried.
    const bool free = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (free) return port;
  }
  return std::nullopt;
}

class GitRemoteTest : public test::SandboxTest {
 protected:
  std::string url(const std::string& host, const std::string& owner, const std::string& name,
                  bool wiki = false) {
    // value() assumes a valid path, so tests must pass only names that the path check accepts.
    return git_repo_url(host, owner, name, wiki).value();
  }
  // The Authorization headers the fake received, one per request to a repository.
  std::vector<std::string> auth_headers() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.header("Authorization"));
    return out;
  }
  // A repository on the fake with main at two commits, a branch, an annotated tag and a note.
  struct Seeded {
    fs::path bare;
    // Commit ids, except tag_object: an annotated tag is an object of its own, and refs/tags/v1
    // points to that object rather than to the commit.
    std::string first, second, tag_object;
  };
  Seeded seed(const std::string& host, const std::string& repo) {
    Seeded s;
    s.bare = backend.create(host, repo);
    // The counter gives each call its own work tree, so one test can seed several repositories
    // without their files mixing.
    const fs::path work = test::make_work_tree(dir / ("work-" + std::to_string(++works)));
    s.first = commit_file(work, "README", "one");
    // Created between the two commits, so dev stays at the first while main moves on to the
    // second. Tests rely on this difference to tell the two branches apart.
    git_in(work, {"branch", "dev"});
    s.second = commit_file(work, "README", "two");
    git_in(work, {"tag", "-a", "-m", "release", "v1"});
    git_in(work, {"notes", "add", "-m", "a note", s.second});
    push_to(work, s.bare, kAllRefs);
    s.tag_object = ref_id(s.bare, "refs/tags/v1");
    return s;
  }
  // Creates the bare repository before fetching into it, and fetches with prune on. Failures are
  // reported with EXPECT, since ASSERT can't be used in a function that returns a value.
  fs::path copy_of(const Seeded& s, const std::string& remote_url, const GitEnv& env = {}) {
    const fs::path copy = dir / "copy" / "octo" / "tool.git";
    EXPECT_TRUE(git_ensure_bare_repo(copy).ok());
    EXPECT_TRUE(git_fetch_mirror(copy, remote_url, env, true).ok());
    return copy;
  }

  // Order matters here: net and backend are built with a reference to server, and members are
  // constructed from top to bottom and destroyed in reverse, so server has to come first.
  test::FakeServer server;
  test::FakeNetwork net{server};
  test::GitBackend backend{server};
  int works = 0;
};

TEST_F(GitRemoteTest, LsRemoteListsBranchesTagsAndNotesWithTheTokenOfTheForge) {
  const Seeded s = seed("github.com", "octo/tool");
  LsRemoteResult r =
      git_ls_remote(url("github.com", "octo", "tool"), git_auth_env("github.com", false, "T1"));
  ASSERT_EQ(r.kind, LsRemoteResult::Kind::ok) << r.text;
  const RefMap expected = {{"refs/heads/dev", s.first},
                           {"refs/heads/main", s.second},
                           {"refs/notes/commits", ref_id(s.bare, "refs/notes/commits")},
                           {"refs/tags/v1", s.tag_object}};
  EXPECT_EQ(r.refs, expected) << "the peeled tag (v1^{}) is left out";
  ASSERT_FALSE(auth_headers().empty());
  // GitHub tokens travel as the password of the user x-access-token, in HTTP Basic form. The
  // GitLab round below expects the user oauth2 instead.
  for (const std::string& h : auth_headers()) EXPECT_EQ(h, "Basic " + base64_encode("x-access-token:T1"));

  // Forgets the requests of the previous round; otherwise its headers would be compared with the
  // token of the next one.
  server.clear_requests();
  const Seeded g = seed("gitlab.com", "group/sub/app");
  r = git_ls_remote(url("gitlab.com", "group/sub", "app"), git_auth_env("gitlab.com", true, "T2"));
  ASSERT_EQ(r.kind, LsRemoteResult::Kind::ok) << r.text;
  // at() also proves that the nested owner group/sub reached the right repository, because the
  // commit id belongs to this seed.
  EXPECT_EQ(r.refs.at("refs/heads/main"), g.second);
  for (const std::string& h : auth_headers()) EXPECT_EQ(h, "Basic " + base64_encode("oauth2:T2"));

  server.clear_requests();
  r = git_ls_remote(url("github.com", "octo", "tool"), git_auth_env("github.com", false, ""));
  ASSERT_EQ(r.kind, LsRemoteResult::Kind::ok) << r.text;
  for (const std::string& h : auth_headers()) EXPECT_EQ(h, "") << "an empty token sends no header";
}

TEST_F(GitRemoteTest, LsRemoteTellsAMissingRepositoryFromOtherFailures) {
  LsRemoteResult r = git_ls_remote(url("github.com", "octo", "none"), git_auth_env("github.com", false, "T"));
  EXPECT_EQ(r.kind, LsRemoteResult::Kind::missing) << r.text;
  EXPECT_NE(r.text.find("not found"), std::string::npos) << r.text;

  const std::optional<uint16_t> port = closed_port_with_404();
  ASSERT_TRUE(port) << "no free port with 404 in it";
  // The port number appears in git's error text, so a search for "404" in that text would wrongly
  // report a missing repository. The check of the port further down makes sure the trap was really
  // in the message.
  r = git_ls_remote("https://127.0.0.1:" + std::to_string(*port) + "/octo/tool.git",
                    git_auth_env("127.0.0.1", true, std::nullopt));
  EXPECT_EQ(r.kind, LsRemoteResult::Kind::failed)
      << "a refused connection is no missing repository: " << r.text;
  EXPECT_NE(r.text.find(std::to_string(*port)), std::string::npos) << r.text;
}

TEST_F(GitRemoteTest, RefusedCredentialsFailAtOnceWithoutAnyPrompt) {
  seed("github.com", "octo/tool");
  // Leaves a file behind when it is called, which is how the test notices a prompt. It also
  // answers, so a wrong call would not hang the test.
  test::FakeProgram askpass("askpass", "echo asked >> \"$FAKE_DIR/asked\"\necho guessed\n");
  test::ScopedEnv env;
  // Offers git every way to ask through a program, including the forced one, so the absence of a
  // prompt can't be due to a missing display or helper.
  env.set("SSH_ASKPASS", askpass.script().string())
      .set("GIT_ASKPASS", askpass.script().string())
      .set("SSH_ASKPASS_REQUIRE", "force")
      .set("DISPLAY", ":0");
  // A reply returned from the hook takes the place of git's own answer, so each request to the
  // repository gets a 401.
  backend.set_hook([](const test::GitRequest&) -> std::optional<test::FakeReply> {
    return test::FakeReply::text("Unauthorized", 401).header("WWW-Authenticate", "Basic realm=\"GitHub\"");
  });
  LsRemoteResult r =
      git_ls_remote(url("github.com", "octo", "tool"), git_auth_env("github.com", false, "bad"));
  EXPECT_EQ(r.kind, LsRemoteResult::Kind::failed) << r.text;
  EXPECT_FALSE(fs::exists(askpass.folder() / "asked"));
  // The token itself must not show up in the text that may reach the user.
  EXPECT_EQ(r.text.find("bad"), std::string::npos);
}

TEST_F(GitRemoteTest, FetchIntoABareCopyMirrorsAndPrunes) {
  const Seeded s = seed("github.com", "octo/tool");
  const std::string remote = url("github.com", "octo", "tool");
  const fs::path copy = copy_of(s, remote);
  // Both sides must hold the same names and ids, tag objects and notes included, which shows that
  // the fetch mirrors more than branches.
  EXPECT_EQ(git_list_refs(copy), git_ls_remote(remote, {}).refs);
  EXPECT_FALSE(fs::exists(copy / "FETCH_HEAD"));
  // With this setting git gc doesn't expire reflog entries by age, so commits that a ref has left
  // stay reachable through its reflog.
  EXPECT_EQ(git_in(copy, {"config", "gc.reflogExpire"}), "never");
  EXPECT_EQ(git_in(copy, {"rev-parse", "--is-bare-repository"}), "true");

  // Deletes the branch directly in the served repository. The copy still has it, and the two
  // fetches that follow differ only in the prune flag.
  git_in(s.bare, {"update-ref", "-d", "refs/heads/dev"});
  ASSERT_TRUE(git_fetch_mirror(copy, remote, {}, false).ok());
  EXPECT_EQ(git_list_refs(copy).count("refs/heads/dev"), 1u) << "kept without prune";
  ASSERT_TRUE(git_fetch_mirror(copy, remote, {}, true).ok());
  EXPECT_EQ(git_list_refs(copy).count("refs/heads/dev"), 0u);

  // A second ensure leaves the copy as it is.
  ASSERT_TRUE(git_ensure_bare_repo(copy).ok());
  EXPECT_EQ(git_list_refs(copy).at("refs/heads/main"), s.second);

  auto missing = git_fetch_mirror(copy, url("github.com", "octo", "none"), {}, true);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("not found"), std::string::npos) << missing.error();
}

// A directory can't be created below a regular file, so the system reports ENOTDIR. The expected
// text comes from the same error code and doesn't depend on the wording of the platform.
TEST_F(GitRemoteTest, BareCopyThatCannotBeMadeGivesTheSystemsText) {
  dir.write("file", "x");
  auto made = git_ensure_bare_repo(dir / "file" / "copy.git");
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error(), std::make_error_code(std::errc::not_a_directory).message());
  EXPECT_TRUE(git_list_refs(dir.path()).empty()) << "no repository: no refs";
}

TEST_F(GitRemoteTest, PushesOnlyOverwriteOrDeleteUnderAMatchingLease) {
  const Seeded s = seed("github.com", "octo/tool");
  // Makes the server refuse any update that is not a fast-forward, so the test can tell a refusal
  // by the server from one by the local git.
  git_in(s.bare, {"config", "receive.denyNonFastForwards", "true"});
  const std::string remote = url("github.com", "octo", "tool");
  const GitEnv env = git_auth_env("github.com", false, "T");
  const fs::path copy = copy_of(s, remote, env);
  git_in(copy, {"update-ref", "refs/heads/main", s.first});  // the copy went back

  using Rejected = std::vector<std::pair<std::string, std::string>>;
  // The copy offers the first commit while the server holds the second, which would drop a commit.
  // With no lease the local git stops this itself, shown as "[rejected]"; the refs that are equal
  // on both sides don't appear in the report.
  PushReport report = git_push_mirror(copy, remote, env, false);
  EXPECT_EQ(report.rejected, (Rejected{{"refs/heads/main", "[rejected] (non-fast-forward)"}}));
  EXPECT_FALSE(report.success);
  EXPECT_TRUE(report.error.has_value());

  // This lease names the second commit, which is what the server really has, so the local check
  // passes and the answer changes to "[remote rejected]".
  report = git_push_mirror(copy, remote, env, false, {{"refs/heads/main", s.second}});
  EXPECT_EQ(report.rejected, (Rejected{{"refs/heads/main", "[remote rejected] (non-fast-forward)"}}))
      << "the lease lets the push through; the server refuses";

  // This lease expects the first commit but the server has the second, so git reports stale info
  // and main stays where it was.
  report = git_push_mirror(copy, remote, env, false, {{"refs/heads/main", s.first}});
  EXPECT_EQ(report.rejected, (Rejected{{"refs/heads/main", "[rejected] (stale info)"}}));
  EXPECT_EQ(ref_id(s.bare, "refs/heads/main"), s.second);

  // Prune deletes without force: only a lease, when stale, keeps a branch the copy lacks.
  git_in(copy, {"update-ref", "refs/heads/main", s.second});
  const fs::path work = test::make_work_tree(dir / "other");
  const std::string only_remote = commit_file(work, "x", "y");
  push_to(work, s.bare, {"refs/heads/main:refs/heads/only-remote"});
  // The server's branch is at only_remote, not at s.first, so the lease is stale and the deletion
  // is refused. With the right id the next push removes the branch.
  report = git_push_mirror(copy, remote, env, true, {{"refs/heads/only-remote", s.first}});
  EXPECT_EQ(report.rejected, (Rejected{{"refs/heads/only-remote", "[rejected] (stale info)"}}));
  EXPECT_EQ(ref_id(s.bare, "refs/heads/only-remote"), only_remote);
  report = git_push_mirror(copy, remote, env, true, {{"refs/heads/only-remote", only_remote}});
  EXPECT_TRUE(report.success) << report.error.value_or("");
  EXPECT_EQ(ref_id(s.bare, "refs/heads/only-remote"), "");
}

// The copy holds main, dev, a tag and a note, but only the two named refspecs may arrive, so dev
// must be absent from the target afterwards.
TEST_F(GitRemoteTest, PushOfChosenRefspecs) {
  const Seeded s = seed("github.com", "octo/tool");
  const fs::path empty = backend.create("github.com", "octo/backup");
  const fs::path copy = copy_of(s, url("github.com", "octo", "tool"));
  PushReport report = git_push_refspecs(copy, url("github.com", "octo", "backup"), {},
                                        {"refs/heads/main:refs/heads/main", "refs/tags/v1:refs/tags/v1"});
  EXPECT_TRUE(report.success) << report.error.value_or("");
  EXPECT_TRUE(report.rejected.empty());
  EXPECT_EQ(ref_id(empty, "refs/heads/main"), s.second);
  EXPECT_EQ(ref_id(empty, "refs/heads/dev"), "");
}

TEST_F(GitRemoteTest, RescuedRefsAreListedBelowTheirPrefixAndNotWithTheOthers) {
  const Seeded s = seed("github.com", "octo/tool");
  const fs::path copy = copy_of(s, url("github.com", "octo", "tool"));
  // Places a ref by hand where rescued refs live. Listing strips refs/kestrin-gerettet/ and keeps
  // the rest, so the original ref name remains readable after the first segment.
  git_in(copy, {"update-ref", "refs/kestrin-gerettet/sicherung-github-tool/refs/heads/main", s.first});
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(git_list_rescued_refs(copy), (Pairs{{"sicherung-github-tool/refs/heads/main", s.first}}));
  // The four are dev, main, the notes and the tag; a fifth would mean that the rescued ref leaked
  // into the normal list.
  EXPECT_EQ(git_list_refs(copy).size(), 4u);
  EXPECT_TRUE(git_list_rescued_refs(dir.path()).empty());
}

TEST_F(GitRemoteTest, WikisAreServedBesideTheirRepository) {
  const Seeded wiki = seed("github.com", "octo/tool.wiki");
  LsRemoteResult r = git_ls_remote(url("github.com", "octo", "tool", true), {});
  ASSERT_EQ(r.kind, LsRemoteResult::Kind::ok) << r.text;
  EXPECT_EQ(r.refs.at("refs/heads/main"), wiki.second);
  // Only the wiki was seeded, so the plain address must count as missing; a wiki doesn't stand in
  // for its repository.
  EXPECT_EQ(git_ls_remote(url("github.com", "octo", "tool"), {}).kind, LsRemoteResult::Kind::missing);
}

TEST_F(GitRemoteTest, TheHookCanMoveARefBeforeGitAnswers) {
  const Seeded s = seed("github.com", "octo/tool");
  backend.set_hook([&](const test::GitRequest& req) -> std::optional<test::FakeReply> {
    // Runs before git reads its refs, so the listing already shows the first commit although the
    // seed left main at the second. This lets a test imitate a change on the server between two
    // steps.
    if (!req.push()) git_in(req.folder, {"update-ref", "refs/heads/main", s.first});
    EXPECT_EQ(req.repo, "octo/tool");
    // Returning nothing hands the request on to git, in contrast to a hook that supplies its own
    // reply.
    return std::nullopt;
  });
  EXPECT_EQ(git_ls_remote(url("github.com", "octo", "tool"), {}).refs.at("refs/heads/main"), s.first);
}

}  // namespace
}  // namespace kestrin
