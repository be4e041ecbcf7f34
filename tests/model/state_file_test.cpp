// Loading and saving "config.json" in a sandbox: recovery from broken files,
// files that must not be written over, secrets moved to the store and never
// lost when the store cannot be read, and saves from several threads.
#include "model/state_file.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <thread>

#include "support/fake_clock.hpp"
#include "support/recording_sink.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kestrin {
namespace {
namespace fs = std::filesystem;

// 2026-01-01T00:00:00Z is 01:00 local in the zone the fixture sets.
constexpr const char* kCopyName = "config.json.defekt-20260101-010000";

// One store, log and state file share one sandbox folder, which belongs to the base class and so
// exists before the paths here are built. Declaration order matters: secrets refers to store, and
// log takes sink and clock, so those must come first and be destroyed last.
class StateFileTest : public test::SandboxTest {
 protected:
  // In TZ notation CET-1 is one hour ahead of UTC. tzset has to follow the change, because the C
  // library may otherwise go on using the zone it read earlier, and the local time in kCopyName
  // would not match.
  void SetUp() override {
    env->set("TZ", "CET-1CEST,M3.5.0,M10.5.0/3").unset("KESTRIN_TRESOR");
    tzset();
  }
  // The scope ends here rather than with the other members so that tzset runs after TZ is back; in
  // the other order the test's zone could stay cached for later tests.
  void TearDown() override {
    env.reset();
    tzset();
  }

  fs::path config_file() const { return dir / "data" / "config.json"; }
  // Dereferences without a check, so the key must be one that secret_entry knows: a settings name
  // such as "ai_api_key", or "konto:" followed by an account id.
  SecretEntry entry(const std::string& key) const { return *secret_entry(key); }

  // The start's order: load, secrets, then the saver around the result.
  void load() {
    // The secrets go into l.config before it is moved into state. Passing on keep_reason is what
    // makes file refuse later saves; without it the saver would not know of the refusal. After the
    // moves loaded.config no longer holds the settings, so tests read them through memory() and
    // use loaded for the other results.
    ConfigLoad l = load_config(config_file(), clock);
    load_secrets(l.config, store);
    state.set(std::move(l.config));
    if (l.keep_reason) file.keep_unwritten(*l.keep_reason);
    loaded = std::move(l);
  }
  Status<> save() { return save_config(file, state, secrets, log); }
  AppConfig memory() const { return state.copy(); }
  std::vector<std::string> lines(const std::string& level) const {
    std::vector<std::string> out;
    for (const LogEntry& e : log.entries())
      if (e.level == level) out.push_back(e.message);
    return out;
  }

  std::optional<test::ScopedEnv> env{std::in_place};
  test::FakeClock clock;
  test::RecordingSink sink;
  MemorySecretStore store;
  // Remembers across saves what the store has confirmed, so all saves of one test go through this
  // same object.
  ConfirmedSecretStore secrets{store};
  ActivityLog log{dir / "activity.log", sink, clock};
  StateFile file{config_file()};
  Guarded<AppConfig> state;
  ConfigLoad loaded;
};

// The store is filled before the load to show that a missing config.json does not count as an
// empty store: the key is still found and survives both saves.
TEST_F(StateFileTest, NoFileGivesDefaultsWrittenInTheirExactText) {
  store.put(entry("ai_api_key"), "sk-from-an-earlier-install");
  load();
  EXPECT_FALSE(loaded.copied_to);
  EXPECT_EQ(memory().settings.ai_api_key, Secret::of("sk-from-an-earlier-install"));

  ASSERT_TRUE(save().ok());
  const std::string first = test::read_file(config_file());
  EXPECT_EQ(first, test::read_file(test::fixture_path("state/defaults.expected.json")));
  ASSERT_TRUE(save().ok());
  EXPECT_EQ(test::read_file(config_file()), first);  // byte for byte, no line break after the last brace
  // The new text passes through this temporary name, which must be gone once the save is over.
  EXPECT_FALSE(fs::exists(dir / "data" / "config.json.tmp"));
  EXPECT_EQ(store.get(entry("ai_api_key")), "sk-from-an-earlier-install");
}

// Each case must end the same way: defaults in memory, the exact bytes in a copy beside the file,
// one warning naming that copy, and a later save that is allowed.
TEST_F(StateFileTest, BrokenFileIsCopiedAsideAndDefaultsUsed) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"empty", ""},
      {"text after the value", "{} {}"},
      {"repository without owner",
       R"({"repos": [{"id": "a/b", "name": "b", "addedAt": "2026-01-01T00:00:00Z"}]})"},
      {"settings null", R"({"settings": null})"},
      {"not UTF-8", "{\"settings\": {\"theme\": \"dark\xff\"}}"},
      {"not UTF-8 outside strings", "{\xc3}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir data;
    const fs::path path = data / "config.json";
    data.write("config.json", c.text);
    // The name has a resolution of one second, so a file of that name can already be there. A
    // plain file is replaced by the new copy and does not count as an obstacle.
    data.write(kCopyName, "an older copy of the same name");

    ConfigLoad l = load_config(path, clock);
    EXPECT_EQ(l.config, AppConfig{});
    EXPECT_FALSE(l.problem.empty());
    ASSERT_TRUE(l.copied_to);
    EXPECT_EQ(*l.copied_to, data / kCopyName);
    EXPECT_EQ(data.read(kCopyName), c.text);
    EXPECT_EQ(data.read("config.json"), c.text);  // stays until the next save
    // The bytes are in the copy, so nothing has to hold back the save further down.
    EXPECT_FALSE(l.keep_reason);

    // A log of its own for each case keeps the count at one, whatever earlier cases reported.
    ActivityLog own_log(data / "activity.log", sink, clock);
    report_config_load(l, own_log);
    ASSERT_EQ(own_log.entries().size(), 1u);
    EXPECT_EQ(own_log.entries()[0].level, "warn");
    EXPECT_NE(own_log.entries()[0].message.find((data / kCopyName).string()), std::string::npos);

    StateFile saver(path);
    Guarded<AppConfig> fresh(std::move(l.config));
    ASSERT_TRUE(save_config(saver, fresh, secrets, own_log).ok());
    EXPECT_EQ(data.read("config.json"), test::read_file(test::fixture_path("state/defaults.expected.json")));
  }
}

// Saving over a file that could neither be read nor copied would destroy the
// only copy of what it holds.
TEST_F(StateFileTest, FileThatCouldNotBeKeptIsNeverSavedOver) {
  struct Case {
    const char* name;
    std::string file_text;        // none of it when config.json is a folder
    std::string blocking_folder;  // a folder that cannot be read or replaced
  } cases[] = {
      {"copy blocked", "{broken", kCopyName},
      {"unreadable", "", "config.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir data;
    const fs::path path = data / "config.json";
    if (!c.file_text.empty()) data.write("config.json", c.file_text);
    // A file below the name turns the name into a folder that is not empty. In the first case this
    // blocks the target of the copy, in the second config.json itself cannot be read as a file.
    data.write(c.blocking_folder + "/inside", "in the way");
    store.put(entry("github_token"), "kept");

    ConfigLoad l = load_config(path, clock);
    ASSERT_TRUE(l.keep_reason);
    EXPECT_FALSE(l.copied_to);
    EXPECT_EQ(l.config, AppConfig{});
    StateFile saver(path);
    // The refusal is state of the StateFile and not of the configuration, so it lasts through all
    // three attempts below, even though the settings were changed in between.
    saver.keep_unwritten(*l.keep_reason);
    Guarded<AppConfig> fresh(std::move(l.config));
    ActivityLog own_log(data / "activity.log", sink, clock);

    for (int i = 0; i < 3; ++i) {
      fresh.with([](AppConfig& cfg) { cfg.settings.theme = "dark"; });
      EXPECT_FALSE(save_config(saver, fresh, secrets, own_log).ok());
    }
    auto entries = own_log.entries();
    ASSERT_EQ(entries.size(), 1u);  // the first skip only
    EXPECT_EQ(entries[0].level, "error");
    // With a start of 0, rfind can match only at the beginning, so this checks the prefix without
    // searching the whole message.
    EXPECT_EQ(entries[0].message.rfind("Einstellungen konnten nicht gespeichert werden: ", 0), 0u);
    EXPECT_NE(entries[0].message.find(path.string()), std::string::npos);
    if (!c.file_text.empty()) {
      EXPECT_EQ(data.read("config.json"), c.file_text);
    }
    EXPECT_FALSE(fs::exists(data / "config.json.tmp"));
    // This configuration never went through load_secrets, so its tokens say nothing about the
    // store; a refused save must leave the stored one alone.
    EXPECT_EQ(store.get(entry("github_token")), "kept");
  }
}

// Ids are compared exactly and the first one wins: "a/b" of owner "a" stays, "A/B" counts as
// another id, the second "a/b" of owner "x" is dropped, and "c/d" moves up to index 2. An interval
// of 0 is raised to 1. Unknown keys do not make the file broken, but the next save leaves them
// out.
TEST_F(StateFileTest, ParsedFileIsNormalisedAndLosesRepeatedIds) {
  dir.write("data/config.json",
            R"({"version": 7, "extra": 1, "settings": {"intervalHours": 0, "unknown": true},
    "repos": [{"id": "a/b", "owner": "a", "name": "b", "addedAt": "2026-01-01T00:00:00Z"},
              {"id": "A/B", "owner": "A", "name": "B", "addedAt": "2026-01-01T00:00:00Z"},
              {"id": "a/b", "owner": "x", "name": "y", "addedAt": "2026-01-01T00:00:00Z"},
              {"id": "c/d", "owner": "c", "name": "d", "addedAt": "2026-01-01T00:00:00Z"}]})");
  load();
  const AppConfig c = memory();
  EXPECT_EQ(c.version, 7u);
  EXPECT_EQ(c.settings.interval_hours, 1u);
  ASSERT_EQ(c.repos.size(), 3u);
  EXPECT_EQ(c.repos[0].owner, "a");
  EXPECT_EQ(c.repos[1].id, "A/B");
  EXPECT_EQ(c.repos[2].id, "c/d");
  ASSERT_TRUE(save().ok());
  const std::string text = test::read_file(config_file());
  EXPECT_NE(text.find("\"version\": 7,"), std::string::npos);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.find("unknown"), std::string::npos);
}

TEST_F(StateFileTest, PlainLegacyTokenMovesToTheStoreAtTheNextSave) {
  dir.write("data/config.json", R"({"settings": {"githubToken": "ghp_plain", "aiApiKey": null}})");
  store.put(entry("github_token"), "ghp_older_in_store");
  load();
  EXPECT_EQ(memory().settings.github_token, Secret::of("ghp_plain"));  // the file's value wins, unread
  // Loading does not rewrite the file, so the plain token stays in it until a save has run.
  EXPECT_NE(test::read_file(config_file()).find("ghp_plain"), std::string::npos);

  ASSERT_TRUE(save().ok());
  EXPECT_EQ(store.get(entry("github_token")), "ghp_plain");
  const std::string text = test::read_file(config_file());
  EXPECT_EQ(text.find("ghp_plain"), std::string::npos);
  // After the save the file says null where the token was, while memory and store both hold it.
  EXPECT_NE(text.find("\"githubToken\": null,"), std::string::npos);
  EXPECT_EQ(memory().settings.github_token, Secret::of("ghp_plain"));
}

TEST_F(StateFileTest, LegacyTokenAndUserBecomeAnAccount) {
  struct Case {
    std::string token;
    bool account;
  } cases[] = {{" ghp_legacy\n", true}, {" \t ", false}};
  // The token is trimmed first: " ghp_legacy\n" becomes "ghp_legacy", while " \t " becomes empty
  // and so gives no account although a user is present. The id is the host, a colon and the login
  // in lower case, with "OctoCät" giving "octocät"; the login itself keeps its spelling.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    Settings s;
    s.github_token = Secret::of(c.token);
    s.github_user = GhUser{"OctoCät", "Octo", "https://avatars.example/1"};
    s.gitlab_user = GhUser{"lab", std::nullopt, std::nullopt};  // no GitLab token: no account
    migrate_legacy_accounts(s, clock.now());
    if (!c.account) {
      EXPECT_TRUE(s.accounts.empty());
      continue;
    }
    ASSERT_EQ(s.accounts.size(), 1u);
    const Account& a = s.accounts[0];
    EXPECT_EQ(a.id, "github.com:octocät");
    EXPECT_EQ(a.login, "OctoCät");
    EXPECT_EQ(a.forge, ForgeKind::github);
    EXPECT_EQ(a.added_at, clock.now());
    EXPECT_EQ(a.token, Secret::of("ghp_legacy"));

    state.set(AppConfig{1, s, {}});
    ASSERT_TRUE(save().ok());
    // An account's token has its own entry, "konto:" plus the account id, so a changed id would
    // look for the token under another name.
    EXPECT_EQ(store.get(entry("konto:github.com:octocät")), "ghp_legacy");
    EXPECT_EQ(test::read_file(config_file()).find("ghp_legacy"), std::string::npos);
  }
}

// A keyring that is locked at login must not cost a single secret.
TEST_F(StateFileTest, SecretsThatCouldNotBeReadAreNeitherDeletedNorOverwritten) {
  dir.write("data/config.json", R"({"settings": {"accounts": [{"id": "github.com:octo", "forge": "github",
    "host": "github.com", "login": "octo"}]}})");
  store.put(entry("konto:github.com:octo"), "ghp_account");
  store.put(entry("ai_api_key"), "sk-key");
  store.set_unavailable(true);
  load();
  AppConfig c = memory();
  EXPECT_TRUE(c.settings.accounts[0].token.is_unknown());
  EXPECT_TRUE(c.settings.ai_api_key.is_unknown());
  // No such token was ever stored, but an unreadable store cannot tell that, so the state is
  // unknown and not absent.
  EXPECT_TRUE(c.settings.github_token.is_unknown());

  store.reset_counts();
  ASSERT_TRUE(save().ok());
  // Unknown is neither a value to write nor a wish to delete. The save still succeeds, because the
  // rest of the settings can be written without the secrets.
  EXPECT_EQ(store.counts().writes, 0u);
  EXPECT_EQ(store.counts().removes, 0u);
  EXPECT_TRUE(memory().settings.ai_api_key.is_unknown());

  // Unlocked later: the next save reads them again and they become known.
  store.set_unavailable(false);
  ASSERT_TRUE(save().ok());
  c = memory();
  EXPECT_EQ(c.settings.accounts[0].token, Secret::of("ghp_account"));
  EXPECT_EQ(c.settings.ai_api_key, Secret::of("sk-key"));
  // Now the store can answer that there is none, and unknown turns into absent.
  EXPECT_TRUE(c.settings.github_token.is_absent());
  EXPECT_EQ(store.get(entry("konto:github.com:octo")), "ghp_account");
  EXPECT_EQ(store.get(entry("ai_api_key")), "sk-key");
  // The counts run since the reset before the first save, so they cover both: values that were
  // just read are not written back.
  EXPECT_EQ(store.counts().writes, 0u);
  EXPECT_EQ(store.counts().removes, 0u);
}

TEST_F(StateFileTest, ValueTheStoreConfirmedIsNotAskedAgain) {
  load();
  state.with([](AppConfig& c) { c.settings.ai_api_key = Secret::of("sk-1"); });
  ASSERT_TRUE(save().ok());
  store.reset_counts();
  ASSERT_TRUE(save().ok());
  // The total of zero also rules out deletions for the secrets that are absent, not just a second
  // write of the key.
  EXPECT_EQ(store.counts().total(), 0u);

  // A change is written once; a refused write is not remembered and is tried again.
  state.with([](AppConfig& c) { c.settings.ai_api_key = Secret::of("sk-2"); });
  store.set_refusing(true);
  // A store that refuses does not make the save fail; the new key stays in memory and is still
  // due.
  ASSERT_TRUE(save().ok());
  EXPECT_EQ(store.get(entry("ai_api_key")), "sk-1");
  store.set_refusing(false);
  store.reset_counts();
  ASSERT_TRUE(save().ok());
  EXPECT_EQ(store.get(entry("ai_api_key")), "sk-2");
  EXPECT_EQ(store.counts().writes, 1u);
  // The reset comes after the direct get above, so the total covers nothing but the next save.
  store.reset_counts();
  ASSERT_TRUE(save().ok());
  EXPECT_EQ(store.counts().total(), 0u);
}

TEST_F(StateFileTest, RefusedDeletionIsLoggedAtWarnOnceAndTriedAgain) {
  store.put(entry("ai_api_key"), "sk-old");
  load();
  // Absent, unlike unknown, is a definite state, and the save answers it by deleting the stored
  // value.
  state.with([](AppConfig& c) { c.settings.ai_api_key = Secret::absent(); });  // the user cleared the key
  store.set_refusing(true);
  ASSERT_TRUE(save().ok());
  // The second save meets the same refusal, but the warning is not repeated.
  ASSERT_TRUE(save().ok());
  auto warns = lines("warn");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_NE(warns[0].find("ai_api_key"), std::string::npos);
  EXPECT_EQ(store.get(entry("ai_api_key")), "sk-old");

  store.set_refusing(false);
  ASSERT_TRUE(save().ok());
  EXPECT_FALSE(store.get(entry("ai_api_key")));
  EXPECT_EQ(lines("warn").size(), 1u);
  // Nothing there to delete is no problem at all.
  state.with([](AppConfig& c) { c.settings.gitlab_token = Secret::absent(); });
  ASSERT_TRUE(save().ok());
  EXPECT_EQ(lines("warn").size(), 1u);
}

TEST_F(StateFileTest, FailedSaveIsLoggedAndLeavesTheFile) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string text;
  } cases[] = {
      {"path without UTF-8 form",
       [&] { state.with([](AppConfig& c) { c.settings.backup_dir = fs::path("/backup/\xff"); }); },
       "path contains invalid UTF-8 characters"},
      {"temporary file blocked", [&] { dir.write("data/config.json.tmp/inside", "x"); }, "config.json.tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the whole folder also clears whatever blocks the temporary name from another case,
    // and the next save has to make the folder anew. Resetting the state likewise drops a backup
    // folder set by an earlier case.
    fs::remove_all(dir / "data");
    state.set(AppConfig{});
    ASSERT_TRUE(save().ok());
    const std::string before = test::read_file(config_file());
    c.arrange();
    // Gives the failing save something new to write, so an unchanged file shows that nothing of it
    // arrived.
    state.with([](AppConfig& cfg) { cfg.settings.theme = "dark"; });
    auto r = save();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(c.text), std::string::npos) << r.error();
    // Both cases share one log, so front() can be this save's message only because entries() gives
    // the newest first.
    EXPECT_EQ(log.entries().front().level, "error");
    EXPECT_EQ(log.entries().front().message, "Einstellungen konnten nicht gespeichert werden: " + r.error());
    EXPECT_EQ(test::read_file(config_file()), before);
  }
}

TEST_F(StateFileTest, FolderThatCannotBeMadeStoresNoSecret) {
  dir.write("blocker", "a file where the data folder should be");
  // "blocker" is a plain file, so no folder can be made at that path.
  StateFile blocked(dir / "blocker" / "config.json");
  state.with([](AppConfig& c) { c.settings.ai_api_key = Secret::of("sk"); });
  auto r = save_config(blocked, state, secrets, log);
  ASSERT_FALSE(r.ok());
  // Not one call reaches the store: the folder has to exist before any secret is handed over.
  EXPECT_EQ(store.counts().total(), 0u);
  EXPECT_EQ(lines("error").size(), 1u);
}

// Every save returns only once a write that began after its change has
// finished, so the file always ends as the newest state, whole.
TEST_F(StateFileTest, SavesFromSeveralThreadsLeaveOneCompleteNewestFile) {
  load();
  // The 200 entries give the file some length, so a half-written one would be noticed, and give
  // each of the 8 threads an entry of its own.
  state.with([](AppConfig& c) {
    for (int i = 0; i < 200; ++i) {
      RepoEntry r;
      r.id = r.owner = "o" + std::to_string(i);
      r.name = "n";
      c.repos.push_back(r);
    }
  });
  constexpr int kThreads = 8, kSaves = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSaves; ++i) {
        const std::string mark = std::to_string(t) + "-" + std::to_string(i);
        // No other thread writes to entry t, so a different name in the file can only mean that
        // this thread's change was missing when its save returned.
        state.with([&](AppConfig& c) { c.repos[t].name = mark; });
        if (!save().ok()) ++failures;
        // This thread's newest change is in the file once its save returned.
        auto on_disk = read_app_config(test::read_file(config_file()));
        if (!on_disk.ok() || on_disk->repos[t].name != mark) ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // At most 8 × 40 = 320 writes. Fewer are fine, since one write can serve several saves that were
  // waiting for it.
  EXPECT_LE(file.files_written(), std::uint64_t{kThreads * kSaves});
  // All threads are joined, so memory no longer changes and must match the file byte for byte.
  EXPECT_EQ(test::read_file(config_file()), *write_app_config(memory()));
}

}  // namespace
}  // namespace kestrin
