/*
 * Lays out backup folders on disk, answers ref lookups from a fake forge and checks which
 * repositories adoption puts back into the configuration. A folder counts as a backup when it
 * holds a version file of its own name, so version_of and backup_of shape most layouts here. A
 * test lays its folders and server replies first, starts the engine with start_with and then calls
 * adoption or the clean-up of partial files. The outcome is read from the ImportResult, the
 * configuration, the log, the requests the server saw and the recorded list jobs.
 */
#include "engine/adoption.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>

#include "engine/add_test_support.hpp"
#include "engine/versions.hpp"
#include "forge/engine_error.hpp"
#include "support/patience.hpp"
#include "support/printers.hpp"

namespace kestrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::advertisement_reply;
using test::FakeNetwork;
using test::FakeReply;
using test::FakeServer;
using test::ListJobRecorder;
using test::refs_target;
using test::serve_repo;

const std::string kA(40, 'a');

// The creation time, branch and commit are fixed, so the same name gives the same file name on
// each call and a test can name a file again that it laid earlier.
std::string version_of(const std::string& name) {
  const LocalDateTime created{std::chrono::system_clock::time_point{std::chrono::seconds{1'767'355'200}},
                              3600};
  return version_file_name(name, "main", kA, created);
}

class AdoptionTest : public test::EngineFixture {
 protected:
  // The engine state lives in the base class and would outlive the members below, so it is ended
  // here while the fake server and network still exist.
  ~AdoptionTest() override { state.reset(); }

  // A repository folder below the backup folder holding one version of its own name.
  void backup_of(const std::string& rel) {
    const std::string name = fs::path(rel).filename().string();
    put_file(rel + "/" + version_of(name), 10);
  }

  // Call this after the folders are laid. Both settings steer adoption: the keys it must pass
  // over, and whether new repositories start as watch-only.
  EngineState& start_with(std::vector<std::string> ignored = {}, bool watch_by_default = false) {
    AppConfig config;
    config.settings.backup_dir = backup();
    config.settings.adopt_ignored = std::move(ignored);
    config.settings.watch_by_default = watch_by_default;
    return start(std::move(config));
  }

  std::vector<std::string> ignored() const { return state->config.copy().settings.adopt_ignored; }
  // Sorted, so that the expected lists do not depend on the order in which repositories were
  // added.
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const RepoEntry& r : state->config.copy().repos) out.push_back(r.id);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Compares the whole target, so it counts lookups of one repository; the host is not looked at.
  std::size_t requests_for(const std::string& path) const {
    const auto all = server.requests();
    return std::count_if(all.begin(), all.end(),
                         [&](const auto& r) { return r.target == refs_target(path); });
  }

  // The network holds on to the server, so the server has to be declared first and is destroyed
  // last.
  FakeServer server;
  FakeNetwork network{server};
};

// The first line that starts with URL= after leading blanks settles the result, even when it is
// refused: an http address in front of a good https one gives nothing. The key is case-sensitive
// and takes no blank before the equals sign, so the url= line is skipped and the next line is
// used. A blank inside the address refuses it.
TEST(ShortcutUrl, FirstUrlLineDecides) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"[InternetShortcut]\r\nURL=https://github.com/o/r\r\n", "https://github.com/o/r"},
      {"  URL=https://gitlab.com/g/p  \n", "https://gitlab.com/g/p"},
      {"URL=http://github.com/o/r\nURL=https://github.com/o/r\n", std::nullopt},
      {"url=https://github.com/o/r\nURL=https://github.com/x/y", "https://github.com/x/y"},
      {"URL = https://github.com/o/r", std::nullopt},
      {"URL=https:/", std::nullopt},
      {"URL=https://github.com/o/r github.com/x/y", std::nullopt},
      {"[InternetShortcut]\n", std::nullopt},
  };
  for (const auto& [text, url] : cases) EXPECT_EQ(shortcut_url(text), url) << text;
}

// Ten-odd layouts go through one scan, and six results remain. Hidden folders, folders below a
// backup, a host folder without an owner and a nested owner on the public host give no result.
TEST_F(AdoptionTest, ScanFindsBackupsByTheHostRules) {
  backup_of("octo/tool");
  backup_of("octo/branchy");
  dir.write("backup/octo/branchy/Repository.url",
            "[InternetShortcut]\r\nURL=https://github.com/octo/branchy/tree/dev\r\n");
  // The host folder is spelled with capitals here; key and address are expected in lower case,
  // while the owner path stays as it is.
  backup_of("GitLab.Example.org/group/sub/proj");
  backup_of("GitLab.Example.org/group/sub/proj/inner/inner");  // below a backup: never looked at
  backup_of("gitlab.example.org/solo");                        // a host folder with only a name below
  backup_of("gitlab.example.org/solo/deeper/x");
  backup_of("owner/team/name");                             // a nested owner on the public host
  put_file("host.org/a/holder/" + version_of("other"), 1);  // versions of another name: searched on
  backup_of("host.org/a/holder/leaf");
  backup_of(".hidden/x");
  backup_of("octo/.hidden");
  backup_of("github.com/octo/tool");  // the same key with a host folder
  backup_of("i.org/b/c/d/e/f/g");     // seven levels down: tested
  backup_of("h.org/b/c/d/e/f/g/h");   // eight levels down: never reached

  std::vector<FoundBackup> found;
  std::vector<std::string> segments;
  // The path list is handed in empty and must come back empty, so each folder entered during the
  // walk has been taken off again.
  ASSERT_TRUE(scan_backup_tree(backup(), segments, found));
  EXPECT_TRUE(segments.empty());
  std::vector<std::string> keys;
  for (const auto& b : found) keys.push_back(found_backup_key(b));
  std::sort(keys.begin(), keys.end());
  // octo/tool appears twice because the scan reports both folders; joining equal keys is left to
  // adoption.
  EXPECT_EQ(keys, (std::vector<std::string>{"github.com:octo/branchy", "github.com:octo/tool",
                                            "github.com:octo/tool", "gitlab.example.org:group/sub/proj",
                                            "host.org:a/holder/leaf", "i.org:b/c/d/e/f/g"}));
  for (const auto& b : found) {
    if (b.name == "proj") {
      EXPECT_EQ(b, (FoundBackup{"gitlab.example.org", "group/sub", "proj",
                                "https://gitlab.example.org/group/sub/proj"}));
    }
    if (b.name == "branchy") {
      // The shortcut's address is kept whole, with its branch part, although the key names just
      // owner and repository.
      EXPECT_EQ(b.url, "https://github.com/octo/branchy/tree/dev");
    }
    if (b.name == "tool") {
      // Without a shortcut the address is built from host, owner and name.
      EXPECT_EQ(b.url, "https://github.com/octo/tool");
    }
  }
}

// Follows one backup folder through three adoptions: the first one, an automatic repeat and an
// explicit scan. Refusals that last are put on the ignore list, while a broken connection is not,
// because the next attempt may succeed.
TEST_F(AdoptionTest, AdoptsUnlistedBackupsAndRemembersLastingRefusals) {
  serve_repo(server, "github.com", "octo/tool");
  serve_repo(server, "github.com", "octo/solo");
  serve_repo(server, "gitlab.example.org", "group/sub/proj");
  // The reply breaks off after 100 of its 5000 bytes, which makes this a lookup that failed on the
  // way and not an answer that the repository is missing.
  FakeReply dropped = FakeReply::text(std::string(5000, '0'));
  dropped.drop_after = 100;
  server.on("GET", refs_target("flaky/net"), dropped, "github.com");

  backup_of("octo/tool");
  backup_of("github.com/octo/tool");
  backup_of("octo/moved");
  // The folder is called moved but its shortcut leads to octo/solo. The repository is added under
  // the address, and the key of the folder goes on the ignore list so it is not looked up again.
  dir.write("backup/octo/moved/Repository.url", "[InternetShortcut]\nURL=https://github.com/octo/solo\n");
  backup_of("GitLab.Example.org/group/sub/proj");
  backup_of("gone/missing");
  backup_of("flaky/net");
  ListJobRecorder jobs;
  // No folder exists for this ignored key, so it is the one expected to vanish from the list.
  start_with({"github.com:deleted/backup"}, true);

  ImportResult r = adopt_existing_backups(*state, false, true);
  std::sort(r.added.begin(), r.added.end());
  // Four folders lead to three repositories, as the two octo/tool folders count once and raise no
  // duplicate.
  EXPECT_EQ(r.added, (std::vector<std::string>{"group/sub/proj", "octo/solo", "octo/tool"}));
  std::vector<std::string> failed;
  for (const auto& f : r.failed) failed.push_back(f.input);
  std::sort(failed.begin(), failed.end());
  EXPECT_EQ(failed, (std::vector<std::string>{"flaky/net", "gone/missing"}));
  EXPECT_TRUE(r.duplicates.empty());
  EXPECT_EQ(ids(), (std::vector<std::string>{"gitlab.example.org:group/sub/proj", "octo/solo", "octo/tool"}));
  // New repositories would start as watch-only by the setting above; an adopted one already has a
  // backup, so it must not.
  for (const RepoEntry& repo : state->config.copy().repos) EXPECT_FALSE(repo.watch_only) << repo.id;
  // The vanished key is dropped, the refused and the redirected ones are kept, the offline one is not.
  EXPECT_EQ(ignored(), (std::vector<std::string>{"github.com:gone/missing", "github.com:octo/moved"}));
  // All adopted repositories go into a single list job, not one each.
  ASSERT_EQ(jobs.calls().size(), 1u);
  EXPECT_EQ(jobs.calls()[0].trigger, ListJobTrigger::adopt);
  EXPECT_EQ(jobs.calls()[0].ids.size(), 3u);
  const auto log = state->log().entries();
  // One warning for each of the two failures.
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const LogEntry& e) { return e.level == "warn"; }), 2);
  // The log hands out its newest entry first, so front() is the line written last.
  EXPECT_EQ(log.front().message, "3 Repositories aus dem Backup-Ordner wieder aufgenommen");

  const auto warnings = [&] {
    const auto entries = state->log().entries();
    return std::count_if(entries.begin(), entries.end(), [](const LogEntry& e) { return e.level == "warn"; });
  };

  // Automatic adoption asks again only about the backup whose lookup may succeed now, and does not say
  // so again in this start.
  r = adopt_existing_backups(*state, false, false);
  EXPECT_EQ(r.failed.size(), 1u);
  EXPECT_EQ(requests_for("flaky/net"), 2u);
  EXPECT_EQ(requests_for("gone/missing"), 1u);
  // Nothing was added this time, so no further list job is started.
  EXPECT_EQ(jobs.calls().size(), 1u);
  EXPECT_EQ(warnings(), 2);

  // The explicit scan tries the ignored ones too; a second refusal keeps one entry and is said again.
  r = adopt_existing_backups(*state, true, false);
  EXPECT_EQ(requests_for("gone/missing"), 2u);
  EXPECT_EQ(requests_for("flaky/net"), 3u);
  // The folder moved is tried again, and its shortcut now leads to a repository that is already
  // listed.
  EXPECT_EQ(r.duplicates, std::vector<std::string>{"octo/solo"});
  EXPECT_EQ(ignored(), (std::vector<std::string>{"github.com:gone/missing", "github.com:octo/moved"}));
  // Only gone/missing is reported once more; flaky/net failed for the third time but was already
  // reported in this start.
  EXPECT_EQ(warnings(), 3);
  EXPECT_EQ(state->log().entries().front().message.find("Sicherung im Ordner erkannt"), 0u);
  EXPECT_EQ(state->log().entries().front().repo, "gone/missing");
}

// Adoption runs before every run claims the run state: what lies in place of the shortcut must not hold it.
TEST_F(AdoptionTest, ShortcutThatIsNoSmallFileIsNotReadAndTheAddressIsBuilt) {
  serve_repo(server, "github.com", "octo/tool");
  serve_repo(server, "github.com", "octo/big");
  backup_of("octo/tool");
  backup_of("octo/big");
  const fs::path fifo = backup() / "octo" / "tool" / "Repository.url";
  // Opening a FIFO for reading blocks until somebody opens it for writing, so a reader that does
  // not check the file type would hang here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A shortcut far larger than any that is written, whose first line would name another repository.
  dir.write("backup/octo/big/Repository.url",
            "[InternetShortcut]\nURL=https://github.com/octo/other\n" + std::string(70 * 1024, ' '));
  start_with();

  // Runs on its own thread so the test can give up waiting. The future's destructor waits for that
  // thread, which is why a stalled read has to be released before FAIL leaves the test.
  auto adoption =
      std::async(std::launch::async, [&] { return adopt_existing_backups(*state, false, false); });
  if (adoption.wait_for(test::kPatience) != std::future_status::ready) {
    // Let the stalled read go, so the test can end.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    // The open fails when no reader is waiting, and then there is nothing to close.
    if (fd >= 0) ::close(fd);
    FAIL() << "adoption stalled on a FIFO";
  }
  ImportResult r = adoption.get();
  std::sort(r.added.begin(), r.added.end());
  // octo/big comes from the folder names; had the oversized shortcut been read, octo/other would
  // have been looked up instead.
  EXPECT_EQ(r.added, (std::vector<std::string>{"octo/big", "octo/tool"}));
  EXPECT_TRUE(r.failed.empty());
}

TEST_F(AdoptionTest, ARepositoryAddedWatchOnlyMeanwhileStaysWatchOnly) {
  backup_of("octo/tool");
  server.on(
      "GET", refs_target("octo/tool"),
      [this](const test::FakeRequest&) {
        // Runs while adoption waits for this very reply, which puts a foreign entry into the list
        // between the lookup and the storing of its result.
        state->config.with([](AppConfig& c) {
          RepoEntry other = test::make_repo("other", "added", std::nullopt);
          other.watch_only = true;
          c.repos.push_back(other);
        });
        return advertisement_reply({{"main", kA}}, "main");
      },
      "github.com");
  start_with({}, true);
  (void)adopt_existing_backups(*state, false, false);
  // Adoption clears the watch-only mark of its own entry, octo/tool, and must leave the one on
  // other/added alone.
  for (const RepoEntry& repo : state->config.copy().repos)
    EXPECT_EQ(repo.watch_only, repo.id == "other/added") << repo.id;
  EXPECT_EQ(state->log().entries().front().message, "1 Repository aus dem Backup-Ordner wieder aufgenommen");
}

// Covers no folder set, a folder that is missing and a path below a plain file. A tree that cannot
// be listed says nothing about which backups are gone, so the ignored key has to survive.
TEST_F(AdoptionTest, NoListableBackupFolderLeavesTheIgnoredKeys) {
  dir.write("plain-file", "x");
  const std::vector<std::optional<fs::path>> folders = {std::nullopt, dir / "missing",
                                                        dir / "plain-file" / "sub"};
  for (const auto& folder : folders) {
    AppConfig config;
    config.settings.backup_dir = folder;
    config.settings.adopt_ignored = {"github.com:some/key"};
    start(std::move(config));
    EXPECT_EQ(adopt_existing_backups(*state, true, true), ImportResult{});
    EXPECT_EQ(ignored(), std::vector<std::string>{"github.com:some/key"});
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(AdoptionTest, RemovesOnlyTheEnginesOwnPartialFilesOfIdleRepositories) {
  const std::string part_of_tool = "." + version_of("tool") + ".part";
  // Each is a dot, a version name matching its folder and .part, at most seven levels below the
  // backup folder.
  const std::vector<std::string> deleted = {
      "octo/tool/" + part_of_tool,
      "gitlab.example.org/group/sub/proj/." + version_of("proj") + ".part",
      "h.org/a/b/c/d/e/f/." + version_of("f") + ".part",
  };
  // Each of these misses one condition: the name pattern, the ending, the folder's own name, an
  // idle repository, a visible folder or the depth.
  const std::vector<std::string> kept = {
      "octo/tool/x.zip.part",
      "octo/tool/." + version_of("tool") + ".tmp",
      "octo/tool/." + version_of("other") + ".part",
      "octo/busy/." + version_of("busy") + ".part",
      "octo/.hidden/." + version_of(".hidden") + ".part",
      "h.org/a/b/c/d/e/f/g/." + version_of("g") + ".part",  // deeper than any backup
  };
  for (const auto& rel : deleted) put_file(rel, 3);
  for (const auto& rel : kept) put_file(rel, 3);
  dir.write("outside/tool/" + part_of_tool, "abc");
  fs::create_directories(backup() / "octo" / "linked");
  // The partial file behind this link fits every name rule, so it survives only if the walk does
  // not enter linked folders.
  fs::create_directory_symlink(dir / "outside" / "tool", backup() / "octo" / "linked" / "tool");
  fs::create_symlink(backup() / "octo" / "tool" / "x.zip.part",
                     backup() / "octo" / "tool" / ("." + version_of("tool") + "x.part"));
  fs::create_directories(backup() / "octo" / "tool2");
  // Here the link itself carries a fitting name. Neither the link nor the file it points to may be
  // removed.
  fs::create_symlink(dir / "outside" / "tool" / part_of_tool,
                     backup() / "octo" / "tool2" / ("." + version_of("tool2") + ".part"));

  start_with();
  state->config.with([](AppConfig& c) { c.repos.push_back(test::make_repo("octo", "busy", std::nullopt)); });
  // The claim is what marks octo/busy as being worked on; its partial file may still be written
  // to.
  ASSERT_TRUE(state->claim_repo("octo/busy"));
  remove_stale_part_files(*state);

  for (const auto& rel : deleted) EXPECT_FALSE(fs::exists(backup() / rel)) << rel;
  for (const auto& rel : kept) EXPECT_TRUE(fs::exists(backup() / rel)) << rel;
  EXPECT_TRUE(fs::exists(dir / "outside" / "tool" / part_of_tool));  // reached only through a link
  EXPECT_TRUE(fs::is_symlink(backup() / "octo" / "tool2" / ("." + version_of("tool2") + ".part")));
}

}  // namespace
}  // namespace kestrin
