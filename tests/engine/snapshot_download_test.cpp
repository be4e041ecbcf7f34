/*
 * Drives check_repository and run_repo_job from the published refs to the stored ZIP, with a fake
 * server in place of the forge and a temporary backup folder. A test has to set the archive reply,
 * start the engine and write older versions before it runs the check. The refs name the head
 * commit, the archive is fetched under that commit, and the result is judged by the names and
 * bytes in the folder, the record, the log and the events. The fixture's clock fixes the stamp in
 * a new file's name.
 */
#include "engine/snapshot_download.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "engine/repo_check.hpp"
#include "engine/repo_jobs.hpp"
#include "support/engine_fixture.hpp"
#include "support/fake_server.hpp"
#include "support/forge_archive.hpp"
#include "support/patience.hpp"
#include "support/printers.hpp"

namespace kestrin {
namespace {

using namespace std::chrono_literals;
using test::FakeReply;
using test::FakeRequest;
namespace fs = std::filesystem;

const std::string kId = "octo/tool#main";
const EngineError kNotAZip = EngineError::message("GitHub hat kein gültiges ZIP-Archiv geliefert.");
const EngineError kIncomplete = EngineError::message("Der Download ist unvollständig.");

// One archive of a real repository for the whole suite: git is slow to start.
const test::GitArchive& archive() {
  // Built on first use and then shared. The repository folder object ends with the lambda; tests
  // need only the zip bytes and the commit that the result carries.
  static const test::GitArchive a = [] {
    test::TempDir repo;
    return test::make_git_archive(repo.path());
  }();
  return a;
}

class SnapshotDownloadTest : public test::EngineFixture {
 protected:
  SnapshotDownloadTest() {
    // The check learns the head from these refs, so it is the commit of the shared archive. The
    // wildcard below answers GitHub API requests with an empty object.
    serve_refs("github.com", "/octo/tool.git/info/refs?service=git-upload-pack");
    server.on("GET", "/repos/*", FakeReply::json("{}"));
  }
  ~SnapshotDownloadTest() override { state.reset(); }

  std::string commit() const { return archive().commit; }
  std::string sha7() const { return commit().substr(0, 7); }
  // The name a download at the fixture's clock gets (01:00 in Berlin).
  std::string new_name() const { return "tool_main_2026-01-01_010000_" + sha7() + ".zip"; }
  std::string archive_target() const { return "/octo/tool/zip/" + commit(); }

  void serve_refs(const std::string& host, const std::string& target) {
    server.on("GET", target, FakeReply::text(test::ref_advertisement({{"main", commit()}}, "main")), host);
  }
  // A later call replaces the reply of an earlier one, which lets the loops below serve a
  // different archive in each round.
  void serve_archive(FakeReply reply) { server.on("GET", archive_target(), reply, "codeload.github.com"); }
  static FakeReply zip_reply(std::string body) {
    FakeReply r = FakeReply::text(std::move(body));
    r.content_type = "application/zip";
    return r;
  }

  // Each call gives a new engine with a fresh record but leaves the backup folder as it is. Loops
  // that need an empty folder remove it first.
  void start_with(RepoEntry r = test::make_repo("octo", "tool"), std::uint32_t keep = 3) {
    AppConfig config;
    config.settings.backup_dir = backup();
    config.settings.keep_versions = keep;
    config.repos.push_back(std::move(r));
    start(std::move(config));
  }
  // The content need not be a ZIP, since versions are recognised by the stamp and the seven commit
  // characters in their names.
  void put_version(const std::string& stamp, const std::string& sha, const std::string& content = "old") {
    dir.write("backup/octo/tool/tool_main_" + stamp + "_" + sha.substr(0, 7) + ".zip", content);
  }

  Result<RepoOutcome, EngineError> check(UpdateMode mode = UpdateMode::Update,
                                         std::optional<CancelToken> cancel = std::nullopt) {
    auto claim = RepoClaim::take(*state, kId);
    EXPECT_TRUE(claim);
    return check_repository(*state, *claim, permits, mode, cancel.value_or(state->quit_token()));
  }
  // Every name in the repository folder, hidden ones included.
  std::set<std::string> files() const {
    std::set<std::string> names;
    // With the error code, a folder that does not exist gives an empty set instead of an
    // exception, as after a check cancelled before it wrote anything.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(backup() / "octo" / "tool", ec))
      names.insert(e.path().filename().string());
    return names;
  }
  std::vector<std::string> log_messages() const {
    std::vector<std::string> out;
    for (const LogEntry& e : state->log().entries()) out.push_back(e.level + " " + e.message);
    return out;
  }

  test::FakeServer server;
  test::FakeNetwork net{server};
  DownloadPermits permits{1};
};

TEST_F(SnapshotDownloadTest, GitArchiveWithItsCommentIsStoredAndRecorded) {
  serve_archive(zip_reply(archive().zip));
  start_with();
  const auto got = check();
  ASSERT_TRUE(got.ok()) << ::testing::PrintToString(got.error());
  EXPECT_EQ(*got, RepoOutcome::Updated);
  EXPECT_EQ(files(), (std::set<std::string>{new_name(), "Repository.url"}));
  EXPECT_TRUE(dir.read("backup/octo/tool/" + new_name()) == archive().zip);
  EXPECT_EQ(state->find_repo(kId)->remote.last_download_at, clock.now());
  ASSERT_FALSE(state->log().entries().empty());
  const LogEntry line = state->log().entries().front();
  EXPECT_EQ(line.level, "success");
  EXPECT_EQ(line.repo, "octo/tool");
  EXPECT_EQ(line.message, "Erste Sicherung erstellt (" + format_size(archive().zip.size()) + ")");
}

TEST_F(SnapshotDownloadTest, FailuresLeaveTheStoredVersionsAlone) {
  const std::string& zip = archive().zip;
  const std::string html = "<!DOCTYPE html><html><body>Sign in</body></html>";
  FakeReply one_byte_pieces = FakeReply::text(html);
  one_byte_pieces.piece_size = 1;
  FakeReply dropped = zip_reply(zip);
  dropped.drop_after = zip.size() / 2;
  // Without an announced length only the missing final chunk shows that the body was cut, here ten
  // bytes early.
  FakeReply chunked_dropped = zip_reply(zip);
  chunked_dropped.chunked = true;
  chunked_dropped.drop_after = zip.size() - 10;
  struct Case {
    std::string name;
    FakeReply reply;
    std::optional<EngineErrorKind> kind;  // for errors whose text carries a detail
    std::optional<EngineError> error;
  };
  // The first bytes decide between the two texts: a page or a lone P is no ZIP, while an empty
  // body or a proper start with a wrong end is incomplete. An end record takes 22 bytes, so 21
  // cannot hold one. The archive ends in a comment whose length that record states, so losing 5
  // bytes or 1, or gaining four, no longer fits.
  const std::vector<Case> cases = {
      {"not found", FakeReply::text("no", 404), std::nullopt, EngineError::not_found()},
      {"refused", FakeReply::text("no", 403), std::nullopt, EngineError::not_found()},
      {"rate limited", FakeReply::text("slow", 429), std::nullopt, EngineError::rate_limited()},
      {"server error", FakeReply::text("oops", 502), std::nullopt, EngineError::http_status(502)},
      {"an HTML page", FakeReply::text(html), std::nullopt, kNotAZip},
      {"an HTML page one byte at a time", one_byte_pieces, std::nullopt, kNotAZip},
      {"one byte", zip_reply("P"), std::nullopt, kNotAZip},
      {"empty body", zip_reply(""), std::nullopt, kIncomplete},
      {"21 bytes", zip_reply(zip.substr(0, 21)), std::nullopt, kIncomplete},
      {"cut in the middle", zip_reply(zip.substr(0, zip.size() / 2)), std::nullopt, kIncomplete},
      {"cut inside the comment", zip_reply(zip.substr(0, zip.size() - 5)), std::nullopt, kIncomplete},
      {"one byte short", zip_reply(zip.substr(0, zip.size() - 1)), std::nullopt, kIncomplete},
      {"trailing junk", zip_reply(zip + "junk"), std::nullopt, kIncomplete},
      {"connection drops before the announced length", dropped, EngineErrorKind::Offline, std::nullopt},
      {"chunked body cut off", chunked_dropped, EngineErrorKind::Offline, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(backup());
    // One version is the limit, so a pruning step that ran in spite of the failure would delete
    // the old file.
    start_with(test::make_repo("octo", "tool"), 1);
    put_version("2025-12-01_120000", std::string(40, 'b'));
    const std::set<std::string> before = files();
    serve_archive(c.reply);
    const auto got = check();
    ASSERT_FALSE(got.ok());
    if (c.error) {
      EXPECT_EQ(got.error(), *c.error);
    }
    if (c.kind) {
      EXPECT_EQ(got.error().kind(), *c.kind);
    }
    // Neither a new version nor a left-over download file, and the older version is not pruned.
    EXPECT_EQ(files(), before);
    EXPECT_EQ(state->find_repo(kId)->remote.last_download_at, std::nullopt);
  }
}

TEST_F(SnapshotDownloadTest, EmptyZipIsStored) {
  // The smallest ZIP there is: an end record of 4 + 18 = 22 bytes and no entries. It starts with
  // PK 5 6 and not with the PK 3 4 of a file entry, so the check of the first bytes must accept
  // both.
  const std::string empty_zip = std::string("PK\x05\x06", 4) + std::string(18, '\0');
  serve_archive(zip_reply(empty_zip));
  start_with();
  ASSERT_TRUE(check().ok());
  EXPECT_EQ(dir.read("backup/octo/tool/" + new_name()), empty_zip);
}

// Many times the write buffer and more than two of the runs sent on to the disk while the body arrives, in
// pieces that fit none of their sizes, with a length and chunked: what is stored is the body, byte for byte.
TEST_F(SnapshotDownloadTest, ALargeArchiveInUnevenPiecesIsStoredByteForByte) {
  std::string zip = "PK\x03\x04";
  zip.resize(20u << 20);
  // The term i / 7919 shifts the pattern every 7919 bytes; i * 131 alone would repeat after 251,
  // and a lost or swapped block could go unnoticed. At i = 4 the value is 524 % 251 = 22.
  for (std::size_t i = 4; i < zip.size(); ++i) zip[i] = static_cast<char>((i * 131 + i / 7919) % 251);
  // A 22-byte end record whose last two bytes give the comment length, low byte first: 28 hex is
  // 40, the length of the commit. The explicit size 2 keeps the zero byte, which would end a plain
  // literal.
  zip += std::string("PK\x05\x06", 4) + std::string(16, '\0') + std::string("\x28\x00", 2) + commit();
  start_with();
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with a length");
    FakeReply reply = zip_reply(zip);
    reply.piece_size = 100'003;
    reply.chunked = chunked;
    serve_archive(reply);
    // The second round finds the head already stored, and Force is what makes it download again.
    // It renews the file under the same name, so one ZIP remains.
    const auto got = check(UpdateMode::Force);
    ASSERT_TRUE(got.ok()) << ::testing::PrintToString(got.error());
    EXPECT_EQ(files(), (std::set<std::string>{new_name(), "Repository.url"}));
    EXPECT_TRUE(dir.read("backup/octo/tool/" + new_name()) == zip);
  }
}

TEST_F(SnapshotDownloadTest, FallbackToTheApiOnlyWithAToken) {
  struct Case {
    std::string name;
    bool token;
    int api_status;
    std::optional<EngineError> error;  // none: stored
    std::size_t archive_requests;
  };
  // The first request goes out without the token. Its 404 leads to the API only if a token is set,
  // and then the API's answer counts, good or bad. Without a token the first error stands,
  // although the API would have delivered.
  const std::vector<Case> cases = {
      {"token, API delivers", true, 200, std::nullopt, 2},
      {"token, API refuses too", true, 404, EngineError::not_found(), 2},
      {"no token", false, 200, EngineError::not_found(), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(backup());
    start_with();
    if (c.token) state->config.with([](AppConfig& a) { a.settings.github_token = Secret::of("tok"); });
    serve_archive(FakeReply::text("no", 404));
    FakeReply api = zip_reply(archive().zip);
    api.status = c.api_status;
    server.on("GET", "/repos/octo/tool/zipball/" + commit(), api, "api.github.com");
    server.clear_requests();
    const auto got = check();
    if (c.error) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), *c.error);
    } else {
      ASSERT_TRUE(got.ok()) << ::testing::PrintToString(got.error());
      EXPECT_TRUE(dir.read("backup/octo/tool/" + new_name()) == archive().zip);
    }
    std::vector<FakeRequest> archive_requests;
    for (const FakeRequest& q : server.requests())
      if (q.path().find("/zip") != std::string::npos) archive_requests.push_back(q);
    ASSERT_EQ(archive_requests.size(), c.archive_requests);
    EXPECT_FALSE(archive_requests[0].has_header("Authorization"));
    EXPECT_EQ(archive_requests[0].header("User-Agent"), "Kestrin/2.1.0");
    if (c.archive_requests == 2) {
      EXPECT_EQ(archive_requests[1].header("Authorization"), "Bearer tok");
    }
  }
}

TEST_F(SnapshotDownloadTest, GitLabAddressesWithAndWithoutToken) {
  RepoEntry r = test::make_repo("grp/sub", "tool");
  r.id = kId;
  r.host = "gitlab.com";
  serve_refs("gitlab.com", "/grp/sub/tool.git/info/refs?service=git-upload-pack");
  // With a token the archive comes from the API, where the project path is one segment with its
  // slashes as %2F; without one it comes from the web address below.
  server.on("GET", "/api/v4/projects/grp%2Fsub%2Ftool/repository/archive.zip?sha=" + commit(),
            zip_reply(archive().zip), "gitlab.com");
  server.on("GET", "/grp/sub/tool/-/archive/" + commit() + "/tool-" + commit() + ".zip",
            zip_reply(archive().zip), "gitlab.com");
  for (const bool token : {true, false}) {
    SCOPED_TRACE(token);
    fs::remove_all(backup());
    start_with(r);
    if (token) state->config.with([](AppConfig& a) { a.settings.gitlab_token = Secret::of("gl"); });
    server.clear_requests();
    const auto got = check();
    ASSERT_TRUE(got.ok()) << ::testing::PrintToString(got.error());
    EXPECT_TRUE(dir.read("backup/gitlab.com/grp/sub/tool/" + new_name()) == archive().zip);
    const auto requests = server.requests();
    const FakeRequest& last = requests.back();
    // The archive is the last request of a check. Both comparisons turn with token: without one
    // the address must not be the API's and the token header must be empty.
    EXPECT_EQ(last.path().find("/api/v4/projects/grp%2Fsub%2Ftool/repository/archive.zip") == 0, token);
    EXPECT_EQ(last.header("PRIVATE-TOKEN"), token ? "gl" : "");
  }
}

TEST_F(SnapshotDownloadTest, NamesPruningAndLogLines) {
  const std::string other(40, 'c');
  struct Case {
    std::string name;
    UpdateMode mode;
    std::uint32_t keep;
    std::vector<std::pair<std::string, std::string>> stored;  // stamp, commit
    std::set<std::string> after;
    std::string message;
  };
  const std::string size = format_size(archive().zip.size());
  const std::string head = commit();
  const auto old_of = [](const std::string& stamp, const std::string& sha) {
    return "tool_main_" + stamp + "_" + sha.substr(0, 7) + ".zip";
  };
  // With keep at 1 the older files go, and the text names either the oldest or the count. The 2027
  // stamp sorts after the new file's, so pruning by stamp alone would delete the download just
  // made. In the fourth case the head sits in an older file: the new one replaces it although 5
  // may stay, and the other commit's file remains. Force keeps the name with its old stamp and
  // renews the content.
  const std::vector<Case> cases = {
      {"new head, oldest pruned",
       UpdateMode::Update,
       1,
       {{"2025-12-01_120000", other}},
       {"NEW"},
       "Neuer Stand " + sha7() + " gesichert (" + size + ") – älteste Sicherung entfernt"},
      {"two pruned",
       UpdateMode::Update,
       1,
       {{"2025-12-01_120000", other}, {"2025-11-01_120000", other}},
       {"NEW"},
       "Neuer Stand " + sha7() + " gesichert (" + size + ") – 2 alte Sicherungen entfernt"},
      {"clock set back: the new file stays",
       UpdateMode::Update,
       1,
       {{"2027-06-01_120000", other}},
       {"NEW"},
       "Neuer Stand " + sha7() + " gesichert (" + size + ") – älteste Sicherung entfernt"},
      {"went back to an older head",
       UpdateMode::Update,
       5,
       {{"2025-12-20_120000", other}, {"2025-12-01_120000", head}},
       {"NEW", old_of("2025-12-20_120000", other)},
       "Repository wurde auf Stand " + sha7() + " zurückgesetzt – Sicherung aktualisiert (" + size + ")"},
      {"force renews the same file",
       UpdateMode::Force,
       5,
       {{"2025-12-20_120000", head}},
       {old_of("2025-12-20_120000", head)},
       "Sicherung erneuert (" + size + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(backup());
    start_with(test::make_repo("octo", "tool"), c.keep);
    for (const auto& [stamp, sha] : c.stored) put_version(stamp, sha);
    serve_archive(zip_reply(archive().zip));
    const auto got = check(c.mode);
    ASSERT_TRUE(got.ok()) << ::testing::PrintToString(got.error());
    std::set<std::string> want{"Repository.url"};
    for (const std::string& n : c.after) want.insert(n == "NEW" ? new_name() : n);
    EXPECT_EQ(files(), want);
    const std::string stored_name = c.mode == UpdateMode::Force ? *c.after.begin() : new_name();
    EXPECT_TRUE(dir.read("backup/octo/tool/" + stored_name) == archive().zip);
    EXPECT_EQ(state->log().entries().front().message, c.message);
  }
}

TEST_F(SnapshotDownloadTest, CancelInsideTheTransferRemovesThePart) {
  FakeReply slow = zip_reply(archive().zip);
  slow.piece_size = 64;
  slow.piece_delay = 20ms;
  serve_archive(slow);
  start_with();
  put_version("2025-12-01_120000", std::string(40, 'b'));
  const std::set<std::string> before = files();
  const CancelToken cancel = state->quit_token();
  std::thread canceller([&] {
    // The download is first written under this hidden name, so its appearance shows that the
    // transfer has begun. The wait ends after 500 * 5 ms = 2.5 s of sleeping at the latest, and
    // the quit follows either way.
    const fs::path part = backup() / "octo" / "tool" / ("." + new_name() + ".part");
    for (int i = 0; i < 500 && !fs::exists(part); ++i) std::this_thread::sleep_for(5ms);
    state->request_quit();
  });
  const auto started = std::chrono::steady_clock::now();
  const auto got = check(UpdateMode::Update, cancel);
  // Joined before the first ASSERT, which may return: destroying a thread that is still joinable
  // ends the program.
  canceller.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), EngineError::cancelled());
  EXPECT_EQ(files(), before);
  // Ended within a piece or two, not after the whole slow body.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// The forge may take minutes to prepare a large archive, and a body may stall: a cancel then is still a
// cancel, never a lost connection, and leaves no trace.
TEST_F(SnapshotDownloadTest, CancelWhileTheForgeHoldsBackTheHeadOrTheBody) {
  struct Case {
    const char* name;
    std::chrono::milliseconds delay, piece_delay;
  } cases[] = {
      {"waiting for the first byte", 30s, 0ms},
      {"body stalled after its first piece", 0ms, 30s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReply held = zip_reply(archive().zip);
    held.delay = c.delay;
    held.piece_delay = c.piece_delay;
    held.piece_size = archive().zip.size() / 2;
    serve_archive(held);
    start_with();
    const fs::path part = backup() / "octo" / "tool" / ("." + new_name() + ".part");
    const bool body_stalls = c.piece_delay > 0ms;
    std::thread canceller([&] {
      // Until the archive request waits at the fake: before its head, or with the download file made
      // and the first piece sent.
      for (int i = 0; i < 2000; ++i) {
        const bool downloading = std::holds_alternative<RepoDownloading>(state->repo_activity(kId));
        // The part file tells the two cases apart: before the head arrives there is none, after
        // the first piece there is one. If that state is never seen, the loop gives up after 2000
        // * 5 ms = 10 s of sleeping and the cancel comes anyway.
        if (downloading && server.in_flight() > 0 && fs::exists(part) == body_stalls) break;
        std::this_thread::sleep_for(5ms);
      }
      std::this_thread::sleep_for(200ms);
      state->request_quit();
    });
    DownloadPermits one(1);
    // The whole job and not just check(), because turning the cancel into an outcome, without an
    // error in the record or the log, is part of what is tested.
    const auto outcome = run_repo_job(*state, kId, one, UpdateMode::Update, state->quit_token());
    canceller.join();
    EXPECT_EQ(outcome, RepoOutcome::Cancelled);
    const RepoEntry r = state->find_repo(kId).value();
    EXPECT_EQ(r.remote.error, std::nullopt);
    EXPECT_EQ(r.remote.last_download_at, std::nullopt);
    for (const std::string& name : files())
      EXPECT_FALSE(name.ends_with(".part") || name.ends_with(".zip")) << name;
    for (const LogEntry& e : state->log().entries()) EXPECT_NE(e.level, "error") << e.message;
    state.reset();
  }
}

TEST_F(SnapshotDownloadTest, CancelWhileWaitingForAPermit) {
  serve_archive(zip_reply(archive().zip));
  start_with();
  permits.acquire();  // another download of the same caller holds the only permit
  const CancelToken cancel = state->quit_token();
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    state->request_quit();
  });
  const auto got = check(UpdateMode::Update, cancel);
  canceller.join();
  permits.release();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), EngineError::cancelled());
  // The permit is awaited before anything is written: not even Repository.url exists.
  EXPECT_EQ(files(), std::set<std::string>{});
}

TEST_F(SnapshotDownloadTest, ProgressIsThrottledOnTheClock) {
  start_with();
  struct Step {
    std::chrono::milliseconds advance;
    std::uint64_t received;
    std::optional<std::uint64_t> total;
    bool reported;
  };
  // A report goes out when 120 ms have passed since the last one sent, not since the last call: 50
  // + 69 = 119 is held back and 1 more lets it through. Reaching the total overrides the limit
  // after only 10 ms.
  const std::vector<Step> steps = {
      {0ms, 0, 1000, true},      // the first report always goes out
      {50ms, 100, 1000, false},  //
      {69ms, 200, 1000, false},  // 119 ms after the last report
      {1ms, 300, 1000, true},    // 120 ms
      {10ms, 1000, 1000, true},  // the total reached goes out at once
  };
  DownloadProgress progress(*state, kId);
  sink.clear();
  std::size_t reports = 0;
  for (const Step& s : steps) {
    clock.advance(s.advance);
    progress.report(s.received, s.total);
    if (s.reported) ++reports;
    ASSERT_EQ(sink.count("repo-progress"), reports) << s.received;
  }
  const auto last = sink.named("repo-progress").back().json();
  EXPECT_EQ(last["id"], kId);
  EXPECT_EQ(last["activity"]["received"], 1000);
  EXPECT_EQ(last["activity"]["total"], 1000);
  // The speed is the average since the DownloadProgress was made: 50 + 69 + 1 + 10 = 130 ms.
  // Measured from the last report it would be 700 bytes in 10 ms.
  EXPECT_DOUBLE_EQ(last["activity"]["speed"].get<double>(), 1000 / 0.130);
  EXPECT_EQ(state->repo_activity(kId), RepoActivity(RepoDownloading{1000, 1000, 1000 / 0.130}));
  EXPECT_EQ(sink.count("repo-updated"), 0u);

  // Without a length nothing forces a report.
  DownloadProgress unknown(*state, kId);
  sink.clear();
  unknown.report(0, std::nullopt);
  clock.advance(10ms);
  unknown.report(500, std::nullopt);
  ASSERT_EQ(sink.count("repo-progress"), 1u);
  EXPECT_TRUE(sink.named("repo-progress")[0].json()["activity"]["total"].is_null());
}

TEST_F(SnapshotDownloadTest, WholeBodyInOnePieceReportsStartAndEnd) {
  serve_archive(zip_reply(archive().zip));
  start_with();
  sink.clear();
  // The test does not advance the clock during the check, so the interval alone would let out just
  // the report at 0. The last one goes out because the total is reached.
  ASSERT_TRUE(check().ok());
  const auto reports = sink.named("repo-progress");
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports.front().json()["activity"]["received"], 0);
  EXPECT_EQ(reports.back().json()["activity"]["received"], archive().zip.size());
}

TEST_F(SnapshotDownloadTest, AutomaticAnalysisOnlyWhenHandedAndWanted) {
  serve_archive(zip_reply(archive().zip));
  // The settings ask for an analysis in both rounds; only the function handed to the engine
  // differs. Without it the check still succeeds and nothing is analysed.
  for (const bool handed : {false, true}) {
    SCOPED_TRACE(handed);
    fs::remove_all(backup());
    start_with();
    state->config.with([](AppConfig& a) {
      a.settings.ai_auto = true;
      a.settings.ai_api_key = Secret::of(" key ");
    });
    std::atomic<int> analyses{0};
    if (handed) {
      state->set_auto_analysis([&](EngineState&, const std::string& id) {
        EXPECT_EQ(id, kId);
        ++analyses;
      });
    }
    ASSERT_TRUE(check().ok());
    // The analysis runs as a task, so the count is final only once the tasks are idle. The wait
    // also keeps analyses, captured by reference, in scope until its last use.
    ASSERT_TRUE(state->tasks().wait_idle(test::kPatience));
    EXPECT_EQ(analyses.load(), handed ? 1 : 0);
  }
}

}  // namespace
}  // namespace kestrin
