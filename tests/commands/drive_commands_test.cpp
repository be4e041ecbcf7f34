/*
 * Drives the Drive and Google client commands by name and checks their JSON answers or localized
 * errors against what they leave behind. `SetUp` starts the engine with two accounts and three
 * backup targets spread over two repositories, and the tests compare against exactly that layout.
 * A command goes in through `call`, and its effects are read back from the engine state, the saved
 * config file, the keyring fake `store`, the fake Google server and the events caught by `sink`.
 * Drive jobs run in the background, so a test polls or waits for `tasks` to go idle before it
 * judges their outcome. UI language and the access token cache are reached through free functions
 * rather than the fixture, so tests that change them set them back where later checks depend on
 * it.
 */
#include "commands/drive_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>

#include "cloud/google_client.hpp"
#include "cloud/sign_in_fixture.hpp"
#include "commands/run_commands.hpp"
#include "model/secret_store.hpp"
#include "support/scoped_env.hpp"

namespace kestrin {
namespace {

using namespace std::chrono_literals;
using test::FakeGoogleSignIn;

constexpr const char* kKim = "google:kim@example.org";
constexpr const char* kLee = "google:lee@example.org";
constexpr const char* kOwnSecret = "GOCSPX-own-CANARY-5b2e";

// Dereferences the lookup unchecked, so the key has to be one that `secret_entry` accepts, such as
// "google-client-secret" or "drive:" followed by an account id.
SecretEntry entry(const std::string& key) { return *secret_entry(key); }

class DriveCommandsTest : public test::SignInFixture {
 protected:
  // Also called directly by the removal test, once per case, to get a fresh engine with the full
  // set of accounts and targets.
  void SetUp() override {
    AppConfig config;
    for (const char* id : {kKim, kLee}) {
      DriveAccount a;
      a.id = id;
      a.email = std::string(id).substr(7);
      config.settings.drive_accounts.push_back(a);
    }
    RepoEntry one = test::make_repo("octo", "one");
    RepoEntry two = test::make_repo("octo", "two");
    // The first repository has both accounts and the second has Kim alone. That leaves Lee on
    // "octo/two#main" as the one pairing of these accounts and repositories that can still be
    // added.
    one.drive = {target("drive-1", kKim), target("drive-2", kLee)};
    two.drive = {target("drive-3", kKim)};
    config.repos = {one, two};
    start(std::move(config));
    // Moves the home folder into the sandbox. The file dialog's start folder is derived from it,
    // so a Downloads folder of the real user cannot influence the dialog test.
    env.set("HOME", (dir / "home").string()).unset("USERPROFILE");
  }

  static DriveTarget target(std::string id, std::string account) {
    DriveTarget t;
    t.id = std::move(id);
    t.account = std::move(account);
    return t;
  }

  std::vector<std::string> account_ids() const {
    std::vector<std::string> out;
    for (const DriveAccount& a : settings().drive_accounts) out.push_back(a.id);
    return out;
  }
  // Flattens the targets in repository order and then target order, which is why the untouched
  // config reads drive-1, drive-2, drive-3.
  std::vector<std::string> target_ids() const {
    std::vector<std::string> out;
    for (const RepoEntry& r : state->config.copy().repos)
      for (const DriveTarget& t : r.drive) out.push_back(t.id);
    return out;
  }
  std::string last_log() const {
    auto entries = state->log().entries();
    // The log lists its newest entry first, so `front` is the last one written. An empty log gives
    // an empty string instead of reading past the end.
    return entries.empty() ? std::string() : entries.front().level + " " + entries.front().message;
  }

  // A client file from Google, written below the sandbox; `json` is its whole text.
  std::filesystem::path client_file(const std::string& json) const {
    // The file name is the same each time, so a later call replaces the text of an earlier one.
    return dir.write("client_secret.json", json);
  }
  CommandResult load_client(const std::filesystem::path& path) {
    // The answer has to be queued before the command runs, because the command opens the dialog
    // itself. Without a queued answer the dialog counts as closed and the command answers false.
    desktop.queue_dialog_answer(std::optional<std::filesystem::path>(path));
    return call("google_client_from_file");
  }

  test::ScopedEnv env;
};

TEST_F(DriveCommandsTest, ConnectSendsTheSnapshotAlsoWhenTheSignInFails) {
  auto answer = connect();
  // `connect` returns while the sign-in is still pending. No snapshot so far shows that the one
  // counted below comes from the end of the sign-in, not from its start.
  EXPECT_EQ(sink.count("snapshot"), 0u);
  ASSERT_TRUE(call("drive_cancel").ok());
  CommandResult result = wait(answer);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Anmeldung abgebrochen.");
  EXPECT_EQ(sink.count("snapshot"), 1u);

  // The snapshot of a successful one carries the new account.
  CommandResult connected = sign_in();
  ASSERT_TRUE(connected.ok()) << connected.error();
  ASSERT_EQ(sink.count("snapshot"), 2u);
  const auto listed = sink.named("snapshot").back().json()["settings"]["driveAccounts"];
  // Kim was already configured, ahead of Lee. Still two accounts with Kim now second means that
  // connecting again replaces the old entry and puts it at the end, rather than adding a
  // duplicate.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1]["id"], kKim);
  // The successful sign-in left a token in the shared cache, which would outlive this test's
  // engine.
  access_token_cache().remove(kKim);
}

TEST_F(DriveCommandsTest, BackUpNowAndAddingATargetRunTheDriveJob) {
  struct Refusal {
    const char* command;
    nlohmann::json args;
    const char* german;
    const char* english;
  };
  // Marks the second repository as busy, which is what makes the "Already running." row of the
  // table come true.
  ASSERT_TRUE(state->claim_repo("octo/two#main"));
  const AppConfig before = state->config.copy();
  // The last two rows differ just in the account: "google:none" is unknown, while Kim is known but
  // already has a target on the first repository. Each row runs in both languages.
  for (const Refusal& r : std::vector<Refusal>{
           {"drive_now", {{"id", "octo/none"}}, "Unbekanntes Repository.", "Unknown repository."},
           {"drive_now", {{"id", "octo/two#main"}}, "Läuft gerade schon.", "Already running."},
           {"add_drive_target",
            {{"id", "octo/one#main"}, {"account", "google:none"}, {"keep", 3}, {"releases", true}},
            "Unbekanntes Drive-Konto.",
            "Unknown Drive account."},
           {"add_drive_target",
            {{"id", "octo/one#main"}, {"account", kKim}, {"keep", 3}, {"releases", true}},
            "Dieses Repository wird schon in diesem Drive gesichert.",
            "This repository is already backed up to this Drive."},
       })
    for (bool english : {false, true}) {
      set_ui_english(english);
      CommandResult result = call(r.command, r.args);
      ASSERT_FALSE(result.ok()) << r.command;
      EXPECT_EQ(result.error(), english ? r.english : r.german) << r.command;
    }
  set_ui_english(false);
  // Gives a wrongly started job time to leave its traces; comparing at once could miss them.
  tasks.wait_idle(std::chrono::seconds(5));
  EXPECT_EQ(state->config.copy().repos, before.repos) << "a refusal changes nothing";

  // Ends the claim taken at the top, so that the job started by the next command can take the
  // repository.
  state->set_repo_activity("octo/two#main", RepoIdle{});
  // Added: the job starts on its own and records its outcome on the new target (no access stored here).
  CommandResult added = call("add_drive_target",
                             {{"id", "octo/two#main"}, {"account", kLee}, {"keep", 0}, {"releases", false}});
  ASSERT_TRUE(added.ok()) << added.error();
  EXPECT_EQ(added.value(), "null");
  ASSERT_TRUE(test::wait_for([&] {
    auto repo = state->find_repo("octo/two#main");
    // The command returns before its job is done, hence the polling. The size is tested first
    // because index 1 exists only once the new target has been added.
    return repo->drive.size() == 2 && repo->drive[1].status == "error";
  }));
  const DriveTarget made = state->find_repo("octo/two#main")->drive[1];
  // A keep count of 0 is raised to 1; the bulk test shows the upper end, where 250 becomes 100.
  EXPECT_EQ(made.keep, 1u);
  EXPECT_FALSE(made.releases);
  EXPECT_EQ(made.status_text, "Für dieses Drive-Konto fehlt der Zugang – bitte neu verbinden.");
}

TEST_F(DriveCommandsTest, ARunsCancelDoesNotStopABackUpNowTheUserStartedOnItsOwn) {
  // Claims a check run and holds its token, so the test can tell whether the run itself was
  // cancelled, separately from the Drive job.
  const std::optional<CancelToken> run = state->claim_run(RunState{});
  ASSERT_TRUE(run);
  // The user cancels the check run while the Drive job of "back up now" connects to Drive.
  std::atomic<bool> cancelled{false};
  state->set_repo_updated_hook([&](EngineState& s, const std::string&) {
    const RepoActivity now = s.repo_activity("octo/one#main");
    // The hook sees other updates too, so it waits for a step starting with "Drive". The
    // `exchange` comes last in the condition: earlier updates leave the flag alone, and the first
    // Drive step sets it and cancels once, although the second target brings further steps.
    if (const auto* step = std::get_if<RepoMirroring>(&now);
        step && step->step.starts_with("Drive") && !cancelled.exchange(true))
      cancel_run(s);
  });
  // The error returned here carries the outcome of both targets, so the job has ended by the time
  // the flag and the token are checked.
  CommandResult done = call("drive_now", {{"id", "octo/one#main"}});
  ASSERT_TRUE(cancelled.load());
  EXPECT_TRUE(run->cancelled());
  ASSERT_FALSE(done.ok());
  const std::string no_access = "Für dieses Drive-Konto fehlt der Zugang – bitte neu verbinden.";
  // Drive-1 and drive-2 each fail for lack of stored access, and the messages are joined with " ·
  // ". Had the run's cancel reached this job, the text would differ.
  EXPECT_EQ(done.error(), no_access + " · " + no_access) << "both targets went through, none was cancelled";
  const RepoEntry after = *state->find_repo("octo/one#main");
  for (const DriveTarget& t : after.drive) EXPECT_EQ(t.status, "error") << t.id;
}

TEST_F(DriveCommandsTest, BulkAddingCountsWhatWasAddedAndStartsTheJobOnlyThen) {
  sink.clear();
  // Every id refused: one has the account already, one is unknown.
  EXPECT_EQ(
      answer("add_drive_bulk",
             {{"ids", {"octo/two#main", "octo/none"}}, {"account", kKim}, {"keep", 3}, {"releases", true}}),
      0);
  // The answer 0 says nothing about background work, so the queue has to drain before the absence
  // of a snapshot means anything.
  tasks.wait_idle(std::chrono::seconds(5));
  EXPECT_EQ(sink.count("snapshot"), 0u) << "no job started";

  // One id is unknown, "octo/two#main" has no target for Lee yet, and "octo/one#main" already has
  // one. That makes the count 1, and the two refused ids do not stop the one in the middle.
  EXPECT_EQ(answer("add_drive_bulk", {{"ids", {"octo/none", "octo/two#main", "octo/one#main"}},
                                      {"account", kLee},
                                      {"keep", 250},
                                      {"releases", true}}),
            1);
  ASSERT_TRUE(test::wait_for([&] { return sink.count("snapshot") >= 2; }))
      << "the Drive job's and the bulk job's";
  // Two snapshots can be there before the last task has finished; the target's status is read
  // after that.
  tasks.wait_idle(std::chrono::seconds(5));
  const RepoEntry two = *state->find_repo("octo/two#main");
  ASSERT_EQ(two.drive.size(), 2u);
  // The requested 250 is cut to the upper limit of 100.
  EXPECT_EQ(two.drive[1].keep, 100u);
  EXPECT_EQ(two.drive[1].status, "error") << "its Drive job ran";
}

TEST_F(DriveCommandsTest, RemoveRevokesTheStoredAccessAndDropsTheAccountWithItsTargets) {
  struct Case {
    std::string what;
    std::string id;
    std::optional<std::string> token;  // stored under "drive:{id}" beforehand
    bool unavailable = false;          // the keyring cannot be read
    bool refusing = false;             // the keyring refuses the deletion
    std::optional<std::string> failure;
    std::vector<std::string> accounts_after, targets_after;
  };
  // Just an unreadable keyring makes the command fail. A refused deletion still succeeds and drops
  // the account, and an unknown id changes no accounts or targets but still has its stored token
  // revoked.
  const std::vector<Case> cases = {
      {"token stored", kKim, "1//kim-token", false, false, {}, {kLee}, {"drive-2"}},
      {"nothing stored", kLee, {}, false, false, {}, {kKim}, {"drive-1", "drive-3"}},
      {"keyring unavailable",
       kKim,
       "1//kim-token",
       true,
       false,
       "Der Schlüsselbund des Systems ist gesperrt oder nicht erreichbar – bitte entsperren und erneut "
       "versuchen.",
       {kKim, kLee},
       {"drive-1", "drive-2", "drive-3"}},
      {"deletion refused", kKim, "1//kim-token", false, true, {}, {kLee}, {"drive-2"}},
      {"unknown id",
       "google:ghost@example.org",
       "1//ghost-token",
       false,
       false,
       {},
       {kKim, kLee},
       {"drive-1", "drive-2", "drive-3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removal changes accounts and targets, so each case needs the full config back before its
    // expected lists can hold.
    SetUp();
    sink.clear();
    fakes.server.clear_requests();
    // The fake server keeps its revocations across cases, so the checks compare with this count
    // instead of with zero.
    const std::size_t revoked_before = fakes.google.revoked().size();
    // With the file gone, its existence after the command proves that the command saved.
    std::filesystem::remove(state->paths().config_file);
    const std::uint64_t writes_before = state->state_file().files_written();
    if (c.token) store.put(entry("drive:" + c.id), *c.token);
    // Valid for an hour by the test clock, so if the token is unusable afterwards, the command
    // dropped it and it did not expire.
    access_token_cache().put(c.id, "ya29.cached", clock.steady_now() + 1h);
    // The fault switches come after the `put` above, which needs a working keyring to store the
    // token.
    store.set_unavailable(c.unavailable);
    store.set_refusing(c.refusing);

    CommandResult result = call("drive_remove", {{"id", c.id}});
    // Lifted before the checks, which read the keyring themselves.
    store.set_unavailable(false);
    store.set_refusing(false);
    EXPECT_EQ(account_ids(), c.accounts_after);
    EXPECT_EQ(target_ids(), c.targets_after);
    const auto revoked = fakes.google.revoked();
    // When the stored token cannot be read, the command stops before touching anything: no
    // revocation, no snapshot, no saved file, and the token remains in the keyring and in the
    // cache.
    if (c.failure) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), *c.failure);
      EXPECT_EQ(revoked.size(), revoked_before);
      EXPECT_EQ(store.get(entry("drive:" + c.id)), c.token);
      EXPECT_TRUE(access_token_cache().usable(c.id, clock.steady_now()));
      EXPECT_EQ(sink.count("snapshot"), 0u);
      EXPECT_FALSE(std::filesystem::exists(state->paths().config_file));
      // This case leaves the cached token in place on purpose, so it is cleared by hand before the
      // next one.
      access_token_cache().remove(c.id);
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value(), "null");
    if (c.token) {
      ASSERT_EQ(revoked.size(), revoked_before + 1);
      EXPECT_EQ(revoked.back(), *c.token);
    } else {
      EXPECT_EQ(revoked.size(), revoked_before);
    }
    // A token is left over exactly when the deletion was refused. In the other successful cases it
    // was deleted or had not been there.
    EXPECT_EQ(store.get(entry("drive:" + c.id)).has_value(), c.refusing);
    EXPECT_FALSE(access_token_cache().usable(c.id, clock.steady_now()));
    EXPECT_EQ(sink.count("snapshot"), 1u);
    // Saved twice, the second time without the account's targets: the file holds what the state holds.
    EXPECT_EQ(state->state_file().files_written() - writes_before, 2u);
    const AppConfig saved = read_app_config(test::read_file(state->paths().config_file)).value();
    std::vector<std::string> saved_accounts, saved_targets;
    for (const DriveAccount& a : saved.settings.drive_accounts) saved_accounts.push_back(a.id);
    for (const RepoEntry& r : saved.repos)
      for (const DriveTarget& t : r.drive) saved_targets.push_back(t.id);
    EXPECT_EQ(saved_accounts, c.accounts_after);
    EXPECT_EQ(saved_targets, c.targets_after);
    EXPECT_EQ(last_log(), "info Google-Drive-Konto entfernt: " + c.id);
    if (c.refusing) {
      // Newest first again: index 0 is the removal message and index 1 the warning logged just
      // before it, which names the keyring entry that stayed behind.
      const auto entries = state->log().entries();
      ASSERT_GE(entries.size(), 2u);
      EXPECT_EQ(entries[1].level, "warn");
      EXPECT_NE(entries[1].message.find("drive:" + c.id), std::string::npos);
      // Deletes the leftover now that the keyring accepts deletions again, so it does not carry
      // over into the next case.
      store.remove(entry("drive:" + c.id));
    }
  }
}

TEST_F(DriveCommandsTest, TheClientFileGivesTheOwnClient) {
  const std::string id = "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com";
  auto file = [&](const std::string& section, const std::string& client_id, const std::string& secret) {
    return nlohmann::json{
        {section, {{"client_id", client_id}, {"client_secret", secret}, {"project_id", "p"}}}}
        .dump(2);
  };
  const std::string not_json = "Das ist keine gültige JSON-Datei von Google.";
  const std::string no_section =
      "In der Datei fehlt der Abschnitt „installed“ (Client-Typ „Desktop-App“ wählen).";
  const std::string incomplete = "Client-ID oder Geheimnis fehlen in der Datei.";
  // The two sections hold different ids and secrets, so the result shows which one was used:
  // "installed" wins over "web", although "web" is written first.
  const std::string both =
      nlohmann::json{{"web", {{"client_id", "web" + id}, {"client_secret", "web-secret"}}},
                     {"installed", {{"client_id", id}, {"client_secret", kOwnSecret}}}}
          .dump();
  std::string padded = file("installed", id, kOwnSecret);
  // Trailing spaces are valid after a JSON value, so the padded text still parses at exactly the
  // size limit. One more space exceeds the limit, and the refusal then comes from the size alone,
  // not from the syntax.
  padded.resize(kMaxGoogleClientFileBytes, ' ');
  struct Case {
    std::string what;
    std::string text;
    std::optional<std::string> failure;  // else the id and secret stored
    std::string stored_id = {}, stored_secret = {};
  };
  // The id has to end in ".apps.googleusercontent.com" including the leading dot: those 27
  // characters alone pass, the 26 without the dot do not. A secret that is the number 42 counts as
  // missing, and a list at top level is valid JSON but has no section to find.
  const std::vector<Case> cases = {
      {"installed", file("installed", id, kOwnSecret), {}, id, kOwnSecret},
      {"web", file("web", id, kOwnSecret), {}, id, kOwnSecret},
      {"both", both, {}, id, kOwnSecret},
      {"id of exactly the suffix",
       file("installed", ".apps.googleusercontent.com", "s"),
       {},
       ".apps.googleusercontent.com",
       "s"},
      {"id of 26 characters", file("installed", "apps.googleusercontent.com", "s"), incomplete},
      {"id of another provider", file("installed", "123-abc.apps.example.com.evil", "s"), incomplete},
      {"empty secret", file("installed", id, ""), incomplete},
      {"secret no text", R"({"installed":{"client_id":")" + id + R"(","client_secret":42}})", incomplete},
      {"not JSON", "client_id=" + id, not_json},
      {"no section", file("other", id, kOwnSecret), no_section},
      {"top level a list", "[{\"installed\":{}}]", no_section},
      {"64 KiB", padded, {}, id, kOwnSecret},
      {"64 KiB + 1", padded + " ", not_json},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Known old values for both halves. A refused file must leave the two as they were, and an
    // accepted one must replace both.
    store.put(entry("google-client-secret"), "before");
    state->config.with(
        [](AppConfig& a) { a.settings.google_client_id = "before.apps.googleusercontent.com"; });
    CommandResult result = load_client(client_file(c.text));
    if (c.failure) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), *c.failure);
      EXPECT_EQ(settings().google_client_id, "before.apps.googleusercontent.com");
      EXPECT_EQ(store.get(entry("google-client-secret")), "before");
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value(), "true");
    EXPECT_EQ(settings().google_client_id, c.stored_id);
    EXPECT_EQ(store.get(entry("google-client-secret")), c.stored_secret);
    EXPECT_EQ(last_log(), "info Eigener Google-Zugang hinterlegt");
    // Matches the text exactly, with one space after the colon, so this check also depends on how
    // the config writer formats its JSON.
    EXPECT_NE(test::read_file(state->paths().config_file).find("\"googleClientId\": \"" + c.stored_id + "\""),
              std::string::npos);
  }
}

TEST_F(DriveCommandsTest, TheClientFileMustBeAReadableRegularFile) {
  const auto fifo = dir / "client_secret.fifo";
  // A plain blocking open for reading would hang here, since nothing ever opens the other end of
  // the pipe.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opened without waiting for a writer, and refused as no file.
  CommandResult from_fifo = load_client(fifo);
  ASSERT_FALSE(from_fifo.ok());
  EXPECT_EQ(from_fifo.error(), "Das ist keine gültige JSON-Datei von Google.");

  CommandResult from_folder = load_client(dir.path());
  ASSERT_FALSE(from_folder.ok());
  EXPECT_EQ(from_folder.error(), "Das ist keine gültige JSON-Datei von Google.");

  const auto missing = dir / "gone" / "client_secret.json";
  CommandResult from_missing = load_client(missing);
  ASSERT_FALSE(from_missing.ok());
  // Unlike the refusals above, a failed open reports the path and the system's error text, which
  // stays English while the UI is German.
  EXPECT_EQ(from_missing.error(), missing.string() + ": No such file or directory");

  // Closing the dialog answers false and changes nothing.
  CommandResult closed = call("google_client_from_file");
  ASSERT_TRUE(closed.ok()) << closed.error();
  EXPECT_EQ(closed.value(), "false");
  // Covers the three refused files as well, since no client id was set at the start.
  EXPECT_FALSE(settings().google_client_id);
}

TEST_F(DriveCommandsTest, TheClientDialogStartsInDownloadsWhenThereIsOne) {
  // Nothing is queued, so the dialog closes at once; the call serves to record what was asked for.
  // The sandbox home has no Downloads folder yet.
  EXPECT_EQ(call("google_client_from_file").value(), "false");
  std::filesystem::create_directories(dir / "home" / "Downloads");
  set_ui_english(true);
  EXPECT_EQ(call("google_client_from_file").value(), "false");
  const auto dialogs = desktop.dialogs();
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[0].kind, "open_file");
  // Without a Downloads folder the start folder is left unset instead of pointing to a path that
  // does not exist.
  EXPECT_FALSE(dialogs[0].dialog.start_folder);
  EXPECT_EQ(dialogs[0].dialog.title, "Datei von Google wählen (client_secret_….json)");
  ASSERT_EQ(dialogs[0].dialog.filters.size(), 1u);
  EXPECT_EQ(dialogs[0].dialog.filters[0].name, "Google-Zugang (JSON)");
  EXPECT_EQ(dialogs[0].dialog.filters[0].patterns, std::vector<std::string>{"*.json"});
  EXPECT_EQ(dialogs[1].dialog.start_folder, dir / "home" / "Downloads");
  EXPECT_EQ(dialogs[1].dialog.title, "Choose the file from Google (client_secret_….json)");
  // The file type is named in the same language as the title above it.
  ASSERT_EQ(dialogs[1].dialog.filters.size(), 1u);
  EXPECT_EQ(dialogs[1].dialog.filters[0].name, "Google client (JSON)");
}

TEST_F(DriveCommandsTest, ARefusingKeyringKeepsTheSettingsAsTheyWere) {
  // The secret and the client id belong together. If the keyring refuses the secret, the id must
  // not be stored either, or the settings would name a client that cannot sign in.
  store.set_refusing(true);
  const auto path = client_file(nlohmann::json{
      {"installed", {{"client_id", "1-x.apps.googleusercontent.com"}, {"client_secret", kOwnSecret}}}}
                                    .dump());
  for (bool english : {false, true}) {
    set_ui_english(english);
    CommandResult result = load_client(path);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), english ? "The system keyring did not accept the secret."
                                      : "Der Schlüsselbund des Systems hat das Geheimnis nicht angenommen.");
  }
  EXPECT_FALSE(settings().google_client_id);
  // No earlier step of this test saves the config, so a file here would mean that a refused call
  // had written it.
  EXPECT_FALSE(std::filesystem::exists(state->paths().config_file));
}

TEST_F(DriveCommandsTest, GoogleInfoTellsWhichClientTheSignInWouldUse) {
  const std::string own = "7-own.apps.googleusercontent.com";
  // The answers are compared as whole strings, so the order of the keys counts too.
  EXPECT_EQ(call("google_info").value(), R"({"builtin":true,"ownId":null,"ownComplete":false})");
  state->config.with([&](AppConfig& a) { a.settings.google_client_id = own; });
  // An id without its secret is reported but not complete; `ownComplete` turns true only once the
  // keyring also returns the secret.
  EXPECT_EQ(call("google_info").value(), R"({"builtin":true,"ownId":")" + own + R"(","ownComplete":false})");
  store.put(entry("google-client-secret"), kOwnSecret);
  EXPECT_EQ(call("google_info").value(), R"({"builtin":true,"ownId":")" + own + R"(","ownComplete":true})");
  store.set_unavailable(true);
  // A locked keyring looks the same as a missing secret here: the command still succeeds and
  // reports the client as incomplete.
  EXPECT_EQ(call("google_info").value(), R"({"builtin":true,"ownId":")" + own + R"(","ownComplete":false})");
  store.set_unavailable(false);

  // Takes a copy of the current addresses and empties just the built-in client, so the other
  // services keep their values. `builtin` then turns false while the own client stays complete.
  ServiceAddresses s = services();
  s.google_client_id.clear();
  s.google_client_secret.clear();
  set_services(s);
  EXPECT_EQ(call("google_info").value(), R"({"builtin":false,"ownId":")" + own + R"(","ownComplete":true})");

  // Clearing takes both halves away.
  ASSERT_EQ(call("google_client_clear").value(), "null");
  EXPECT_FALSE(store.get(entry("google-client-secret")));
  EXPECT_EQ(call("google_info").value(), R"({"builtin":false,"ownId":null,"ownComplete":false})");
  EXPECT_NE(test::read_file(state->paths().config_file).find("\"googleClientId\": null"), std::string::npos);
}

TEST_F(DriveCommandsTest, TargetChangesForAnUnknownRepositoryTellThePageItIsGone) {
  const std::vector<std::pair<std::string, nlohmann::json>> calls = {
      {"set_drive_target",
       {{"id", "octo/gone#main"}, {"target", "drive-1"}, {"keep", 3}, {"releases", false}, {"paused", true}}},
      {"remove_drive_target", {{"id", "octo/gone#main"}, {"target", "drive-1"}}},
  };
  for (const auto& [command, args] : calls) {
    SCOPED_TRACE(command);
    sink.clear();
    // An unknown repository is no error for these two commands. They answer null and send an event
    // with the id, so that the page can drop its stale entry.
    EXPECT_EQ(call(command, args).value(), "null");
    ASSERT_EQ(sink.count("repo-removed"), 1u);
    // The payload is JSON text, so the quotation marks around the id are part of it.
    EXPECT_EQ(sink.named("repo-removed")[0].payload, "\"octo/gone#main\"");
    EXPECT_EQ(target_ids(), (std::vector<std::string>{"drive-1", "drive-2", "drive-3"}));
  }

  // A known one loses only the named target; its Drive files are not touched.
  sink.clear();
  EXPECT_EQ(call("remove_drive_target", {{"id", "octo/one#main"}, {"target", "drive-2"}}).value(), "null");
  EXPECT_EQ(target_ids(), (std::vector<std::string>{"drive-1", "drive-3"}));
  EXPECT_EQ(sink.count("repo-updated"), 1u);
  // Taking a target off the list must not try to delete any backup on Drive.
  EXPECT_TRUE(fakes.google.delete_attempts().empty());
  EXPECT_EQ(call("set_drive_target", {{"id", "octo/one#main"},
                                      {"target", "drive-1"},
                                      {"keep", 0},
                                      {"releases", false},
                                      {"paused", true}})
                .value(),
            "null");
  // Drive-1 is still at index 0, because the removal above took the second target. Its keep count
  // of 0 was raised to 1, as when adding.
  const DriveTarget changed = state->find_repo("octo/one#main")->drive[0];
  EXPECT_EQ(changed.keep, 1u);
  EXPECT_FALSE(changed.releases);
  EXPECT_TRUE(changed.paused);
}

TEST_F(DriveCommandsTest, NoSecretReachesTheStateFileTheLogTheEventsOrTheAnswers) {
  std::vector<std::string> answers;
  // Collects the answer with a non-fatal check, so even an unexpected error text goes through the
  // search for secrets below.
  auto keep = [&](CommandResult r) {
    EXPECT_TRUE(r.ok()) << r.error();
    answers.push_back(r.ok() ? r.value() : r.error());
  };
  keep(load_client(client_file(nlohmann::json{
      {"installed", {{"client_id", "9-own.apps.googleusercontent.com"}, {"client_secret", kOwnSecret}}}}
                                   .dump())));
  // The client file just loaded makes the sign-in use the own client, so the fake server has to
  // expect that id and secret.
  signin.set_client("9-own.apps.googleusercontent.com", kOwnSecret);
  keep(sign_in());
  keep(call("get_snapshot"));
  keep(call("google_info"));
  keep(call("drive_remove", {{"id", kKim}}));
  keep(call("google_client_clear"));
  // Confirms that the sign-in really stored a refresh token and that the removal found it. Without
  // that, the search below would prove little.
  EXPECT_EQ(fakes.google.revoked(), std::vector<std::string>{FakeGoogleSignIn::kRefreshToken});

  // Read after the last command, so the log covers the whole sequence and the config is the one
  // left after clearing the client.
  std::vector<std::pair<std::string, std::string>> places = {
      {"config.json", test::read_file(state->paths().config_file)},
      {"activity.log", test::read_file(state->paths().log_file)},
  };
  for (const auto& e : sink.events()) places.emplace_back("event " + e.name, e.payload);
  for (const std::string& a : answers) places.emplace_back("answer", a);
  // Checks each collected text for the tokens, the sign-in code and both client secrets. The label
  // `where` tells which file, event or answer leaked one.
  for (const auto& [where, text] : places)
    for (const char* secret : {FakeGoogleSignIn::kRefreshToken, FakeGoogleSignIn::kAccessToken,
                               FakeGoogleSignIn::kCode, kOwnSecret, test::kBuiltinClientSecret})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << where;
  EXPECT_GT(places.size(), 4u);
}

}  // namespace
}  // namespace kestrin
