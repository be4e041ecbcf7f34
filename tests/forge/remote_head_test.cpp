/*
 * Checks how a git ref advertisement becomes a list of branch heads and a default branch, first on
 * hand-built packets, then over HTTP. The reader tests pass text through read_pieces, which feeds
 * a RefAdvertisementReader until it reports that it is done and then asks it for the result. The
 * fixture tests put such bodies, some of them printed by a local git, on a fake server and call
 * read_remote_head. Expected messages are German unless a test switches the interface language, so
 * a test that switches it must restore it before others run.
 */
#include "forge/remote_head.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "forge/forge_requests.hpp"
#include "model/text.hpp"
#include "support/fake_server.hpp"
#include "support/printers.hpp"
#include "support/temp_dir.hpp"

namespace kestrin {

namespace {

using test::FakeNetwork;
using test::FakeReply;
using test::FakeServer;
using test::TempDir;
using Heads = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

// Frames a payload as one git packet: four hexadecimal digits of length, then the bytes. The
// length counts its own four digits, so "garbage\n" with 8 bytes becomes "000cgarbage\n". A
// payload must stay within 65531 bytes, because a fifth digit would be cut off by the buffer.
std::string pkt(std::string_view payload) {
  char len[5];
  std::snprintf(len, sizeof len, "%04zx", payload.size() + 4);
  return std::string(len) + std::string(payload);
}

// What a smart-HTTP server sends before the refs themselves.
const std::string kServiceLine = pkt("# service=git-upload-pack\n") + "0000";

// Three distinct ids of the usual 40 characters, so that an expectation shows which ref a value
// came from.
const std::string kA(40, 'a'), kB(40, 'b'), kC(40, 'c');

// Runs a shell command and returns its standard output. A command that exits with an error fails
// the test but still returns what it printed; if the pipe cannot be opened, the result is empty.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  // Output is read to its end before pclose waits for the child, which could otherwise block on a
  // full pipe. Appending by length keeps NUL bytes, which an advertisement contains.
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << command;
  return out;
}

// Drives the reader the way a download does. An error from feed ends the run at once, a true value
// means that no more input is wanted, and finish then builds the result or reports what is still
// incomplete.
Result<RemoteHeads, EngineError> read_pieces(const std::vector<std::string>& pieces) {
  RefAdvertisementReader reader;
  for (const auto& piece : pieces) {
    auto step = reader.feed(piece);
    if (!step) return fail(step.error());
    if (step.value()) break;
  }
  return reader.finish();
}

Result<RemoteHeads, EngineError> read_whole(const std::string& body) { return read_pieces({body}); }

// These texts match only while the interface language is German.
const EngineError kInvalid = EngineError::message("Ungültige Antwort von GitHub.");
const EngineError kTooLarge = EngineError::message("Unerwartet große Antwort von GitHub.");

TEST(RefAdvertisementReader, HeadsAndDefaultBranch) {
  struct Case {
    const char* name;
    std::string body;
    Heads heads;
    std::string default_branch;
  };
  // The NUL separates the ref name from the capabilities. It needs the explicit length, since "\0"
  // taken as a C string is empty.
  const std::string caps = std::string("\0", 1) + "multi_ack symref=HEAD:refs/heads/develop agent=git/2\n";
  // The default branch is chosen in this order: the last symref for HEAD, then main, then master,
  // then the first branch advertised. The symref target need not be among the heads, as "gone"
  // shows. Heads keep the order of the input. In the "+01d" row the sign takes one of the four
  // length characters: 0x1d is 29, which is 4 for the length, 11 for the id and 14 for the rest of
  // the line.
  const std::vector<Case> cases = {
      {"HEAD names develop",
       kServiceLine + pkt(kA + " HEAD" + caps) + pkt(kA + " refs/heads/develop\n") +
           pkt(kB + " refs/heads/main\n") + "0000",
       {{"develop", kA}, {"main", kB}},
       "develop"},
      {"master without HEAD",
       pkt(kA + " refs/heads/feature\n") + pkt(kB + " refs/heads/master\n") + "0000",
       {{"feature", kA}, {"master", kB}},
       "master"},
      {"main before master",
       pkt(kA + " refs/heads/feature\n") + pkt(kB + " refs/heads/master\n") + pkt(kC + " refs/heads/main\n") +
           "0000",
       {{"feature", kA}, {"master", kB}, {"main", kC}},
       "main"},
      {"else the first",
       pkt(kA + " refs/heads/b\n") + pkt(kB + " refs/heads/a\n"),
       {{"b", kA}, {"a", kB}},
       "b"},
      {"a later symref wins, unchecked against the heads",
       pkt(kA + " refs/heads/main" + std::string("\0", 1) +
           "symref=HEAD:refs/heads/x symref=HEAD:refs/heads/gone"),
       {{"main", kA}},
       "gone"},
      {"flush packets in the middle",
       pkt(kA + " refs/heads/a\n") + "0000" + "0000" + pkt(kB + " refs/heads/b\n"),
       {{"a", kA}, {"b", kB}},
       "a"},
      {"refs sorting before the branches are skipped",
       pkt(kA + " HEAD") + pkt(kA + " refs/backup/x\n") + pkt(kB + " refs/changes/1\n") +
           pkt(kB + " refs/heads\n") + pkt(kC + " refs/heads/main\n") + pkt(kC + " refs/tags/v1\n"),
       {{"main", kC}},
       "main"},
      {"the first ref after the branches ends the reading",
       pkt(kA + " refs/heads/main\n") + pkt(kB + " refs/pull/1/head\n") + "zzzz never parsed",
       {{"main", kA}},
       "main"},
      {"a line without a blank is skipped",
       pkt("garbage\n") + pkt(kA + " refs/heads/main\n"),
       {{"main", kA}},
       "main"},
      {"a leading + in the length",
       "+01d" + std::string(kA.substr(0, 11)) + " refs/heads/m" + "\n",
       {{"m", kA.substr(0, 11)}},
       "m"},
      {"invalid UTF-8 in a name",
       pkt(kA + " refs/heads/f\xFFo\n"),
       {{"f\xEF\xBF\xBDo", kA}},
       "f\xEF\xBF\xBDo"},
  };
  // The row that ends in "zzzz" proves that reading stops at refs/pull/1/head: those four
  // characters are no valid length and would turn the result into an error if they were parsed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_whole(c.body);
    ASSERT_TRUE(r.ok()) << engine_error_text(r.error());
    EXPECT_EQ(r->heads, c.heads);
    EXPECT_EQ(r->defaultBranch, c.default_branch);
  }
}

TEST(RefAdvertisementReader, FailuresAndEmptyRepositories) {
  // A readable advertisement without branches counts as an empty repository, while broken framing
  // is an invalid answer. Refs come sorted, so a tag in first place means that no branches exist,
  // and the main placed after it is not read. "0002" is refused because a length below 4 cannot
  // cover its own digits. In the last row "0040" announces 64 bytes, but just 44 are there.
  const std::vector<std::tuple<const char*, std::string, EngineError>> cases = {
      {"service line and flushes only", kServiceLine + "0000", EngineError::empty_repository()},
      {"nothing at all", "", EngineError::empty_repository()},
      {"a tag before any branch", kServiceLine + pkt(kA + " refs/tags/v1\n") + pkt(kA + " refs/heads/main\n"),
       EngineError::empty_repository()},
      {"only refs sorting before the branches",
       pkt(kA + " refs/changes/1\n") + pkt(kA + " refs/backup/x\n") + "0000",
       EngineError::empty_repository()},
      {"capabilities of an empty repository",
       pkt(std::string(40, '0') + " capabilities^{}" + std::string("\0", 1) + "agent=git/2\n") + "0000",
       EngineError::empty_repository()},
      {"a length that is not hexadecimal", "00g0" + kA, kInvalid},
      {"length 0002", "0002" + kA, kInvalid},
      {"length bytes that are not UTF-8",
       "\xC3\x28"
       "00" +
           kA,
       kInvalid},
      {"a minus in the length", "-004", kInvalid},
      {"a body cut inside a packet", pkt(kA + " refs/heads/main\n") + "0040" + kA, kInvalid},
  };
  for (const auto& [name, body, error] : cases) {
    SCOPED_TRACE(name);
    auto r = read_whole(body);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), error);
  }
}

TEST(RefAdvertisementReader, PacketsSplitAcrossPiecesReadAsWhole) {
  const std::string body = kServiceLine +
                           pkt(kA + " HEAD" + std::string("\0", 1) + "symref=HEAD:refs/heads/main\n") +
                           pkt(kA + " refs/heads/main\n") + pkt(kB + " refs/heads/next\n") + "0000";
  // Pieces of 1, 2 or 3 bytes cut through the four length digits themselves, the larger ones
  // mostly through payloads. The reader has to keep the unfinished rest until the next piece
  // arrives.
  for (size_t size : {1, 2, 3, 5, 7, 64}) {
    SCOPED_TRACE(size);
    std::vector<std::string> pieces;
    for (size_t i = 0; i < body.size(); i += size) pieces.push_back(body.substr(i, size));
    auto r = read_pieces(pieces);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->heads, (Heads{{"main", kA}, {"next", kB}}));
    EXPECT_EQ(r->defaultBranch, "main");
  }
}

TEST(RefAdvertisementReader, TheLimitCountsBytesHeldSinceTheBufferWasLastEmpty) {
  // All-"0" text is a run of flush packets; 1 MiB pieces end on a packet boundary.
  const std::string flushes(1u << 20, '0');
  // These pieces add up to more than 40 MiB, above the limit of 32 MiB, yet they pass because each
  // one is used up completely before the next is fed.
  std::vector<std::string> aligned(40, flushes);
  aligned.push_back(pkt(kA + " refs/heads/main\n"));
  EXPECT_TRUE(read_pieces(aligned).ok());

  // Three bytes ahead, every piece ends inside a packet: the buffer is never emptied.
  std::vector<std::string> shifted = {"000"};
  for (int i = 0; i < 32; ++i) shifted.push_back(flushes);
  auto r = read_pieces(shifted);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kTooLarge);
  // Swapping the last piece for one three bytes shorter gives 3 + 31 MiB + (1 MiB - 3), exactly
  // the limit, which is still accepted. The content is flush packets alone, hence the empty
  // repository.
  shifted.pop_back();
  shifted.push_back(std::string(flushes.size() - 3, '0'));  // exactly 32 MiB held
  EXPECT_EQ(read_pieces(shifted).error(), EngineError::empty_repository());
}

// The buffer limit bounds what one piece holds; a forge that streams branch after branch in small pieces is
// bounded by their number.
TEST(RefAdvertisementReader, AtMostAHundredThousandBranchHeads) {
  // The last count allowed and the first one refused. Exceeding it gives the same error as an
  // overfull buffer.
  for (const std::size_t count : {std::size_t{100'000}, std::size_t{100'001}}) {
    SCOPED_TRACE(count);
    std::vector<std::string> pieces{kServiceLine};
    std::string piece;
    for (std::size_t i = 0; i < count; ++i) {
      piece += pkt(kA + " refs/heads/b" + std::to_string(i) + "\n");
      // Pieces of little more than 64 KiB stay far below the buffer limit, so the number of
      // branches alone can cause the failure. The clear gives the moved-from string a known empty
      // state before it is filled again.
      if (piece.size() > 64 * 1024) pieces.push_back(std::move(piece)), piece.clear();
    }
    pieces.push_back(piece + "0000");
    auto r = read_pieces(pieces);
    if (count == 100'000) {
      ASSERT_TRUE(r.ok()) << engine_error_text(r.error());
      EXPECT_EQ(r.value().heads.size(), count);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), kTooLarge);
    }
  }
}

TEST(RefAdvertisementReader, MessagesFollowTheLanguage) {
  const bool saved = ui_english();
  set_ui_english(true);
  // Both errors are made while English is active, because their text is fixed at that moment.
  auto bad = read_whole("0002");
  auto big = read_whole(std::string(kMaxAdvertisementBuffer + 1, '0'));
  // Restored ahead of the comparisons; the errors keep their English text regardless.
  set_ui_english(saved);
  EXPECT_EQ(bad.error(), EngineError::message("Invalid response from GitHub."));
  EXPECT_EQ(big.error(), EngineError::message("Unexpectedly large response from GitHub."));
}

TEST(FindRefValue, FirstExactMatch) {
  // The name "main" occurs twice to show that the earlier entry wins. Upper and lower case are
  // distinct, and the prefix "mai" finds nothing.
  Heads heads = {{"main", kA}, {"Main", kB}, {"main", kC}};
  EXPECT_EQ(find_ref_value(heads, "main"), kA);
  EXPECT_EQ(find_ref_value(heads, "Main"), kB);
  EXPECT_EQ(find_ref_value(heads, "mai"), std::nullopt);
}

// Gives each test its own server, network, client and temporary directory. The network is built
// from the server, so the server has to be declared before it: members are constructed in that
// order and destroyed in reverse.
class RemoteHeadTest : public ::testing::Test {
 protected:
  FakeServer server;
  FakeNetwork net{server};
  std::shared_ptr<HttpClient> client = HttpClient::create(engine_client_options()).value();
  TempDir dir;

  // The request target expected for owner octo and repository repo, with ".git" added to the name.
  static constexpr const char* kTarget = "/octo/repo.git/info/refs?service=git-upload-pack";

  // The advertisement real git makes for a local repository, as a server sends it.
  std::string advertise(const std::string& setup) {
    std::string repo = (dir / "repo").string();
    // The identity is passed on the command line so that commits work on a machine without any git
    // configuration.
    std::string git = "git -c user.name=t -c user.email=t@example.org -C " + repo;
    // The setup text is appended to the shell command as it is, so it must be empty or start with
    // " && ". Naming the first branch with -b makes the result independent of the machine's own
    // default.
    run("git init -q -b main " + repo + " && " + git + " commit -q --allow-empty -m one" + setup);
    // In this mode git prints the refs without the service line, which the HTTP side has to put in
    // front.
    return kServiceLine + run("git upload-pack --stateless-rpc --advertise-refs " + repo);
  }
  // Git ends the id with a line break, which must go before it can equal a head's value.
  std::string sha(const std::string& rev) {
    std::string out = run("git -C " + (dir / "repo").string() + " rev-parse " + rev);
    return out.substr(0, out.find('\n'));
  }
};

TEST_F(RemoteHeadTest, ReadsWhatRealGitAdvertises) {
  std::string git = " && git -c user.name=t -c user.email=t@example.org -C " + (dir / "repo").string();
  // Here develop is created before the second commit, so it points to HEAD~1 while main moves on
  // to HEAD. The other refs sort on both sides of the branches and must not show up among the
  // heads.
  std::string body = advertise(git + " branch develop" + git + " commit -q --allow-empty -m two" + git +
                               " update-ref refs/changes/1 HEAD~1" + git + " update-ref refs/backup/x HEAD" +
                               git + " tag v1" + git + " update-ref refs/pull/1/head HEAD");
  // Makes sure that git really advertised the refs sorting before the branches; otherwise the test
  // would pass without any skipping.
  ASSERT_NE(body.find("refs/changes/1"), std::string::npos);
  ASSERT_NE(body.find("refs/backup/x"), std::string::npos);
  FakeReply reply = FakeReply::text(body);
  reply.content_type = "application/x-git-upload-pack-advertisement";
  reply.chunked = true;
  reply.piece_size = 7;  // packets split across pieces
  server.on("GET", kTarget, reply, "github.com");

  auto r = read_remote_head(*client, "github.com", "octo", "repo", std::nullopt);
  ASSERT_TRUE(r.ok()) << engine_error_text(r.error()) << " " << r.error().detail();
  EXPECT_EQ(r->heads, (Heads{{"develop", sha("HEAD~1")}, {"main", sha("HEAD")}}));
  EXPECT_EQ(r->defaultBranch, "main");

  // One request is enough for heads and default branch together, and without a token no
  // credentials are sent.
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("User-Agent"), "git/2.47.0 (Kestrin)");
  EXPECT_FALSE(seen[0].has_header("Authorization"));
}

TEST_F(RemoteHeadTest, AnEmptyRepositoryFromRealGit) {
  std::string repo = (dir / "empty").string();
  // Without a commit the branch main exists in name only, so no head can be advertised. The server
  // still answers successfully; the error comes from reading the body.
  run("git init -q -b main " + repo);
  server.on("GET", kTarget,
            FakeReply::text(kServiceLine + run("git upload-pack --stateless-rpc --advertise-refs " + repo)));
  auto r = read_remote_head(*client, "github.com", "octo", "repo", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), EngineError::empty_repository());
}

TEST_F(RemoteHeadTest, BasicUserDependsOnTheHostAndNamesAreEncoded) {
  const std::string ok = pkt(kA + " refs/heads/main\n");
  // This answers whatever path is asked for, so a wrongly encoded address shows up in the recorded
  // target and not as a failed request.
  server.on("GET", "/*", FakeReply::text(ok));
  struct Case {
    std::string host, owner, name;
    std::optional<std::string> token;
    std::string target, authorization;
  };
  // GitHub's Basic credentials differ from those for the other hosts, and the spelling
  // "GitHub.COM" still selects them. A slash in the owner stays a path separator, while blanks,
  // question marks, hashes and percent signs are escaped within their segment: "a?b#c%" becomes
  // "a%3Fb%23c%25".
  const std::vector<Case> cases = {
      {"github.com", "octo", "repo", "tok", kTarget, "Basic eC1hY2Nlc3MtdG9rZW46dG9r"},
      {"GitHub.COM", "octo", "repo", "tok", kTarget, "Basic eC1hY2Nlc3MtdG9rZW46dG9r"},
      {"gitlab.com", "octo", "repo", "tok", kTarget, "Basic b2F1dGgyOnRvaw=="},
      {"gitlab.example.org", "group/sub team", "a?b#c%", "tok",
       "/group/sub%20team/a%3Fb%23c%25.git/info/refs?service=git-upload-pack", "Basic b2F1dGgyOnRvaw=="},
      {"gitlab.com", "octo", "repo", std::nullopt, kTarget, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.owner + "/" + c.name);
    server.clear_requests();
    auto r = read_remote_head(*client, c.host, c.owner, c.name, c.token);
    ASSERT_TRUE(r.ok()) << r.error().detail();
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, c.target);
    // A missing header reads as an empty string here, so has_header is needed to tell it from one
    // sent empty.
    EXPECT_EQ(seen[0].header("Authorization"), c.authorization);
    EXPECT_EQ(seen[0].has_header("Authorization"), c.token.has_value());
  }
  EXPECT_EQ(remote_head_request("github.com", "o", "n", std::nullopt).time_limit,
            std::chrono::milliseconds(40s));
}

TEST_F(RemoteHeadTest, StatusesAndBrokenBodies) {
  // 401 and 403 are reported like 404, even though a token is sent. 204 is an error as well: a
  // success status without an advertisement is of no use.
  const std::vector<std::pair<int, EngineError>> statuses = {
      {401, EngineError::not_found()},      {403, EngineError::not_found()},
      {404, EngineError::not_found()},      {429, EngineError::rate_limited()},
      {204, EngineError::http_status(204)}, {500, EngineError::http_status(500)},
  };
  for (const auto& [status, error] : statuses) {
    // A separate owner for each status gives it an address and a reply of its own.
    std::string owner = "s" + std::to_string(status);
    FakeReply reply = FakeReply::text("", status);
    // The reset time is offered in each reply, but the error expected for 429 carries none.
    reply.headers = {{"x-ratelimit-reset", "86400"}};
    server.on("GET", "/" + owner + "/repo.git/info/refs?service=git-upload-pack", reply);
    auto r = read_remote_head(*client, "github.com", owner, "repo", "tok");
    ASSERT_FALSE(r.ok()) << status;
    EXPECT_EQ(r.error(), error) << status;
  }

  // The connection ends after 1000 of 5034 bytes. What did arrive is flush packets, which on their
  // own would read as an empty repository, so the transport failure has to take precedence.
  FakeReply dropped = FakeReply::text(kServiceLine + std::string(5000, '0'));
  dropped.piece_size = 100;
  dropped.drop_after = 1000;
  server.on("GET", "/cut/repo.git/info/refs?service=git-upload-pack", dropped);
  auto r = read_remote_head(*client, "github.com", "cut", "repo", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), EngineErrorKind::Offline);
  EXPECT_NE(r.error().detail().find("curl code"), std::string::npos);

  // A web page sent with a success status fails at its first four characters, "<htm", which are
  // not a hexadecimal length.
  server.on("GET", "/bad/repo.git/info/refs?service=git-upload-pack", FakeReply::text("<html>"));
  EXPECT_EQ(read_remote_head(*client, "github.com", "bad", "repo", std::nullopt).error(), kInvalid);
}

}  // namespace
}  // namespace kestrin
