/*
 * Runs the resumable Drive upload against a fake Google on loopback and checks its requests, retry
 * waits, progress steps and failure texts. An upload opens a session with a POST, then sends the
 * file in PUT chunks to the address the session gave. Tests bend the replies through on_chunk for
 * chunks and intercept for the session request. make_file writes the source, upload runs the
 * transfer on the engine's state, and chunks, ranges and step read back what came of it. The
 * fixture's cancel token goes into each upload, so a cancel test has to assign it first.
 */
#include "cloud/drive_upload.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "cloud/google_client.hpp"
#include "google_fakes.hpp"
#include "support/engine_fixture.hpp"
#include "support/fake_google.hpp"
#include "support/fake_server.hpp"

namespace kestrin {
namespace {

using namespace std::chrono_literals;
using test::FakeChunk;
using test::FakeGoogle;
using test::FakeReply;
using test::FakeRequest;

// The ranges expected below are written out for chunks of 8388608 bytes: a file of kChunk + 1
// bytes splits into 0-8388607 and the single byte 8388608. Another chunk size needs new literals
// in the case table.
constexpr std::uint64_t kChunk = kUploadChunkSize;
constexpr const char* kRepo = "octo/one#main";

// The i / 4099 term keeps the bytes from simply repeating every 251 positions, so a chunk sent
// from a wrong offset shows up in the comparison. A different seed below 251 changes every byte:
// with seed 7 the first byte is 7 instead of 0.
std::string pattern(std::uint64_t size, int seed = 0) {
  std::string out(static_cast<std::size_t>(size), '\0');
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((i * 131 + i / 4099 + seed) % 251);
  return out;
}

using ChunkHook = std::function<std::optional<FakeReply>(const FakeChunk&)>;

class DriveUploadTest : public test::EngineFixture {
 protected:
  void SetUp() override {
    AppConfig config;
    config.repos = {test::make_repo("octo", "one")};
    start(std::move(config));
    folder = google.add_folder("Git", "root");
  }

  // A file whose modification time lies an hour back, as the files of a backup do: a rewrite then
  // always changes it.
  std::filesystem::path make_file(const std::string& content, const std::string& name = "one.bundle") {
    const auto path = dir / name;
    dir.write(name, content);
    // A write sets the current time, so going back an hour makes a later rewrite visible even
    // where the file system stores coarse times.
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) - 1h);
    return path;
  }

  // A null `waits` falls back to the fixture's sleeper; a test that compares the waits passes its
  // own, which holds nothing from earlier uploads. The cancel token is read from the member at the
  // time of the call.
  Result<std::string, UploadFailure> upload(const std::filesystem::path& path,
                                            std::optional<std::string> prefix = std::nullopt,
                                            Sleeper* waits = nullptr) {
    DriveUpload u;
    u.access_token = FakeGoogle::kAccessToken;
    u.file = path;
    u.name = path.filename().string();
    u.parent_id = folder;
    u.repo_id = kRepo;
    u.release_prefix = std::move(prefix);
    return upload_resumable(*state, u, waits ? *waits : sleeper, cancel);
  }

  // Picks the PUT requests, which leaves out the POST that opens the session. The list covers
  // everything since the last clear_requests, so a test with several uploads clears between them
  // where it counts chunks.
  std::vector<FakeRequest> chunks() const {
    std::vector<FakeRequest> out;
    for (auto& r : server.requests())
      if (r.method == "PUT") out.push_back(r);
    return out;
  }
  std::vector<std::string> ranges() const {
    std::vector<std::string> out;
    for (auto& r : chunks()) out.push_back(r.header("Content-Range"));
    return out;
  }
  // The activity is held in a local variable because get_if returns a pointer into it. Any state
  // other than mirroring gives a text that matches no expected step.
  std::string step() const {
    auto activity = state->repo_activity(kRepo);
    auto* m = std::get_if<RepoMirroring>(&activity);
    return m ? m->step : "(not mirroring)";
  }

  test::GoogleFakes fakes;
  test::FakeServer& server = fakes.server;
  FakeGoogle& google = fakes.google;
  test::FakeSleeper sleeper;
  CancelToken cancel;
  std::string folder;
};

// Answers with `reply` for the chunk requests whose index `when` accepts.
ChunkHook answer(std::function<bool(int)> when, FakeReply reply) {
  // An empty optional leaves the chunk to the fake, which then stores it and answers by itself.
  // With first_n(3) the chunk requests 0, 1 and 2 get `reply` and request 3 is handled normally.
  return [when, reply](const FakeChunk& c) -> std::optional<FakeReply> {
    if (!when(c.index)) return std::nullopt;
    return reply;
  };
}
auto first_n(int n) {
  return [n](int index) { return index < n; };
}

TEST_F(DriveUploadTest, ChunksResumesAndRetries) {
  FakeReply incomplete_no_range = FakeReply::text("", 308);
  // The end of a Range is inclusive: 0-4194303 says that 4194304 bytes arrived, half of the first
  // chunk. The next chunk must therefore start at 4194304, and with 8388608 bytes it just reaches
  // the end of the 12 MiB file.
  FakeReply resumed_half = FakeReply::text("", 308).header("Range", "bytes=0-4194303");
  FakeReply unavailable = FakeGoogle::error_reply(503, "Service Unavailable");
  const std::uint64_t mib = 1 << 20;
  struct Case {
    const char* name;
    std::uint64_t size;
    ChunkHook hook;
    std::optional<std::string> failure;  // a text, or a prefix of it ending in "…"
    std::vector<std::string> ranges;
    std::vector<std::chrono::milliseconds> sleeps;
  };
  const std::vector<Case> cases = {
      {"zero bytes", 0, nullptr, std::nullopt, {"bytes */0"}, {}},
      {"zero bytes answered 308",
       0,
       answer(first_n(1), incomplete_no_range),
       "Hochladen unvollständig.",
       {"bytes */0"},
       {}},
      {"one byte past a chunk",
       kChunk + 1,
       nullptr,
       std::nullopt,
       {"bytes 0-8388607/8388609", "bytes 8388608-8388608/8388609"},
       {}},
      {"Google holds half the first chunk",
       12 * mib,
       answer(first_n(1), resumed_half),
       std::nullopt,
       {"bytes 0-8388607/12582912", "bytes 4194304-12582911/12582912"},
       {}},
      {"four 308 without Range",
       mib,
       answer(first_n(99), incomplete_no_range),
       "Google nimmt die Datei nicht an (Hochladen kommt nicht voran).",
       std::vector<std::string>(4, "bytes 0-1048575/1048576"),
       {}},
      {"503 three times, then done",
       mib,
       answer(first_n(3), unavailable),
       std::nullopt,
       std::vector<std::string>(4, "bytes 0-1048575/1048576"),
       {2s, 4s, 8s}},
      {"503 four times",
       mib,
       answer(first_n(4), unavailable),
       "Google meldet Fehler 503",
       std::vector<std::string>(4, "bytes 0-1048575/1048576"),
       {2s, 4s, 8s}},
      {"two dropped connections",
       mib,
       answer(first_n(2), FakeReply::dropped()),
       std::nullopt,
       std::vector<std::string>(3, "bytes 0-1048575/1048576"),
       {2s, 4s}},
      {"four dropped connections",
       mib,
       answer(first_n(4), FakeReply::dropped()),
       "Netzwerkfehler: …",
       std::vector<std::string>(4, "bytes 0-1048575/1048576"),
       {2s, 4s, 8s}},
      {"a 308 that claims more than was sent",
       mib,
       answer(first_n(1), FakeReply::text("", 308).header("Range", "bytes=0-99999999")),
       "…: Datei hat sich während des Hochladens verändert.",
       {"bytes 0-1048575/1048576"},
       {}},
      {"a refused chunk",
       mib,
       answer(first_n(1), FakeGoogle::error_reply(403, "The user's Drive storage quota")),
       "Google Drive ist voll oder das Kontingent ist erschöpft (The user's Drive storage quota)",
       {"bytes 0-1048575/1048576"},
       {}},
      {"done without an id",
       mib,
       answer(first_n(1), FakeReply::json(R"({"kind":"drive#file"})", 201)),
       "Hochladen ohne Bestätigung beendet.",
       {"bytes 0-1048575/1048576"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    test::FakeSleeper waits;
    // Replaces the hook of the previous case; a null hook leaves all chunks to the fake.
    google.on_chunk(c.hook);
    const std::string content = pattern(c.size);
    const auto path = make_file(content);
    auto done = upload(path, std::nullopt, &waits);

    EXPECT_EQ(ranges(), c.ranges);
    EXPECT_EQ(waits.sleeps(), c.sleeps);
    // The bearer token belongs to the session request alone, so repeated and resumed chunks are
    // checked here too.
    for (const FakeRequest& put : chunks()) EXPECT_FALSE(put.has_header("Authorization"));
    if (c.failure) {
      ASSERT_FALSE(done.ok());
      EXPECT_FALSE(done.error().cancelled);
      const std::string& want = *c.failure;
      // The ellipsis takes several bytes in UTF-8, so its length comes from a string's size() and
      // not from counting one character. At the front it stands for any beginning, such as the
      // file's path, and at the end for any remainder, such as the wording of a network error.
      if (want.starts_with("…"))
        EXPECT_TRUE(done.error().text.ends_with(want.substr(std::string("…").size()))) << done.error().text;
      else if (want.ends_with("…"))
        EXPECT_TRUE(done.error().text.starts_with(want.substr(0, want.size() - std::string("…").size())))
            << done.error().text;
      else
        EXPECT_EQ(done.error().text, want);
      continue;
    }
    ASSERT_TRUE(done.ok()) << done.error().text;
    auto file = google.item(done.value());
    ASSERT_TRUE(file);
    EXPECT_EQ(file->name, "one.bundle");
    EXPECT_EQ(file->parents, std::vector<std::string>{folder});
    // Compared through EXPECT_TRUE so that a mismatch doesn't print megabytes of both strings.
    // This is the check that a resumed file was put together without a gap or an overlap.
    EXPECT_TRUE(file->content == content);
    EXPECT_EQ(step(), "Drive · hochladen 100 %");
  }
}

TEST_F(DriveUploadTest, TheSessionNamesTheFileAndOnlyItCarriesTheToken) {
  const auto path = make_file(pattern(300'000));
  auto done = upload(path, "Release v1.2 · app.tar.gz");
  ASSERT_TRUE(done.ok()) << done.error().text;
  const auto requests = server.requests();
  // 300000 bytes fit into one chunk, so the whole upload is the session POST followed by a single
  // PUT.
  ASSERT_EQ(requests.size(), 2u);
  const FakeRequest& session = requests[0];
  EXPECT_EQ(session.method, "POST");
  EXPECT_EQ(session.target, "/upload/drive/v3/files?uploadType=resumable&fields=id");
  EXPECT_EQ(session.header("Authorization"), std::string("Bearer ") + FakeGoogle::kAccessToken);
  EXPECT_EQ(session.header("X-Upload-Content-Length"), "300000");
  EXPECT_EQ(session.header("X-Upload-Content-Type"), "application/octet-stream");
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  // Comparing parsed JSON leaves the order of the keys open.
  EXPECT_EQ(nlohmann::json::parse(session.body),
            (nlohmann::json{{"name", "one.bundle"}, {"parents", nlohmann::json::array({folder})}}));
  EXPECT_FALSE(requests[1].has_header("Authorization"));
  EXPECT_EQ(requests[1].header("Content-Length"), "300000");
  EXPECT_FALSE(requests[1].has_header("Transfer-Encoding"));
  // The release prefix takes the place of "Drive · hochladen"; the percentage follows it
  // unchanged.
  EXPECT_EQ(step(), "Release v1.2 · app.tar.gz 100 %");

  set_ui_english(true);
  auto english = upload(make_file("x", "two.bundle"));
  // The language is global to the process, so it goes back before the assertion, which would leave
  // the test on failure.
  set_ui_english(false);
  ASSERT_TRUE(english.ok());
  EXPECT_EQ(step(), "Drive · uploading 100 %");
}

// With 12 MiB to send, the first chunk counts as 8 of 12 MiB, 66 % after rounding down. The reply
// then confirms only 4 MiB, so the step falls back to 33 % before the second chunk brings it to
// 100 %. Progress may go down, and the order of the events is part of what is checked.
TEST_F(DriveUploadTest, ProgressFollowsWhatGoogleHolds) {
  google.on_chunk(answer(first_n(1), FakeReply::text("", 308).header("Range", "bytes=0-4194303")));
  // Drops the events sent before the upload, so that the list holds its steps alone.
  sink.clear();
  ASSERT_TRUE(upload(make_file(pattern(12 << 20))).ok());
  std::vector<std::string> steps;
  for (const auto& e : sink.named("repo-updated")) steps.push_back(e.json()["activity"]["step"]);
  EXPECT_EQ(steps, (std::vector<std::string>{"Drive · hochladen 66 %", "Drive · hochladen 33 %",
                                             "Drive · hochladen 100 %"}));
}

TEST_F(DriveUploadTest, AFileThatChangesIsRefused) {
  const std::string changed = ": Datei hat sich während des Hochladens verändert.";
  // The size needs two chunks: the change happens while the first is being answered, and the
  // upload must notice it before it sends the second.
  const std::uint64_t size = kChunk + 1000;
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> change;
  };
  const std::vector<Case> cases = {
      {"grows", [](const std::filesystem::path& p) { std::ofstream(p, std::ios::app) << "more"; }},
      {"rewritten in place at the same size",
       [size](const std::filesystem::path& p) {
         // Opening for both reading and writing doesn't truncate, so the file keeps its size
         // throughout. The size can't give this change away; the modification time does, since
         // make_file set it an hour back.
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f << pattern(size, 7);
       }},
      {"shrinks", [](const std::filesystem::path& p) { std::filesystem::resize_file(p, 10); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    const auto path = make_file(pattern(size));
    // The hook refers to this round's case and path, both of which outlive the upload below. After
    // the change the fake still answers the chunk normally, so the refusal comes from the upload's
    // own check of the file.
    google.on_chunk([&](const FakeChunk&) -> std::optional<FakeReply> {
      c.change(path);
      return std::nullopt;
    });
    auto done = upload(path);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().text, path.string() + changed);
    EXPECT_EQ(chunks().size(), 1u);
  }
  EXPECT_EQ(google.items().size(), 1u);  // the folder alone

  auto missing = upload(dir / "missing.bundle");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, (dir / "missing.bundle").string() + ": No such file or directory");
}

TEST_F(DriveUploadTest, TheSessionAddressMustBeHttps) {
  // The session reply now carries an http address. It is treated like a missing one, with the same
  // text, and no chunk goes out to it.
  google.set_session_base("http://www.googleapis.com");
  auto plain = upload(make_file("data"));
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().text, "Google hat keine Upload-Adresse geliefert.");
  EXPECT_TRUE(chunks().empty());

  google.intercept([](const FakeRequest& r) -> std::optional<FakeReply> {
    if (r.method == "POST") return FakeReply::json("{}");  // 200 without Location
    return std::nullopt;
  });
  auto none = upload(make_file("data"));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text, no_upload_url_text());

  // A refused session request is reported with Google's error text for its status, not as a
  // missing address.
  google.intercept([](const FakeRequest& r) -> std::optional<FakeReply> {
    if (r.method == "POST") return FakeGoogle::error_reply(401, "Invalid Credentials");
    return std::nullopt;
  });
  auto refused = upload(make_file("data"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text,
            "Google-Zugang abgelaufen oder widerrufen – bitte das Drive-Konto neu verbinden.");
  // Nothing was cleared in between, so this covers all three uploads.
  EXPECT_TRUE(chunks().empty());
}

// Cancels the run the upload belongs to when it is asked to wait.
class CancellingSleeper final : public Sleeper {
 public:
  explicit CancellingSleeper(EngineState& state) : state_(state) {}
  // Returns at once and cancels during the wait, so the upload finds the cancel when it comes back
  // from waiting and before it tries again.
  void sleep_for(std::chrono::milliseconds) override { (void)state_.cancel_active_run(); }

 private:
  EngineState& state_;
};

TEST_F(DriveUploadTest, ACancelReachesTheUploadBetweenChunksInsideOneAndAfterAWait) {
  const std::string cancelled_text = "Abgebrochen.";
  // Each upload belongs to a run of its own, which the test cancels.
  auto new_run = [&] {
    // Clears the previous run, cancelled or not, so that the next one can be claimed. The token
    // returned belongs to the new run, and cancel_active_run reaches the upload through it.
    state->run.set(RunState{});
    return state->claim_run(RunState{}).value();
  };

  // Between chunks: the second chunk is never sent.
  cancel = new_run();
  google.on_chunk([&](const FakeChunk&) -> std::optional<FakeReply> {
    (void)state->cancel_active_run();
    return std::nullopt;
  });
  // One byte more than a chunk makes a second PUT necessary, which is the one that must not
  // appear.
  auto between = upload(make_file(pattern(kChunk + 1)));
  ASSERT_FALSE(between.ok());
  EXPECT_TRUE(between.error().cancelled);
  EXPECT_EQ(between.error().text, cancelled_text);
  EXPECT_EQ(chunks().size(), 1u);

  // Inside a chunk: the upload ends while Google has not answered yet.
  server.clear_requests();
  cancel = new_run();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Holds the reply back until the test releases it, so the cancel arrives while the request is
  // still open. The limit of 60 s keeps the handler from waiting for ever.
  google.on_chunk([&, released](const FakeChunk&) -> std::optional<FakeReply> {
    (void)state->cancel_active_run();
    released.wait_for(60s);
    return std::nullopt;
  });
  auto inside = upload(make_file(pattern(kChunk + 1)));
  release.set_value();
  ASSERT_FALSE(inside.ok());
  EXPECT_TRUE(inside.error().cancelled);
  EXPECT_EQ(inside.error().text, cancelled_text);

  // After a retry wait: no further attempt.
  server.clear_requests();
  cancel = new_run();
  // Nine 503 replies are more than the four attempts an upload makes, so a single chunk request
  // below can come only from the cancel.
  google.on_chunk(answer(first_n(9), FakeGoogle::error_reply(503, "Service Unavailable")));
  CancellingSleeper cancelling(*state);
  auto waited = upload(make_file("data"), std::nullopt, &cancelling);
  ASSERT_FALSE(waited.ok());
  EXPECT_TRUE(waited.error().cancelled);
  EXPECT_EQ(chunks().size(), 1u);

  set_ui_english(true);
  // The token still belongs to the run cancelled above, since no new one was claimed.
  auto english = upload(make_file("data"));  // cancelled before it starts
  set_ui_english(false);
  ASSERT_FALSE(english.ok());
  EXPECT_EQ(english.error().text, "Cancelled.");

  // No file came of any of them.
  for (const auto& item : google.items()) EXPECT_EQ(item.id, folder);
}

}  // namespace
}  // namespace kestrin
