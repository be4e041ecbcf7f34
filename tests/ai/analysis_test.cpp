/*
 * Runs AI analyses against one fake server that plays both the forge and the AI vendor. A test
 * builds a config, starts the state with it, registers replies and triggers the analysis, then
 * checks the answer, the stored result, the requests, the events or the log. Where timing matters,
 * the vendor's handler waits at a shared gate, so that the test can act while a request is in
 * flight. The gate has to be opened before the tasks are waited for, and once open it stays open.
 */
#include "ai/analysis.hpp"

#include <gtest/gtest.h>

#include "ai/ai_test_support.hpp"
#include "ai/classification.hpp"
#include "ai/snapshot_overview.hpp"
#include "commands/command_test_support.hpp"
#include "engine/repo_jobs.hpp"
#include "support/fake_server.hpp"
#include "support/forge_archive.hpp"
#include "support/patience.hpp"
#include "support/zip_writer.hpp"

namespace kestrin {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeReply;
using test::FakeRequest;

// As long as a full commit hash, so it differs from the seven characters in snapshot names. The
// parentheses matter: braces would make a string of two characters.
const std::string kSha(40, 'c');
const std::string kKey = "sk-analysis";

class AnalysisTest : public test::CommandFixture {
 protected:
  ~AnalysisTest() override {
    // A test that ended early may leave handlers waiting at the gate. Opening it first lets them
    // finish, otherwise the wait for idle tasks would be held up by them.
    gate.open();
    tasks.wait_idle(test::kPatience);
    // The state belongs to the base class, whose members outlive the server, net and gate declared
    // here, so it has to be dropped by hand.
    state.reset();  // its tasks end before the fake server goes
  }

  // Answers every Messages request with `reply`, after `hold` has let it pass when it is given.
  void serve_messages(FakeReply reply, test::Gate* hold = nullptr) {
    // The handler keeps its own copy of the reply but only a pointer to the gate, so the gate must
    // live as long as requests can arrive.
    server.on(
        "POST", "/v1/messages",
        [reply, hold](const FakeRequest&) {
          if (hold) hold->pass();
          return reply;
        },
        "api.anthropic.com");
  }
  // Filters by path, so a count taken here ignores forge traffic, while server.requests() counts
  // both.
  std::vector<FakeRequest> messages() const {
    std::vector<FakeRequest> out;
    for (const FakeRequest& r : server.requests())
      if (r.path() == "/v1/messages") out.push_back(r);
    return out;
  }
  // Only the first message is read, and a body without that text throws instead of yielding an
  // empty string.
  static std::string user_message(const FakeRequest& r) {
    return json::parse(r.body)["messages"][0]["content"].get<std::string>();
  }

  // With `backup_dir` false no backup folder is set, so there are no snapshots to read and the
  // README has to come from the forge.
  AppConfig config_with(std::vector<RepoEntry> repos, bool backup_dir = true) {
    AppConfig config;
    if (backup_dir) config.settings.backup_dir = backup();
    config.settings.ai_api_key = Secret::of(kKey);
    config.repos = std::move(repos);
    return config;
  }
  // Without a branch of its own the entry follows default_branch, which makes "main" the effective
  // branch.
  static RepoEntry repo(std::string name = "tool", std::optional<std::string> branch = std::nullopt) {
    RepoEntry r = test::make_repo("octo", std::move(name), std::move(branch));
    r.remote.default_branch = "main";
    r.remote.sha = kSha;
    return r;
  }
  // The folder is fixed, so these files belong to the repository that repo() makes under its
  // default name.
  void put_zip(const std::string& file, std::vector<test::ZipEntry> entries) {
    std::filesystem::create_directories(backup() / "octo" / "tool");
    test::write_zip(backup() / "octo" / "tool" / file, entries);
  }
  // Keeps the log's own order, so front() is the latest line. Level and message are joined by one
  // space.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    for (const LogEntry& e : state->log().entries()) out.push_back(e.level + " " + e.message);
    return out;
  }
  // The `analyzing` flags of the "repo-updated" events, in order.
  std::vector<bool> analyzing_flags() const {
    std::vector<bool> out;
    for (const auto& e : sink.named("repo-updated")) out.push_back(e.json()["analyzing"].get<bool>());
    return out;
  }

  // Declared before net, which is built from it. Members are destroyed in reverse order, so the
  // server goes last of the three.
  test::FakeServer server;
  test::FakeNetwork net{server};
  test::Gate gate;
};

TEST_F(AnalysisTest, NewestSnapshotOfTheEffectiveBranchIsReadAndItsShaStored) {
  start(config_with({repo()}));
  // January is on the right branch but older, and March is newer but on "dev". Only the February
  // file passes both tests, so a mistake in either the date order or the branch filter shows up as
  // another hash.
  put_zip("tool_main_2026-01-01_010000_aaaaaaa.zip", {{"tool-old/README.md", "old"}});
  put_zip("tool_main_2026-02-01_010000_bbbbbbb.zip",
          {{"tool-new/README.md", "# Neu"}, {"tool-new/src/a.c", "a"}});
  put_zip("tool_dev_2026-03-01_010000_ddddddd.zip", {{"tool-dev/README.md", "other branch"}});
  serve_messages(FakeReply::json(test::messages_reply()));

  const json info = answer("ai_analyze", {{"id", "octo/tool"}});
  // The hash comes from the snapshot's file name, not from the remote's kSha: it names the commit
  // whose README was read.
  EXPECT_EQ(info["sha"], "bbbbbbb");
  EXPECT_EQ(info["title"], "Super Mario 64 – Decompilation");
  const auto sent = messages();
  ASSERT_EQ(sent.size(), 1u);
  const std::string message = user_message(sent[0]);
  EXPECT_NE(message.find("Branch: main\n"), std::string::npos);
  // The zip's outer folder "tool-new" is stripped and "src/a.c" is folded into "src/", so the list
  // shows the repository's top level.
  EXPECT_NE(message.find("Dateien/Ordner im Hauptverzeichnis:\nREADME.md, src/\n"), std::string::npos);
  EXPECT_NE(message.find("<readme datei=\"README.md\">\n# Neu\n</readme>"), std::string::npos);
  EXPECT_EQ(state->find_repo("octo/tool")->ai->sha, "bbbbbbb");
  // One analysis sends two updates: the flag is set when it begins and cleared when it ends.
  EXPECT_EQ(analyzing_flags(), (std::vector<bool>{true, false}));
  EXPECT_EQ(log_lines().front(),
            "success KI-Einordnung: Super Mario 64 – Decompilation (claude-replied · 12 + 34 Tokens)");
  EXPECT_EQ(state->log().entries().front().repo, "octo/tool");
  // Read straight after the answer, so the result must be on disk by the time the command returns.
  EXPECT_NE(test::read_file(state->paths().config_file).find("\"sha\": \"bbbbbbb\""), std::string::npos);
  // Nothing went to the forge: the snapshot had a README.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(AnalysisTest, WithoutSnapshotsTheReadmeComesFromTheForgeAtTheRemoteCommit) {
  start(config_with({repo()}, /*backup_dir=*/false));
  const std::string base = "/octo/tool/" + kSha + "/";
  server.on("GET", base + "README.md", FakeReply::text("missing", 404), "raw.githubusercontent.com");
  server.on("GET", base + "readme.md", FakeReply::text("klein geschrieben"), "raw.githubusercontent.com");
  serve_messages(FakeReply::json(test::messages_reply()));

  const json info = answer("ai_analyze", {{"id", "octo/tool"}});
  EXPECT_EQ(info["sha"], kSha);
  const auto sent = messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(user_message(sent[0]).find("<readme datei=\"readme.md\">\nklein geschrieben\n</readme>"),
            std::string::npos);
  const auto all = server.requests();
  // README.md with its 404, readme.md and the Messages call make three. The first name's failure
  // leads on to the next name, and the hit ends the search.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_FALSE(all[0].has_header("x-api-key"));  // the key goes to the AI vendor only
}

TEST_F(AnalysisTest, GitLabReadmeAddressAndItsLimits) {
  // The space in the owner must become "%20" while the slash between the groups stays, and the id
  // carries the host before a colon.
  RepoEntry lab = repo();
  lab.host = "gitlab.example.org";
  lab.owner = "group/sub team";
  lab.id = "gitlab.example.org:group/sub team/tool";
  start(config_with({lab}, false));
  EXPECT_EQ(forge_raw_file_url(lab, kSha, "README.md"),
            "https://gitlab.example.org/group/sub%20team/tool/-/raw/" + kSha + "/README.md");
  server.on("GET", "/group/sub%20team/tool/-/raw/" + kSha + "/README.md",
            FakeReply::text(std::string(300'000, 'r')), "gitlab.example.org");
  serve_messages(FakeReply::json(test::messages_reply()));
  answer("ai_analyze", {{"id", lab.id}});
  const auto sent = messages();
  ASSERT_EQ(sent.size(), 1u);
  // At most the README limit came; of it the excerpt's 12,000 characters went out.
  EXPECT_NE(user_message(sent[0]).find("hinweis=\"Auszug, gekürzt\""), std::string::npos);
  // The message shows no more than the excerpt, so the fetch is called directly to see the byte
  // limit itself: 300,000 bytes are offered and kReadmeMaxBytes arrive.
  const auto readme = fetch_forge_readme(state->client(), lab, kSha);
  ASSERT_TRUE(readme);
  EXPECT_EQ(readme->text.size(), kReadmeMaxBytes);
}

TEST_F(AnalysisTest, AnHtmlPageEndsTheReadmeSearch) {
  start(config_with({repo()}, false));
  FakeReply page = FakeReply::text("<html>Anmelden</html>");
  page.content_type = "text/html; charset=utf-8";
  server.on("GET", "/octo/tool/" + kSha + "/README.md", page, "raw.githubusercontent.com");
  serve_messages(FakeReply::json(test::messages_reply()));
  answer("ai_analyze", {{"id", "octo/tool"}});
  // One README request and the Messages call. Unlike a 404, an HTML page stops the search, so
  // readme.md is not tried, and the analysis goes on without a README.
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_NE(user_message(messages()[0]).find("(Keine README vorhanden.)"), std::string::npos);
}

TEST_F(AnalysisTest, ASecondAnalysisWhileOneRunsIsRefusedWithoutALogLine) {
  start(config_with({repo()}));
  serve_messages(FakeReply::json(test::messages_reply()), &gate);
  auto first = send("ai_analyze", {{"id", "octo/tool"}});
  // Makes sure that the first analysis has reached the vendor, otherwise the second command could
  // get in before it and not be refused.
  ASSERT_TRUE(gate.wait_inside(1));
  const std::size_t lines = state->log().entries().size();
  const CommandResult second = call("ai_analyze", {{"id", "octo/tool"}});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "Die Analyse läuft bereits.");
  EXPECT_EQ(state->log().entries().size(), lines);
  // Opened only after the log was compared, because the first analysis adds a line of its own when
  // it ends.
  gate.open();
  ASSERT_EQ(first.wait_for(test::kPatience), std::future_status::ready);
  EXPECT_TRUE(first.get().ok());
}

TEST_F(AnalysisTest, ARepositoryRemovedMeanwhileGetsNothing) {
  start(config_with({repo()}));
  serve_messages(FakeReply::json(test::messages_reply()), &gate);
  auto running = send("ai_analyze", {{"id", "octo/tool"}});
  ASSERT_TRUE(gate.wait_inside(1));
  // The reply is still held at the gate, so the repository vanishes between the request and the
  // storing of its result.
  state->config.with([](AppConfig& c) { c.repos.clear(); });
  gate.open();
  ASSERT_EQ(running.wait_for(test::kPatience), std::future_status::ready);
  EXPECT_TRUE(running.get().ok());
  // The analysis succeeds and is logged, but it must not bring the removed entry back. The last
  // event reports the id as removed instead of sending an updated repository.
  EXPECT_TRUE(state->config.with([](const AppConfig& c) { return c.repos.empty(); }));
  EXPECT_TRUE(std::filesystem::exists(state->paths().config_file));
  EXPECT_TRUE(log_lines().front().starts_with("success KI-Einordnung: "));
  const auto events = sink.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "repo-removed");
  EXPECT_EQ(events.back().json(), "octo/tool");
}

TEST_F(AnalysisTest, EffortAndSchemaFollowTheModelList) {
  struct Case {
    std::vector<AiModel> models;
    bool effort;
    bool schema;
  };
  // A model that is not in the list gets both fields. That is the first case and also the last,
  // where "Claude-X" does not match "claude-x". A listed model decides by its own data: "high" is
  // sent only if its efforts contain it, so a list with just "low" drops it, and the last flag
  // decides about the schema.
  const std::vector<Case> cases = {
      {{}, true, true},
      {{AiModel{"claude-x", "X", std::nullopt, {}, false}}, false, false},
      {{AiModel{"claude-x", "X", std::nullopt, {"low", "high"}, true}}, true, true},
      {{AiModel{"claude-x", "X", std::nullopt, {"low"}, true}}, false, true},
      {{AiModel{"Claude-X", "X", std::nullopt, {}, false}}, true, true},
  };
  serve_messages(FakeReply::json(test::messages_reply()));
  for (const Case& c : cases) {
    AppConfig config = config_with({repo()});
    config.settings.ai_model = "claude-x";
    config.settings.ai_effort = "high";
    config.settings.ai_models = c.models;
    start(std::move(config));
    // The server is shared by the cases while the state is started anew, so old requests must go
    // for at(0) to be this case's request.
    server.clear_requests();
    answer("ai_analyze", {{"id", "octo/tool"}});
    const json body = json::parse(messages().at(0).body);
    SCOPED_TRACE(body.dump());
    // The second case may send no output_config at all. The empty object then makes both
    // contains() checks false instead of throwing.
    const json output = body.value("output_config", json::object());
    EXPECT_EQ(output.contains("effort"), c.effort);
    if (c.effort) {
      EXPECT_EQ(output["effort"], "high");
    }
    EXPECT_EQ(output.contains("format"), c.schema);
    // A model without schema support has to be told the answer's form in words, so its system
    // prompt is the wrapped one.
    EXPECT_EQ(body["system"], c.schema ? classify_prompt() : json_instruction_prompt(classify_prompt()));
  }
}

TEST_F(AnalysisTest, FailuresBeforeTheRequest) {
  start(config_with({repo()}));
  EXPECT_EQ(call("ai_analyze", {{"id", "nope"}}).error(), "Unbekanntes Repository.");
  // A key made of blanks counts as none, for the single analysis and for the bulk one alike.
  state->config.with([](AppConfig& c) { c.settings.ai_api_key = Secret::of("   "); });
  EXPECT_EQ(call("ai_analyze", {{"id", "octo/tool"}}).error(),
            "Bitte in den Einstellungen unter „KI“ einen Claude-API-Key hinterlegen.");
  EXPECT_EQ(call("ai_analyze_missing").error(), "Bitte zuerst einen Claude-API-Key hinterlegen.");
  set_ui_english(true);
  EXPECT_EQ(call("ai_analyze_missing").error(), "Please add a Claude API key first.");
  // These refusals come before any work starts, so they leave no log line, unlike a classification
  // that fails on the way.
  EXPECT_TRUE(state->log().entries().empty());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(AnalysisTest, AFailedClassificationIsLoggedAndStoresNothing) {
  start(config_with({repo()}));
  serve_messages(FakeReply::json(test::error_body("no such model"), 404));
  const CommandResult r = call("ai_analyze", {{"id", "octo/tool"}});
  ASSERT_FALSE(r.ok());
  // The status picks the first sentence, here for 404, and the vendor's own message is appended to
  // it.
  EXPECT_EQ(r.error(), "Modell nicht verfügbar. no such model");
  EXPECT_FALSE(state->find_repo("octo/tool")->ai);
  EXPECT_EQ(log_lines().front(), "error KI-Analyse fehlgeschlagen: Modell nicht verfügbar. no such model");
  // The flag is cleared after a failure too, or the repository would stay marked as being
  // analysed.
  EXPECT_EQ(analyzing_flags(), (std::vector<bool>{true, false}));
}

TEST_F(AnalysisTest, AnAnswerThatIsNoJsonGivesTheUnreadableTextNotTheParsers) {
  start(config_with({repo()}));
  serve_messages(FakeReply::text("<html>Bad gateway</html>"));
  EXPECT_EQ(call("ai_analyze", {{"id", "octo/tool"}}).error(),
            "Claude hat keine auswertbare Antwort geliefert.");
  set_ui_english(true);
  EXPECT_EQ(call("ai_analyze", {{"id", "octo/tool"}}).error(), "Claude didn’t return a usable answer.");
  EXPECT_EQ(log_lines(),  // newest first
            (std::vector<std::string>{
                "error KI-Analyse fehlgeschlagen: Claude didn’t return a usable answer.",
                "error KI-Analyse fehlgeschlagen: Claude hat keine auswertbare Antwort geliefert."}));
  // The JSON library's exception texts contain this marker, so finding it in an event would mean
  // that a parser message had got through.
  for (const auto& e : sink.events())
    EXPECT_EQ(e.payload.find("json.exception"), std::string::npos) << e.name;
  EXPECT_FALSE(state->find_repo("octo/tool")->ai);
}

TEST_F(AnalysisTest, MissingAnalysesStayAtTwoInFlightAndCountTheClassified) {
  std::vector<RepoEntry> repos;
  // r1 to r5 lack a result and r6 has one, so five requests are due. r3 gets an error below, which
  // leaves four successes for the toast.
  for (int i = 1; i <= 5; ++i) repos.push_back(repo("r" + std::to_string(i)));
  AiInfo done;
  done.title = "schon";
  RepoEntry classified = repo("r6");
  classified.ai = done;
  repos.push_back(classified);
  start(config_with(repos));
  server.on(
      "POST", "/v1/messages",
      [this](const FakeRequest& r) {
        gate.pass();
        // The repository is told by the start of its message, so r3 fails whatever order the
        // requests arrive in.
        if (user_message(r).starts_with("Repository: octo/r3\n"))
          return FakeReply::json(test::error_body("bad"), 400);
        return FakeReply::json(test::messages_reply());
      },
      "api.anthropic.com");
  // The command answers with null while the analyses still run, so the toast is what marks their
  // end.
  EXPECT_EQ(answer("ai_analyze_missing"), nullptr);
  ASSERT_TRUE(gate.wait_inside(2));
  std::this_thread::sleep_for(50ms);  // room for a third to show up
  gate.open();
  ASSERT_TRUE(sink.wait_until([](const auto& events) {
    return std::any_of(events.begin(), events.end(), [](const auto& e) { return e.name == "toast"; });
  }));
  // This is the peak, not the current count. Handlers stay inside while the gate is closed, so a
  // third request arriving before the opening would have made it 3.
  EXPECT_EQ(gate.max_inside(), 2);
  EXPECT_EQ(messages().size(), 5u);
  const auto toasts = sink.named("toast");
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0].json(),
            (json{{"kind", "success"}, {"text", "KI-Einordnung abgeschlossen: 4 Repositories"}}));
  EXPECT_EQ(state->find_repo("octo/r6")->ai->title, "schon");
  EXPECT_FALSE(state->find_repo("octo/r3")->ai);
}

TEST_F(AnalysisTest, NothingMissingGivesTheToastWithZero) {
  RepoEntry r = repo();
  // An AiInfo with nothing filled in still counts as classified: what matters is that there is
  // one.
  r.ai = AiInfo{};
  start(config_with({r}));
  set_ui_english(true);
  answer("ai_analyze_missing");
  ASSERT_TRUE(sink.wait_until([](const auto& events) { return !events.empty(); }));
  EXPECT_EQ(sink.named("toast").at(0).json()["text"], "AI classification done: 0 repositories");
  EXPECT_TRUE(server.requests().empty());
}

// Five new snapshots through the real repository job start their automatic analyses, two at a time.
TEST_F(AnalysisTest, AutomaticAnalysesAfterNewSnapshotsAreQueuedTwoAtATime) {
  // Built once, in a folder that is gone when the lambda returns. The test needs only the commit
  // and the zip held in the result.
  static const test::GitArchive archive = [] {
    test::TempDir git;
    return test::make_git_archive(git.path());
  }();
  std::vector<RepoEntry> repos;
  std::vector<std::string> ids;
  for (int i = 1; i <= 5; ++i) {
    const std::string name = "r" + std::to_string(i);
    RepoEntry r = test::make_repo("octo", name, "main");
    repos.push_back(r);
    ids.push_back(r.id);
    // The job learns the commit of "main" from this ref advertisement and asks for the zip by that
    // commit, so both routes must use archive.commit.
    server.on("GET", "/octo/" + name + ".git/info/refs?service=git-upload-pack",
              FakeReply::text(test::ref_advertisement({{"main", archive.commit}}, "main")), "github.com");
    FakeReply zip = FakeReply::text(archive.zip);
    zip.content_type = "application/zip";
    server.on("GET", "/octo/" + name + "/zip/" + archive.commit, zip, "codeload.github.com");
  }
  server.on("GET", "/repos/*", FakeReply::json("{}"), "api.github.com");
  serve_messages(FakeReply::json(test::messages_reply()), &gate);
  AppConfig config = config_with(repos);
  config.settings.ai_auto = true;
  start(std::move(config));
  // Has to be set before the jobs run, since they start the analyses through it.
  state->set_auto_analysis(automatic_analysis());

  run_repo_jobs(*state, ids, UpdateMode::Update, state->quit_token());
  ASSERT_TRUE(gate.wait_inside(2));
  // Classified while it waited: dropped at its turn. Which ones wait depends on the jobs' order, so the
  // last one to have been queued is the one that certainly still waits.
  std::string waiting;
  // Ids in `analyzing` have had their turn. With two requests at the gate the others are still
  // queued, and the loop ends with the last of those in `ids`.
  for (const std::string& id : ids)
    if (!state->analyzing.with([&](const auto& set) { return set.count(id) > 0; })) waiting = id;
  AiInfo by_hand;
  by_hand.title = "von Hand";
  state->config.with([&](AppConfig& c) {
    for (RepoEntry& r : c.repos)
      if (r.id == waiting) r.ai = by_hand;
  });
  std::this_thread::sleep_for(50ms);
  gate.open();
  // The entry set by hand already counts, so this waits for the other four. The wait for idle
  // tasks that follows leaves no late request uncounted.
  ASSERT_TRUE(test::wait_for([&] {
    return state->config.with([](const AppConfig& c) {
      return std::all_of(c.repos.begin(), c.repos.end(), [](const RepoEntry& r) { return r.ai.has_value(); });
    });
  }));
  ASSERT_TRUE(state->tasks().wait_idle(test::kPatience));
  EXPECT_EQ(gate.max_inside(), 2);
  // Five were queued and one was dropped at its turn, so four requests went out and the title set
  // by hand survives.
  EXPECT_EQ(messages().size(), 4u);
  EXPECT_EQ(state->find_repo(waiting)->ai->title, "von Hand");
  for (const std::string& id : ids) {
    if (id == waiting) continue;
    EXPECT_EQ(state->find_repo(id)->ai->sha, archive.commit.substr(0, 7)) << id;
  }
}

TEST_F(AnalysisTest, AutomaticAnalysisOnlyWhenStillWanted) {
  start(config_with({repo()}));
  serve_messages(FakeReply::json(test::messages_reply()));
  // One hook serves all three calls, so it has to look at the setting and the entry each time it
  // is called. The request count goes 0, 1, 1.
  const AutoAnalysis hook = automatic_analysis();
  hook(*state, "octo/tool");  // aiAuto is off
  // Without this wait the check for no messages could pass merely because a task had not run yet.
  ASSERT_TRUE(state->tasks().wait_idle(test::kPatience));
  EXPECT_TRUE(messages().empty());
  state->config.with([](AppConfig& c) { c.settings.ai_auto = true; });
  hook(*state, "octo/tool");
  ASSERT_TRUE(state->tasks().wait_idle(test::kPatience));
  EXPECT_EQ(messages().size(), 1u);
  hook(*state, "octo/tool");  // classified now
  ASSERT_TRUE(state->tasks().wait_idle(test::kPatience));
  EXPECT_EQ(messages().size(), 1u);
}

TEST_F(AnalysisTest, ACanaryKeyReachesNoFileEventOrText) {
  const std::string canary = "sk-canary-0123456789";
  AppConfig config = config_with({repo()});
  config.settings.ai_api_key = Secret::of(canary);
  start(std::move(config));
  // The vendor repeats the key inside a valid answer, so the texts must be masked on the success
  // path as well, before they are stored or sent on.
  json echoed = test::answer_object("Titel " + canary);
  echoed["summary"] = "Der Schlüssel " + canary + " stand im README.";
  serve_messages(FakeReply::json(test::messages_reply(echoed)));
  const json info = answer("ai_analyze", {{"id", "octo/tool"}});
  EXPECT_EQ(info["title"], "Titel ********");

  // Takes over from the earlier reply on the same route, so the next analysis fails with the key
  // inside the vendor's error message.
  server.on("POST", "/v1/messages", FakeReply::json(test::error_body("invalid key " + canary), 403),
            "api.anthropic.com");
  const CommandResult failed = call("ai_analyze", {{"id", "octo/tool"}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Kein Zugriff mit diesem API-Key. invalid key ********");

  // The object's closing brace is missing, so parsing fails on a text that holds the key, and a
  // parser's message may quote what it read.
  server.on("GET", "/v1/models*", FakeReply::json("{\"error\": \"" + canary + "\"", 200),
            "api.anthropic.com");
  const CommandResult listed = call("ai_list_models");
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().find(canary), std::string::npos) << listed.error();

  // From here on the places where the key could have ended up are searched: the snapshot answer,
  // the config and log files, the events and the log lines.
  const CommandResult snapshot = call("get_snapshot");
  ASSERT_TRUE(snapshot.ok());
  EXPECT_EQ(snapshot.value().find(canary), std::string::npos);
  EXPECT_EQ(test::read_file(state->paths().config_file).find(canary), std::string::npos);
  EXPECT_EQ(test::read_file(state->paths().log_file).find(canary), std::string::npos);
  for (const auto& e : sink.events()) EXPECT_EQ(e.payload.find(canary), std::string::npos) << e.name;
  for (const std::string& line : log_lines()) EXPECT_EQ(line.find(canary), std::string::npos) << line;
  // It went where it belongs: the header to the vendor and the secret store.
  EXPECT_EQ(messages().at(0).header("x-api-key"), canary);
  EXPECT_EQ(store.get(*secret_entry("ai_api_key")), canary);
}

}  // namespace
}  // namespace kestrin
