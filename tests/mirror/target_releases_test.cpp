// Releases copied to a backup: the working location octo/tool on github.com
// serves its release files from the REST fake, and the backup me/tool is a
// small stateful fake of either forge (its releases, their files, GitLab's
// package files), so each case sees what a real backup would hold afterwards.
#include "mirror/target_releases.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "engine/local_copies.hpp"
#include "forge/repo_refs.hpp"
#include "mirror/release_copy.hpp"
#include "support/engine_fixture.hpp"
#include "support/fake_server.hpp"

namespace kestrin {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using test::FakeReply;
using test::FakeRequest;

const std::string kId = "octo/tool";

// One backup repository me/tool on `host`, as the forge of that kind keeps it.
class FakeBackup {
 public:
  struct File {
    std::string name;
    std::string bytes;
  };
  struct Release {
    std::uint64_t id = 0;
    std::string tag, name, body;
    bool prerelease = false;
    std::vector<File> files;
  };

  FakeBackup(test::FakeServer& server, ForgeKind forge, std::string host)
      : forge_(forge), host_(std::move(host)) {
    if (forge == ForgeKind::github)
      route_github(server);
    else
      route_gitlab(server);
  }

  // What was asked of the backup besides listings: "create v1", "update v1",
  // "file v1 a.zip" (GitLab: the package version and file name).
  std::vector<std::string> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  int listings() const {
    std::lock_guard lock(mu_);
    return listings_;
  }
  // Every release and its file names, "tag: a.zip b.zip".
  std::vector<std::string> held() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const Release& r : releases_) {
      std::string line = r.tag + ":";
      for (const File& f : r.files) line += " " + f.name;
      out.push_back(line);
    }
    return out;
  }
  std::optional<Release> release(const std::string& tag) const {
    std::lock_guard lock(mu_);
    for (const Release& r : releases_)
      if (r.tag == tag) return r;
    return std::nullopt;
  }
  void reset() {
    std::lock_guard lock(mu_);
    releases_.clear();
    writes_.clear();
    listings_ = 0;
    refused_releases_.clear();
    refused_files_.clear();
    without_id_ = list_fails_ = false;
    uploads_.clear();
    packages_.clear();
  }
  void add(Release r) {
    std::lock_guard lock(mu_);
    r.id = next_id_++;
    releases_.push_back(std::move(r));
  }
  void remove(const std::string& tag) {
    std::lock_guard lock(mu_);
    std::erase_if(releases_, [&](const Release& r) { return r.tag == tag; });
  }
  void refuse_release(std::string tag) {
    std::lock_guard lock(mu_);
    refused_releases_.insert(std::move(tag));
  }
  void refuse_file(std::string name) {
    std::lock_guard lock(mu_);
    refused_files_.insert(std::move(name));
  }
  void answer_without_id() {
    std::lock_guard lock(mu_);
    without_id_ = true;
  }
  void list_fails() {
    std::lock_guard lock(mu_);
    list_fails_ = true;
  }
  // The upload requests as they arrived (GitHub assets, GitLab package files).
  std::vector<FakeRequest> uploads() const {
    std::lock_guard lock(mu_);
    return uploads_;
  }
  // GitLab's package files by their path below the project.
  std::map<std::string, std::string> packages() const {
    std::lock_guard lock(mu_);
    return packages_;
  }
  std::string api() const {
    if (forge_ == ForgeKind::gitlab) return "https://" + host_ + "/api/v4";
    return host_ == "github.com" ? "https://api.github.com" : "https://" + host_ + "/api/v3";
  }

 private:
  std::string api_path() const {
    if (forge_ == ForgeKind::gitlab) return "/api/v4/projects/me%2Ftool";
    return (host_ == "github.com" ? "" : "/api/v3") + std::string("/repos/me/tool");
  }
  std::string api_host() const { return host_ == "github.com" ? "api.github.com" : host_; }

  void note(std::string event) { writes_.push_back(std::move(event)); }
  Release* find(const std::string& tag) {
    for (Release& r : releases_)
      if (r.tag == tag) return &r;
    return nullptr;
  }
  FakeReply list() {
    ++listings_;
    if (list_fails_) return FakeReply::json(R"({"message": "Server kaputt"})", 500);
    json out = json::array();
    for (const Release& r : releases_) {
      json files = json::array();
      for (const File& f : r.files) {
        if (forge_ == ForgeKind::github)
          files.push_back({{"id", r.id * 100 + files.size()},
                           {"name", f.name},
                           {"size", f.bytes.size()},
                           {"url", api() + "/repos/me/tool/releases/assets/1"}});
        else
          files.push_back({{"name", f.name}, {"url", "https://" + host_ + "/x"}});
      }
      if (forge_ == ForgeKind::github)
        out.push_back({{"id", r.id},
                       {"tag_name", r.tag},
                       {"name", r.name},
                       {"body", r.body},
                       {"prerelease", r.prerelease},
                       {"assets", files}});
      else
        out.push_back(
            {{"tag_name", r.tag}, {"name", r.name}, {"description", r.body}, {"assets", {{"links", files}}}});
    }
    return FakeReply::json(out.dump());
  }

  void route_github(test::FakeServer& server) {
    const std::string base = api_path() + "/releases";
    server.on(
        "GET", base + "?per_page=100&page=1",
        [this](const FakeRequest&) {
          std::lock_guard lock(mu_);
          return list();
        },
        api_host());
    server.on(
        "POST", base,
        [this](const FakeRequest& r) {
          std::lock_guard lock(mu_);
          const json body = json::parse(r.body);
          note("create " + body["tag_name"].get<std::string>());
          if (refused_releases_.contains(body["tag_name"]))
            return FakeReply::json(R"({"message": "kaputt"})", 422);
          Release made{next_id_++, body["tag_name"], body["name"], body["body"], body["prerelease"], {}};
          releases_.push_back(made);
          return FakeReply::json(without_id_ ? "{}" : json{{"id", made.id}}.dump(), 201);
        },
        api_host());
    server.on(
        "PATCH", base + "/*",
        [this, base](const FakeRequest& r) {
          std::lock_guard lock(mu_);
          const json body = json::parse(r.body);
          note("update " + body["tag_name"].get<std::string>());
          const std::uint64_t id = std::stoull(r.path().substr(base.size() + 1));
          for (Release& rel : releases_)
            if (rel.id == id && rel.tag == body["tag_name"]) {
              rel.name = body["name"];
              rel.body = body["body"];
              rel.prerelease = body["prerelease"];
              return FakeReply::json(json{{"id", id}}.dump());
            }
          return FakeReply::json(R"({"message": "Not Found"})", 404);
        },
        api_host());
    const std::string uploads = host_ == "github.com" ? "uploads.github.com" : host_;
    const std::string upload_base =
        (host_ == "github.com" ? "" : "/api/uploads") + std::string("/repos/me/tool/releases/");
    server.on(
        "POST", upload_base + "*",
        [this, upload_base](const FakeRequest& r) {
          std::lock_guard lock(mu_);
          uploads_.push_back(r);
          const std::string rest = r.path().substr(upload_base.size());  // "{id}/assets"
          const std::uint64_t id = std::stoull(rest.substr(0, rest.find('/')));
          const std::string name = percent_decode(r.target.substr(r.target.find("?name=") + 6));
          for (Release& rel : releases_)
            if (rel.id == id) {
              note("file " + rel.tag + " " + name);
              if (refused_files_.contains(name)) return FakeReply::json(R"({"message": "voll"})", 500);
              rel.files.push_back({name, r.body});
              return FakeReply::json(json{{"id", 1}, {"name", name}}.dump(), 201);
            }
          return FakeReply::json(R"({"message": "Not Found"})", 404);
        },
        uploads);
  }

  void route_gitlab(test::FakeServer& server) {
    const std::string base = api_path() + "/releases";
    server.on(
        "GET", base + "?per_page=100&page=1",
        [this](const FakeRequest&) {
          std::lock_guard lock(mu_);
          return list();
        },
        host_);
    server.on(
        "POST", base,
        [this](const FakeRequest& r) {
          std::lock_guard lock(mu_);
          const json body = json::parse(r.body);
          note("create " + body["tag_name"].get<std::string>());
          if (refused_releases_.contains(body["tag_name"]))
            return FakeReply::json(R"({"message": "kaputt"})", 422);
          releases_.push_back({next_id_++, body["tag_name"], body["name"], body["description"], false, {}});
          return FakeReply::json(R"({"tag_name": "x"})", 201);
        },
        host_);
    server.on(
        "PUT", base + "/*",
        [this, base](const FakeRequest& r) {
          std::lock_guard lock(mu_);
          const json body = json::parse(r.body);
          const std::string tag = percent_decode(r.path().substr(base.size() + 1));
          note("update " + tag);
          if (Release* rel = find(tag)) {
            rel->name = body["name"];
            rel->body = body["description"];
            return FakeReply::json("{}");
          }
          return FakeReply::json(R"({"message": "404 Not Found"})", 404);
        },
        host_);
    server.on(
        "POST", base + "/*",
        [this, base](const FakeRequest& r) {
          std::lock_guard lock(mu_);
          std::string rest = r.path().substr(base.size() + 1);
          const std::string tag = percent_decode(rest.substr(0, rest.find("/assets/links")));
          const json body = json::parse(r.body);
          const std::string prefix = api() + "/projects/me%2Ftool/packages/generic/";
          const std::string url = body["url"];
          if (body["link_type"] != "package" || !url.starts_with(prefix) ||
              !packages_.contains(url.substr(prefix.size())))
            return FakeReply::json(R"({"message": "no such package file"})", 400);
          Release* rel = find(tag);
          if (!rel) return FakeReply::json(R"({"message": "404 Not Found"})", 404);
          rel->files.push_back({body["name"], packages_[url.substr(prefix.size())]});
          return FakeReply::json("{}", 201);
        },
        host_);
    const std::string packages = api_path() + "/packages/generic/";
    server.on(
        "PUT", packages + "*",
        [this, packages](const FakeRequest& r) {
          std::lock_guard lock(mu_);
          uploads_.push_back(r);
          const std::string rest = r.target.substr(packages.size());  // "releases/{version}/{file}"
          const std::string file = percent_decode(rest.substr(rest.rfind('/') + 1));
          const std::string version = percent_decode(rest.substr(9, rest.rfind('/') - 9));
          note("file " + version + " " + file);
          for (const std::string& refused : refused_files_)
            if (gitlab_package_file(refused) == file) return FakeReply::json(R"({"message": "voll"})", 500);
          packages_[rest] = r.body;
          return FakeReply::json(R"({"message": "201 Created"})", 201);
        },
        host_);
  }

  ForgeKind forge_;
  std::string host_;
  mutable std::mutex mu_;
  std::vector<Release> releases_;
  std::uint64_t next_id_ = 7;
  std::vector<std::string> writes_;
  int listings_ = 0;
  std::set<std::string> refused_releases_, refused_files_;
  bool without_id_ = false;
  bool list_fails_ = false;
  std::vector<FakeRequest> uploads_;
  std::map<std::string, std::string> packages_;
};

// A release of the working location with files of the given contents; each
// file's size is stated unless `sizes` says otherwise.
struct SourceFile {
  std::string name;
  std::string bytes;
  std::optional<std::uint64_t> size;  // stated by the forge
};

class TargetReleasesTest : public test::EngineFixture {
 public:
  void SetUp() override { previous_limit_ = set_release_file_limit(1000); }
  void TearDown() override { set_release_file_limit(previous_limit_); }

  EngineState& begin(ForgeKind forge, const std::string& host, TextMap fingerprints = {}) {
    AppConfig config;
    config.settings.mirror_dir = dir / "copies";
    RepoEntry repo = test::make_repo("octo", "tool", std::nullopt);
    repo.host = "github.com";
    MirrorTarget t;
    t.id = "t1";
    t.account = host + ":me";
    t.namespace_ = "me";
    t.name = "tool";
    t.releases = std::move(fingerprints);
    repo.targets.push_back(t);
    config.repos.push_back(std::move(repo));
    config.settings.accounts.push_back(
        test::make_account(host + ":me", forge, host, Secret::of("tok-target")));
    target_client = new_forge_client(forge, host, "tok-target");
    return start(std::move(config));
  }

  // Serves the file from the working location and gives its record.
  ReleaseAsset serve(const SourceFile& f) {
    const std::uint64_t id = ++asset_ids_;
    FakeReply reply = FakeReply::text(f.bytes);
    reply.content_type = "application/octet-stream";
    server.on("GET", "/repos/octo/tool/releases/assets/" + std::to_string(id), reply, "api.github.com");
    return {f.name, f.size, "https://api.github.com/repos/octo/tool/releases/assets/" + std::to_string(id),
            id};
  }
  ForgeRelease release(std::string tag, std::vector<SourceFile> files, std::string body = "notes") {
    ForgeRelease r;
    r.id = 1;
    r.tag = tag;
    r.name = "Release " + tag;
    r.body = std::move(body);
    for (const SourceFile& f : files) r.assets.push_back(serve(f));
    return r;
  }
  static SourceFile file(std::string name, std::string bytes) {
    const std::uint64_t size = bytes.size();
    return {std::move(name), std::move(bytes), size};
  }

  Result<std::size_t> copy(std::vector<ForgeRelease> releases) {
    const RepoEntry repo = *state->find_repo(kId);
    const WriteTargetInput input{.state = *state,
                                 .repo = repo,
                                 .target = repo.targets.at(0),
                                 .parts = Parts{},
                                 .releases = std::move(releases),
                                 .source_client = source_client};
    auto copied = mirror_releases_to_target(input, target_client, "me/tool");
    // Every staged file goes, whatever became of it.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir / "copies" / "_tmp", ec))
      ADD_FAILURE() << "left in _tmp: " << e.path();
    return copied;
  }
  TextMap fingerprints() const { return state->find_repo(kId)->targets.at(0).releases; }
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const LogEntry& e : state->log().entries())
      if (e.level == "warn") {
        EXPECT_EQ(e.repo, kId);
        out.push_back(e.message);
      }
    std::reverse(out.begin(), out.end());  // the log keeps the newest first
    return out;
  }

  test::FakeServer server;
  test::FakeNetwork net{server};
  ForgeClient source_client = new_forge_client(ForgeKind::github, "github.com", "tok-source");
  ForgeClient target_client;

 private:
  std::uint64_t previous_limit_ = 0;
  std::uint64_t asset_ids_ = 0;
};

struct Forge {
  ForgeKind kind;
  std::string host;
};
const std::vector<Forge> kForges = {{ForgeKind::github, "github.com"}, {ForgeKind::gitlab, "gitlab.com"}};

// What a backup holds after one call, for both forges.
TEST_F(TargetReleasesTest, CopiesWhatChangedAndOnlyThat) {
  struct Case {
    std::string name;
    // Sets the backup and the stored fingerprints up, gives the source releases.
    std::function<std::vector<ForgeRelease>(TargetReleasesTest&, FakeBackup&, TextMap&)> arrange;
    std::size_t copied;
    std::vector<std::string> held;    // the backup afterwards
    std::vector<std::string> writes;  // "create v1", "update v1", "file v1 a.zip"
    std::vector<std::string> stored;  // tags with a fingerprint afterwards
    std::vector<std::string> warnings;
    int listings = 1;
  };
  auto v1 = [](TargetReleasesTest& t) {
    return t.release("v1", {file("a.zip", "aaaa"), file("b.zip", "bbbbbb")});
  };
  auto held_v1 = [](FakeBackup& b) {
    b.add({0, "v1", "Release v1", "notes", false, {{"a.zip", "aaaa"}, {"b.zip", "bbbbbb"}}});
  };
  const std::vector<Case> cases = {
      {"new releases, the oldest first",
       [&](TargetReleasesTest& t, FakeBackup&, TextMap&) {
         return std::vector<ForgeRelease>{t.release("v2", {file("c.zip", "cc")}), v1(t)};
       },
       2,
       {"v1: a.zip b.zip", "v2: c.zip"},
       {"create v1", "file v1 a.zip", "file v1 b.zip", "create v2", "file v2 c.zip"},
       {"v1", "v2"},
       {}},
      {"an edited body",
       [&](TargetReleasesTest& t, FakeBackup& b, TextMap& stored) {
         held_v1(b);
         stored["v1"] = release_fingerprint(v1(t));
         ForgeRelease edited = v1(t);
         edited.body = "better notes";
         return std::vector<ForgeRelease>{edited};
       },
       1,
       {"v1: a.zip b.zip"},
       {"update v1"},
       {"v1"},
       {}},
      {"a backup release deleted by hand",
       [&](TargetReleasesTest& t, FakeBackup&, TextMap& stored) {
         stored["v1"] = release_fingerprint(v1(t));
         return std::vector<ForgeRelease>{v1(t)};
       },
       1,
       {"v1: a.zip b.zip"},
       {"create v1", "file v1 a.zip", "file v1 b.zip"},
       {"v1"},
       {}},
      {"a file deleted by hand",
       [&](TargetReleasesTest& t, FakeBackup& b, TextMap& stored) {
         b.add({0, "v1", "Release v1", "notes", false, {{"b.zip", "bbbbbb"}}});
         stored["v1"] = release_fingerprint(v1(t));
         return std::vector<ForgeRelease>{v1(t)};
       },
       1,
       {"v1: b.zip a.zip"},
       {"update v1", "file v1 a.zip"},
       {"v1"},
       {}},
      {"nothing changed",
       [&](TargetReleasesTest& t, FakeBackup& b, TextMap& stored) {
         held_v1(b);
         stored["v1"] = release_fingerprint(v1(t));
         return std::vector<ForgeRelease>{v1(t)};
       },
       0,
       {"v1: a.zip b.zip"},
       {},
       {"v1"},
       {}},
      {"no releases at the working location",
       [&](TargetReleasesTest&, FakeBackup&, TextMap&) { return std::vector<ForgeRelease>{}; },
       0,
       {},
       {},
       {},
       {},
       0},
      {"a release the backup refuses",
       [&](TargetReleasesTest& t, FakeBackup& b, TextMap&) {
         b.refuse_release("v2");
         return std::vector<ForgeRelease>{t.release("v3", {file("d.zip", "d")}),
                                          t.release("v2", {file("c.zip", "cc")}), v1(t)};
       },
       2,
       {"v1: a.zip b.zip", "v3: d.zip"},
       {"create v1", "file v1 a.zip", "file v1 b.zip", "create v2", "create v3", "file v3 d.zip"},
       {"v1", "v3"},
       {"Release v2 nicht übernommen (Server meldet 422: kaputt)"}},
      {"a file the backup refuses",
       [&](TargetReleasesTest& t, FakeBackup& b, TextMap&) {
         b.refuse_file("a.zip");
         return std::vector<ForgeRelease>{v1(t)};
       },
       0,
       {"v1: b.zip"},
       {"create v1", "file v1 a.zip", "file v1 b.zip"},
       {},
       {"Release-Datei a.zip nicht übernommen (Server meldet 500: voll)"}},
  };
  for (const Forge& forge : kForges) {
    FakeBackup backup(server, forge.kind, forge.host);
    for (const Case& c : cases) {
      SCOPED_TRACE(forge.host + ": " + c.name);
      backup.reset();
      begin(forge.kind, forge.host);
      TextMap stored;
      std::vector<ForgeRelease> source = c.arrange(*this, backup, stored);
      state->config.with([&](AppConfig& cfg) { cfg.repos.at(0).targets.at(0).releases = stored; });

      auto copied = copy(source);
      ASSERT_TRUE(copied.ok()) << copied.error();
      EXPECT_EQ(*copied, c.copied);
      EXPECT_EQ(backup.held(), c.held);
      EXPECT_EQ(backup.listings(), c.listings);
      EXPECT_EQ(backup.writes(), c.writes);
      std::vector<std::string> tags;
      for (const auto& [tag, fingerprint] : fingerprints()) {
        tags.push_back(tag);
        for (const ForgeRelease& r : source)
          if (r.tag == tag) EXPECT_EQ(fingerprint, release_fingerprint(r)) << tag;
      }
      EXPECT_EQ(tags, c.stored);
      EXPECT_EQ(warnings(), c.warnings);
    }
  }
}

TEST_F(TargetReleasesTest, AFailedListingOfTheBackupFailsTheCall) {
  FakeBackup backup(server, ForgeKind::github, "github.com");
  backup.list_fails();
  begin(ForgeKind::github, "github.com");
  auto copied = copy({release("v1", {file("a.zip", "a")})});
  ASSERT_FALSE(copied.ok());
  EXPECT_EQ(copied.error(), "Server meldet 500: Server kaputt");
  EXPECT_TRUE(backup.writes().empty());
}

// Where GitHub's files go, and how they travel: as they lie on disk, with
// their length stated.
TEST_F(TargetReleasesTest, GithubFilesGoToTheUploadHostOfTheAccountsServer) {
  struct Case {
    std::string host;
    std::string upload;  // the request's host and target
  };
  const std::vector<Case> cases = {
      {"github.com", "uploads.github.com /repos/me/tool/releases/7/assets?name=my%20app%20%28x64%29.zip"},
      {"github.example.org",
       "github.example.org /api/uploads/repos/me/tool/releases/7/assets?name=my%20app%20%28x64%29.zip"},
  };
  std::string bytes;
  for (int i = 0; i < 900; ++i) bytes += static_cast<char>(i * 7 % 256);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    FakeBackup backup(server, ForgeKind::github, c.host);
    begin(ForgeKind::github, c.host);
    auto copied = copy({release("v1", {file("my app (x64).zip", bytes)})});
    ASSERT_TRUE(copied.ok()) << copied.error();
    EXPECT_EQ(*copied, 1u);
    const auto uploads = backup.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].host() + " " + uploads[0].target, c.upload);
    EXPECT_EQ(uploads[0].body, bytes);
    EXPECT_EQ(uploads[0].header("Content-Length"), "900");
    EXPECT_FALSE(uploads[0].has_header("Transfer-Encoding"));
    EXPECT_EQ(uploads[0].header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(uploads[0].header("Authorization"), "Bearer tok-target");
  }
}

TEST_F(TargetReleasesTest, WithoutAReleaseIdNoGithubFileIsFetched) {
  FakeBackup backup(server, ForgeKind::github, "github.com");
  backup.answer_without_id();
  begin(ForgeKind::github, "github.com");
  auto copied = copy({release("v1", {file("a.zip", "a")})});
  ASSERT_TRUE(copied.ok()) << copied.error();
  EXPECT_EQ(*copied, 0u);
  EXPECT_EQ(warnings(), std::vector<std::string>{"Release-Datei a.zip nicht übernommen (Release-ID fehlt)"});
  for (const FakeRequest& r : server.requests()) EXPECT_NE(r.path(), "/repos/octo/tool/releases/assets/1");
  EXPECT_TRUE(fingerprints().empty());
}

// The limit, lowered to 1,000 bytes, against stated and unstated sizes and
// bodies that do not bring what was stated.
TEST_F(TargetReleasesTest, TheSizeLimitHoldsAlsoWhileAFileStreams) {
  const std::string limit(1000, 'x');
  struct Case {
    std::string name;
    SourceFile file;
    bool uploaded;
    bool complete;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"exactly the limit", {"a.bin", limit, 1000}, true, true, {}},
      {"one byte more, stated",
       {"a.bin", limit + "x", 1001},
       false,
       true,
       {"Release-Datei a.bin ist größer als 2 GB – ausgelassen"}},
      {"unstated, within the limit", {"a.bin", limit, std::nullopt}, true, true, {}},
      {"unstated, growing past the limit",
       {"a.bin", limit + std::string(5000, 'y'), std::nullopt},
       false,
       true,
       {"Release-Datei a.bin ist größer als 2 GB – ausgelassen"}},
      {"stated, fewer bytes came",
       {"a.bin", "abc", 5},
       false,
       false,
       {"Release-Datei a.bin nicht übernommen (3 statt 5 Bytes geladen)"}},
      {"stated, more bytes came",
       {"a.bin", "abcdefg", 5},
       false,
       false,
       {"Release-Datei a.bin nicht übernommen (7 statt 5 Bytes geladen)"}},
  };
  for (const Forge& forge : kForges) {
    FakeBackup backup(server, forge.kind, forge.host);
    for (const Case& c : cases) {
      SCOPED_TRACE(forge.host + ": " + c.name);
      backup.reset();
      server.clear_requests();
      begin(forge.kind, forge.host);
      auto copied = copy({release("v1", {c.file})});
      ASSERT_TRUE(copied.ok()) << copied.error();
      EXPECT_EQ(*copied, c.complete ? 1u : 0u);
      EXPECT_EQ(fingerprints().contains("v1"), c.complete);
      EXPECT_EQ(backup.held(), std::vector<std::string>{c.uploaded ? "v1: a.bin" : "v1:"});
      if (c.uploaded) EXPECT_EQ(backup.release("v1")->files.at(0).bytes, c.file.bytes);
      EXPECT_EQ(backup.uploads().size(), c.uploaded ? 1u : 0u);
      EXPECT_EQ(warnings(), c.warnings);
      // A file stated to be over the limit is not even fetched.
      if (c.file.size > 1000u) {
        for (const FakeRequest& r : server.requests())
          EXPECT_EQ(r.path().find("/repos/octo/"), std::string::npos);
      }
    }
  }
}

TEST_F(TargetReleasesTest, GitlabPackagePathsAreOnesGitlabTakes) {
  FakeBackup backup(server, ForgeKind::gitlab, "gitlab.com");
  begin(ForgeKind::gitlab, "gitlab.com");
  auto copied = copy({release("v1..2/beta", {file("my app (x64).zip", "one"), file("app.zip", "two")})});
  ASSERT_TRUE(copied.ok()) << copied.error();
  EXPECT_EQ(*copied, 1u);
  EXPECT_EQ(backup.packages(),
            (std::map<std::string, std::string>{{"releases/v1._2_beta/my_app__x64_-23c0eac0.zip", "one"},
                                                {"releases/v1._2_beta/app.zip", "two"}}));
  // The links carry the files' own names (what the next job compares) and the addresses the files went to.
  EXPECT_EQ(backup.held(), std::vector<std::string>{"v1..2/beta: my app (x64).zip app.zip"});
  std::vector<json> links;
  for (const FakeRequest& r : server.requests())
    if (r.method == "POST" && r.path().ends_with("/assets/links")) {
      EXPECT_EQ(r.path(), "/api/v4/projects/me%2Ftool/releases/v1..2%2Fbeta/assets/links");
      links.push_back(json::parse(r.body));
    }
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0],
            (json{{"name", "my app (x64).zip"},
                  {"url",
                   "https://gitlab.com/api/v4/projects/me%2Ftool/packages/generic/releases/v1._2_beta/"
                   "my_app__x64_-23c0eac0.zip"},
                  {"link_type", "package"}}));
  for (const FakeRequest& r : backup.uploads()) {
    EXPECT_EQ(r.header("PRIVATE-TOKEN"), "tok-target");
    EXPECT_FALSE(r.has_header("Transfer-Encoding"));
  }
}

}  // namespace
}  // namespace kestrin
