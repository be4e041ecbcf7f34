/*
 * Runs check_releases against a fake server and checks what it records, downloads, logs and clears
 * away. The fixture holds one repository with notify and backup switched on; a test adjusts its
 * watch settings, registers the replies and then starts the check. From the list the check updates
 * the known tags, stores missing files under the Releases folder and records a release once it is
 * complete. The tests then compare the stored watch, the folders, the log, the requests and the
 * activities the hook collected. Replies have to be registered before the check that needs them.
 */
#include "engine/releases.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "support/fake_clock.hpp"
#include "support/fake_server.hpp"
#include "support/recording_desktop.hpp"
#include "support/recording_sink.hpp"
#include "support/temp_dir.hpp"

namespace kestrin {
namespace {

namespace fs = std::filesystem;
using test::FakeReply;

const std::string kId = "octo/tool";
// The request target with its query, as the server reports it; tests compare recorded requests
// with it.
const std::string kList = "/repos/octo/tool/releases?per_page=30&page=1";

// A mirroring activity yields its own step text, so the expected lists can name steps such as
// "Release v2 · app-linux.zip". Queued and checking both come out as "other".
std::string activity_text(const RepoActivity& a) {
  if (std::holds_alternative<RepoIdle>(a)) return "idle";
  if (auto m = std::get_if<RepoMirroring>(&a)) return m->step;
  if (std::holds_alternative<RepoDownloading>(a)) return "downloading";
  return "other";
}

// One GitHub release in the list's form; assets as (id, name, stated size or -1).
std::string release_json(const std::string& tag, const std::string& published,
                         const std::vector<std::tuple<int, std::string, long>>& assets) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [id, name, size] : assets) {
    // The address names the real host, but its path is the route that serve_asset registers, so
    // the download is answered by the fake server.
    nlohmann::json a = {
        {"id", id},
        {"name", name},
        {"url", "https://api.github.com/repos/octo/tool/releases/assets/" + std::to_string(id)}};
    // A negative size leaves the field out, which gives a release file whose expected length is
    // unknown.
    if (size >= 0) a["size"] = size;
    list.push_back(a);
  }
  return nlohmann::json{{"tag_name", tag},
                        {"name", ""},
                        {"body", "Notes of " + tag},
                        {"published_at", published},
                        {"assets", list}}
      .dump();
}

class ReleasesTest : public test::SandboxTest {
 protected:
  ReleasesTest() {
    AppConfig config;
    config.settings.backup_dir = backup;
    RepoEntry repo;
    repo.id = kId;
    repo.owner = "octo";
    repo.name = "tool";
    repo.rel.notify = true;
    repo.rel.backup = true;
    config.repos.push_back(repo);
    AppPaths paths;
    paths.data_folder = dir / "data";
    paths.config_file = dir / "data" / "config.json";
    paths.log_file = dir / "data" / "activity.log";
    fs::create_directories(paths.data_folder);
    state = std::make_unique<EngineState>(paths, config, EngineServices{sink, desktop, store, clock},
                                          HttpClient::create().value());
    // The text is taken inside the hook because the activity may have changed again by the time a
    // test looks. The mutex is shared with seen_activities, so the list may be filled from another
    // thread.
    state->set_repo_updated_hook([this](EngineState& s, const std::string& id) {
      std::lock_guard lock(mu);
      activities.push_back(activity_text(s.repo_activity(id)));
    });
  }

  // The entries are JSON text already and are only joined with commas; an empty list gives "[]".
  void serve_list(const std::vector<std::string>& releases) {
    std::string body = "[";
    for (std::size_t i = 0; i < releases.size(); ++i) body += (i ? "," : "") + releases[i];
    server.on("GET", kList, FakeReply::json(body + "]"));
  }
  void serve_asset(int id, FakeReply reply) {
    reply.content_type = "application/octet-stream";
    server.on("GET", "/repos/octo/tool/releases/assets/" + std::to_string(id), reply);
  }
  void change_watch(const std::function<void(RelWatch&)>& change) {
    state->config.with([&](AppConfig& c) { change(c.repos.at(0).rel); });
  }
  // A copy taken at the time of the call, so it has to be fetched again after each check.
  RelWatch watch() const { return state->find_repo(kId)->rel; }
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    // Inserting at the front turns the log around: its entries start with the newest, the returned
    // lines with the oldest, so back() is the latest line.
    for (const LogEntry& e : state->log().entries()) out.insert(out.begin(), e.level + " " + e.message);
    return out;
  }
  std::vector<std::string> entries(const fs::path& folder) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
    // Directory order is not defined, hence the sorting. It goes by bytes, so "Release.md" comes
    // before "app-linux.zip".
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> seen_activities() {
    std::lock_guard lock(mu);
    return activities;
  }
  // Adds the record alone and no file on disk; a test that needs the folder has to create it as
  // well.
  void save_release(const std::string& tag, const std::string& folder, const std::string& published) {
    change_watch([&](RelWatch& w) {
      SavedRel s;
      s.kind = "stable";
      s.published = published;
      s.folder = folder;
      w.saved[tag] = s;
    });
  }

  // The order of these members counts: net takes server, releases is built from backup, and state
  // comes after the services, so it is destroyed before them.
  test::FakeServer server;
  test::FakeNetwork net{server};
  test::FakeClock clock;
  test::RecordingSink sink;
  test::RecordingDesktop desktop;
  MemorySecretStore store;
  fs::path backup = dir / "backup";
  fs::path releases = backup / "octo" / "tool" / "Releases";
  std::unique_ptr<EngineState> state;
  std::mutex mu;
  std::vector<std::string> activities;
};

TEST_F(ReleasesTest, FirstCheckRecordsQuietlyAndTheNextAnnouncesAndKeepsTheNewRelease) {
  serve_list({release_json("v1", "2024-01-01T00:00:00Z", {{11, "app.zip", 3}}),
              release_json("v0-nightly", "2023-12-01T00:00:00Z", {})});
  // The list of known tags is still empty, which makes this a first check: both tags are recorded
  // and the newest stable one becomes seen, but nothing is returned as new, logged or downloaded.
  auto first = check_releases(*state, kId, false);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_FALSE(first->has_value());
  RelWatch w = watch();
  EXPECT_EQ(w.known, (std::vector<std::string>{"v1", "v0-nightly"}));
  EXPECT_EQ(w.latest, (RelInfo{"v1", "", "stable", "2024-01-01T00:00:00Z"}));
  EXPECT_EQ(w.seen, "v1");
  EXPECT_EQ(w.last_check, clock.now());
  EXPECT_TRUE(log_lines().empty());
  EXPECT_FALSE(fs::exists(releases));

  // A new stable release and a new nightly one (not announced with kinds "stable").
  change_watch([](RelWatch& w) {
    // With keep at 1 only the newest release of a wanted kind is fetched, here v2 and not v1. The
    // filter excludes the signature file by its name.
    w.keep = 1;
    w.filter = "!*.sig";
  });
  serve_list(
      {release_json("v3-nightly", "2024-03-02T00:00:00Z", {}),
       release_json("v2", "2024-02-01T00:00:00Z", {{21, "app-linux.zip", 5}, {22, "app-linux.zip.sig", 1}}),
       release_json("v1", "2024-01-01T00:00:00Z", {{11, "app.zip", 3}})});
  // Five bytes, as the list states for this file. No reply is registered for asset 22, since it
  // must not be requested.
  serve_asset(21, FakeReply::text("linux"));
  clock.advance(std::chrono::minutes(5));
  auto second = check_releases(*state, kId, true);
  ASSERT_TRUE(second.ok()) << second.error();
  // The announced release is v2 although the nightly one is newer: latest follows the list, the
  // announcement follows the wanted kinds.
  EXPECT_EQ(*second, (RelInfo{"v2", "", "stable", "2024-02-01T00:00:00Z"}));

  w = watch();
  EXPECT_EQ(w.known, (std::vector<std::string>{"v3-nightly", "v2", "v1"}));
  EXPECT_EQ(w.latest->tag, "v3-nightly");
  EXPECT_EQ(w.seen, "v1");  // left for the user to mark
  EXPECT_FALSE(w.error.has_value());
  // The release has an empty name, so the heading shows the tag.
  const std::string notes =
      "# v2\n\n- Tag: v2\n- Art: Stabil\n- Veröffentlicht: 2024-02-01T00:00:00Z\n"
      "- Quelle: https://github.com/octo/tool\n\nNotes of v2\n";
  EXPECT_EQ(entries(releases / "v2"), (std::vector<std::string>{"Release.md", "app-linux.zip"}));
  EXPECT_EQ(test::read_file(releases / "v2" / "app-linux.zip"), "linux");
  EXPECT_EQ(test::read_file(releases / "v2" / "Release.md"), notes);
  // The recorded size covers the five downloaded bytes and the notes file, while the file list
  // names the downloaded file alone.
  SavedRel saved{"",   "stable",          "2024-02-01T00:00:00Z", clock.now(),
                 "v2", {"app-linux.zip"}, 5 + notes.size()};
  EXPECT_EQ(w.saved, (std::map<std::string, SavedRel>{{"v2", saved}}));
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"info octo/tool: neues Release v2",
                                                   "success octo/tool: Release v2 gesichert"}));
  for (const auto& r : server.requests()) EXPECT_NE(r.target, "/repos/octo/tool/releases/assets/22");
  // The first three entries belong to the first check: the step, idle, and one more update once
  // the result is recorded. The second check adds a step for the file it loads.
  EXPECT_EQ(seen_activities(), (std::vector<std::string>{"Prüfe Releases", "idle", "idle", "Prüfe Releases",
                                                         "Release v2 · app-linux.zip", "idle", "idle"}));
  // The state file holds what was recorded.
  EXPECT_NE(test::read_file(dir / "data" / "config.json").find("\"app-linux.zip\""), std::string::npos);

  // A third check finds nothing new, downloads nothing again and announces nothing.
  server.clear_requests();
  // The list is the one request left: the release is recorded and its file is there.
  auto third = check_releases(*state, kId, true);
  ASSERT_TRUE(third.ok()) << third.error();
  EXPECT_FALSE(third->has_value());
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(watch().saved.at("v2").saved_at, saved.saved_at);
}

TEST_F(ReleasesTest, FailedOrShortFilesLeaveNoPartFileAndRecordNothing) {
  // A known tag keeps this from being a first check, so v2 counts as new and is fetched.
  change_watch([](RelWatch& w) {
    w.keep = 1;
    w.known = {"v1"};
  });
  serve_list({release_json("v2", "2024-02-01T00:00:00Z",
                           {{1, "short.zip", 100}, {2, "gone.zip", -1}, {3, "ok.zip", 2}}),
              release_json("v1", "2024-01-01T00:00:00Z", {})});
  // The list states 100 bytes and 90 arrive, which the message reports as 90/100. A short file
  // counts as a failure even though the request itself succeeded.
  serve_asset(1, FakeReply::text(std::string(90, 's')));
  serve_asset(2, FakeReply::json(R"({"message": "Not Found"})", 404));
  serve_asset(3, FakeReply::text("ok"));
  auto r = check_releases(*state, kId, true);
  ASSERT_FALSE(r.ok());
  // Failures are gathered in the order of the files and reported together. They do not end the
  // run: ok.zip comes last and is still stored.
  const std::string text =
      "Nicht geladen: short.zip (unvollständig 90/100), gone.zip (Datei gone.zip nicht ladbar (HTTP 404))";
  EXPECT_EQ(r.error(), text);
  EXPECT_EQ(entries(releases / "v2"), (std::vector<std::string>{"Release.md", "ok.zip"}));
  RelWatch w = watch();
  // An incomplete release is not recorded as saved, and that is what makes the next check try it
  // again.
  EXPECT_TRUE(w.saved.empty());
  EXPECT_EQ(w.error, text);
  EXPECT_EQ(w.known, (std::vector<std::string>{"v2", "v1"}));  // the check itself was recorded
  EXPECT_EQ(log_lines().back(), "warn Releases octo/tool: " + text);
  EXPECT_EQ(state->repo_activity(kId), RepoActivity{RepoIdle{}});

  // The next run fetches only what is missing and then records the release.
  serve_asset(1, FakeReply::text(std::string(100, 's')));
  serve_asset(2, FakeReply::text("back"));
  server.clear_requests();
  ASSERT_TRUE(check_releases(*state, kId, true).ok());
  std::vector<std::string> targets;
  for (const auto& q : server.requests()) targets.push_back(q.target);
  // Asset 3 is missing here because ok.zip is already on disk with the stated two bytes.
  EXPECT_EQ(targets, (std::vector<std::string>{kList, "/repos/octo/tool/releases/assets/1",
                                               "/repos/octo/tool/releases/assets/2"}));
  // The record lists the files in the order of the release, including the one kept from the failed
  // run.
  EXPECT_EQ(watch().saved.at("v2").files, (std::vector<std::string>{"short.zip", "gone.zip", "ok.zip"}));
  EXPECT_FALSE(watch().error.has_value());
}

TEST_F(ReleasesTest, KeepTwoClearsTheOldestButNeverAnUnsafeStoredFolder) {
  // Both listed tags are known already, so nothing is announced and the log holds the clearing
  // line alone.
  change_watch([](RelWatch& w) {
    w.keep = 2;
    w.known = {"v3", "v2"};
    w.latest = RelInfo{"v3", "", "stable", std::nullopt};
  });
  save_release("v3", "v3", "2024-03-01T00:00:00Z");
  save_release("v2", "v2", "2024-02-01T00:00:00Z");
  save_release("v1", "v1", "2024-01-01T00:00:00Z");
  // The last entry needs its explicit length: without it the text would end at the zero byte and
  // become "v2", an ordinary folder name.
  const std::vector<std::string> unsafe = {"..", ".", "", "a\\b", "x/..", std::string("v2\0x", 4)};
  // "2023" sorts before the full dates of 2024, so these records are older than v1 and lie beyond
  // the two to keep. Only their folder names stand against clearing them.
  for (std::size_t i = 0; i < unsafe.size(); ++i) save_release("old" + std::to_string(i), unsafe[i], "2023");
  fs::create_directories(releases / "v1");
  dir.write("backup/octo/tool/Releases/v1/a.zip", "a");
  dir.write("backup/octo/tool/Releases/v3/a.zip", "a");
  dir.write("backup/octo/tool/Releases/v2/a.zip", "a");
  // A backslash is an ordinary character in a Linux file name, so this is one real folder directly
  // under Releases, and it has to stay.
  dir.write("backup/octo/tool/Releases/a\\b/mine.txt", "mine");
  // One level above Releases: following a stored ".." would take this file along.
  dir.write("backup/octo/tool/own.txt", "mine");
  serve_list({release_json("v3", "2024-03-01T00:00:00Z", {{1, "a.zip", 1}}),
              release_json("v2", "2024-02-01T00:00:00Z", {{2, "a.zip", 1}})});

  auto r = check_releases(*state, kId, true);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(fs::exists(releases / "v1"));
  EXPECT_TRUE(fs::exists(releases / "v2" / "a.zip"));
  EXPECT_TRUE(fs::exists(releases / "v3" / "a.zip"));
  EXPECT_EQ(test::read_file(releases / "a\\b" / "mine.txt"), "mine");
  EXPECT_EQ(test::read_file(backup / "octo" / "tool" / "own.txt"), "mine");
  // The record of v1 goes together with its folder. The six refused entries keep their records
  // too, not just their files.
  RelWatch w = watch();
  EXPECT_FALSE(w.saved.contains("v1"));
  for (std::size_t i = 0; i < unsafe.size(); ++i)
    EXPECT_TRUE(w.saved.contains("old" + std::to_string(i))) << i;
  EXPECT_EQ(log_lines(), std::vector<std::string>{"info octo/tool: altes Release v1 weggeräumt"});
  EXPECT_EQ(server.requests().size(), 1u);  // the files were there already
}

// Narrowing the kinds and raising keep leaves fewer saved releases of the allowed kinds than keep: nothing
// at all is cleared then, not even the release of a kind no longer wanted.
TEST_F(ReleasesTest, FewerAllowedReleasesThanKeepClearNothing) {
  // Three are to be kept, but only v3 and v1 are saved as stable once v2 becomes "pre" below. Two
  // is less than three, so even v2 stays.
  change_watch([](RelWatch& w) {
    w.keep = 3;
    w.kinds = "stable";
    w.known = {"v3", "v2", "v1"};
    w.latest = RelInfo{"v3", "", "stable", std::nullopt};
  });
  save_release("v3", "v3", "2024-03-01T00:00:00Z");
  save_release("v2", "v2", "2024-02-01T00:00:00Z");
  save_release("v1", "v1", "2024-01-01T00:00:00Z");
  change_watch([](RelWatch& w) { w.saved["v2"].kind = "pre"; });
  for (const char* tag : {"v1", "v2", "v3"})
    dir.write("backup/octo/tool/Releases/" + std::string(tag) + "/a.zip", "a");
  // v1 and v2 are no longer in the list; that alone is no reason to clear them.
  serve_list({release_json("v3", "2024-03-01T00:00:00Z", {{1, "a.zip", 1}})});

  auto r = check_releases(*state, kId, true);
  ASSERT_TRUE(r.ok()) << r.error();
  for (const char* tag : {"v1", "v2", "v3"}) {
    EXPECT_TRUE(fs::exists(releases / tag / "a.zip")) << tag;
    EXPECT_TRUE(watch().saved.contains(tag)) << tag;
  }
  for (const std::string& line : log_lines()) EXPECT_EQ(line.find("weggeräumt"), std::string::npos) << line;
}

TEST_F(ReleasesTest, UnsafeFolderNamesAreNeverWrittenInto) {
  // A stored folder that would leave the releases folder, and a tag made only of dots.
  change_watch([](RelWatch& w) {
    // The known tag appears in neither entry of the list, so this is not a first check, and keep
    // at 2 lets both releases be fetched.
    w.keep = 2;
    w.kinds = "all";
    w.known = {"old"};
  });
  save_release("v2", "..", "2024-02-01T00:00:00Z");
  serve_list({release_json("v2", "2024-02-01T00:00:00Z", {{1, "a.zip", 1}}),
              release_json("..", "2024-01-01T00:00:00Z", {{2, "b.zip", 1}})});
  serve_asset(1, FakeReply::text("a"));
  serve_asset(2, FakeReply::text("b"));
  auto r = check_releases(*state, kId, true);
  ASSERT_TRUE(r.ok()) << r.error();
  // The stored ".." for v2 is dropped in favour of a name made from the tag, and the tag ".."
  // leaves nothing usable and becomes "release".
  EXPECT_EQ(entries(releases), (std::vector<std::string>{"release", "v2"}));
  // Nothing was written next to Releases, where a folder of ".." would have led.
  EXPECT_EQ(entries(backup / "octo" / "tool"), std::vector<std::string>{"Releases"});
  EXPECT_EQ(test::read_file(releases / "v2" / "a.zip"), "a");
  EXPECT_EQ(test::read_file(releases / "release" / "b.zip"), "b");
  RelWatch w = watch();
  // The new records hold the folder actually used, which replaces the stored "..".
  EXPECT_EQ(w.saved.at("v2").folder, "v2");
  EXPECT_EQ(w.saved.at("..").folder, "release");
}

TEST_F(ReleasesTest, ABusyRepositoryIsCheckedButKeepsItsActivity) {
  // Set before the check, so the repository is taken already. The check still runs and downloads,
  // but must not overwrite an activity that belongs to other work.
  const RepoActivity busy = RepoDownloading{10, 100, 1.0};
  state->set_repo_activity(kId, busy);
  change_watch([](RelWatch& w) { w.known = {"v1"}; });
  serve_list({release_json("v2", "2024-02-01T00:00:00Z", {{1, "a.zip", 1}})});
  serve_asset(1, FakeReply::text("a"));
  auto r = check_releases(*state, kId, true);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(fs::exists(releases / "v2" / "a.zip"));
  EXPECT_EQ(state->repo_activity(kId), busy);
  // Only the repository's own work and the final update told the page anything.
  EXPECT_EQ(seen_activities(), (std::vector<std::string>{"downloading", "downloading"}));
  // The check did not release a claim it never held.
  EXPECT_FALSE(state->claim_repo(kId));
}

TEST_F(ReleasesTest, ForgeFailuresAndUnknownRepositories) {
  server.on("GET", kList, FakeReply::json(R"({"message": "boom"})", 500));
  auto r = check_releases(*state, kId, true);
  ASSERT_FALSE(r.ok());
  // A failed check still stores its time and its error, the same text that is returned. The known
  // tags stay empty, which is why the next success counts as a first check.
  RelWatch w = watch();
  EXPECT_EQ(w.error, r.error());
  EXPECT_EQ(w.last_check, clock.now());
  EXPECT_TRUE(w.known.empty());
  EXPECT_FALSE(w.latest.has_value());
  EXPECT_EQ(log_lines(), std::vector<std::string>{"warn Releases octo/tool: " + r.error()});
  EXPECT_EQ(state->repo_activity(kId), RepoActivity{RepoIdle{}});

  // Still a first check afterwards: nothing is announced.
  serve_list({release_json("v1", "2024-01-01T00:00:00Z", {})});
  auto again = check_releases(*state, kId, false);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->has_value());
  EXPECT_FALSE(watch().error.has_value());

  auto unknown = check_releases(*state, "octo/none", true);
  ASSERT_FALSE(unknown.ok());
  // Without an entry there is no watch to store an error in, so the caller gets it as the result.
  EXPECT_EQ(unknown.error(), "Unbekanntes Repository.");
}

TEST_F(ReleasesTest, NoDownloadWithoutBackupFolderOrForNothingOnThisPc) {
  change_watch([](RelWatch& w) { w.known = {"v1"}; });
  // With no_local set the check succeeds and merely skips the download, so not even the Releases
  // folder appears.
  state->config.with([](AppConfig& c) { c.repos.at(0).no_local = true; });
  serve_list({release_json("v2", "2024-02-01T00:00:00Z", {{1, "a.zip", 1}})});
  ASSERT_TRUE(check_releases(*state, kId, true).ok());
  EXPECT_FALSE(fs::exists(releases));

  state->config.with([](AppConfig& c) {
    c.repos.at(0).no_local = false;
    // v2 is known from the check above but was not saved, so this check wants to download it. A
    // missing backup folder is then an error, unlike the skip for no_local.
    c.settings.backup_dir.reset();
  });
  auto r = check_releases(*state, kId, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Kein Sicherungsordner festgelegt.");
}

}  // namespace
}  // namespace kestrin
