#pragma once
// An engine with one Drive account on the fake Google (its refresh token in
// the secret store, the built-in client set) and the repository octo/tool
// with a target on it, whose local bare copy real git fills below dir/copies.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cloud/google_client.hpp"
#include "google_fakes.hpp"
#include "model/secret_store.hpp"
#include "model/services.hpp"
#include "support/engine_fixture.hpp"
#include "support/git_backend.hpp"
#include "support/patience.hpp"

namespace kestrin::test {

inline constexpr const char* kDriveAccountId = "google:me@example.org";
inline constexpr const char* kRefreshToken = "1//refresh-me";
inline constexpr const char* kTestBuiltinId =
    "12345678901-builtinbuiltinbuiltinbuiltinbu.apps.googleusercontent.com";

inline DriveTarget drive_target(std::string id, std::uint32_t keep = 5, bool paused = false) {
  DriveTarget t = drive_target_defaults();
  t.id = std::move(id);
  t.account = kDriveAccountId;
  t.keep = keep;
  t.paused = paused;
  return t;
}

class DriveFixture : public EngineFixture {
 protected:
  DriveFixture() {
    ServiceAddresses s = services();
    s.google_client_id = kTestBuiltinId;
    s.google_client_secret = "GOCSPX-builtin-secret";
    set_services(s);
    access_token_cache().remove(kDriveAccountId);
    google.on_grant("refresh_token", [this](const std::map<std::string, std::string>& form) {
      grants.push_back(form);
      return FakeReply::json(
          nlohmann::json{{"access_token", FakeGoogle::kAccessToken}, {"expires_in", 3599}}.dump());
    });
  }
  ~DriveFixture() override {
    if (state) state->tasks().wait_idle(kPatience);
    state.reset();
    access_token_cache().remove(kDriveAccountId);
  }

  // octo/tool (or `repo`) with the given targets, the account and its refresh token.
  EngineState& begin(std::vector<DriveTarget> targets = {drive_target("drive-1")},
                     std::optional<RepoEntry> repo = std::nullopt) {
    AppConfig config;
    config.settings.mirror_dir = dir / "copies";
    DriveAccount account;
    account.id = kDriveAccountId;
    account.email = "me@example.org";
    config.settings.drive_accounts.push_back(account);
    RepoEntry r = repo ? *repo : make_repo("octo", "tool", std::nullopt);
    if (r.host.empty()) r.host = "github.com";
    if (!r.remote.default_branch) r.remote.default_branch = "main";
    r.drive = std::move(targets);
    config.repos.push_back(std::move(r));
    start(std::move(config));
    (void)store_secret(state->secrets(), "drive:" + std::string(kDriveAccountId), std::string(kRefreshToken));
    return *state;
  }

  // The bare copy of octo/tool as the mirror job leaves it: main with two commits, dev at the first, the
  // annotated tag v1.
  std::filesystem::path seed_copy(const std::string& owner = "octo", const std::string& name = "tool") {
    const auto copy = dir / "copies" / "github.com" / owner / (name + ".git");
    git_in(std::nullopt, {"init", "--bare", "--quiet", copy.string()});
    const auto work = make_work_tree(dir / ("work-" + owner + "-" + name));
    first = commit_file(work, "README", "one");
    git_in(work, {"branch", "dev"});
    second = commit_file(work, "README", "two");
    git_in(work, {"tag", "-a", "-m", "release", "v1"});
    push_to(work, copy, kForcedMirrorRefspecs);
    return copy;
  }

  DriveTarget target(const std::string& repo_id = "octo/tool", std::size_t i = 0) const {
    return state->find_repo(repo_id)->drive.at(i);
  }
  DriveAccount account() const { return state->settings_snapshot().drive_accounts.at(0); }

  // The path of names from the Drive root down to the item.
  std::string drive_path(const std::string& id) const {
    std::string path;
    for (std::string at = id; at != "root";) {
      auto item = google.item(at);
      if (!item) return "(gone)";
      path = item->name + (path.empty() ? "" : "/" + path);
      at = item->parents.empty() ? "root" : item->parents.front();
    }
    return path;
  }
  // The untrashed files whose path starts with `prefix`.
  std::vector<FakeDriveItem> files_below(const std::string& prefix) const {
    std::vector<FakeDriveItem> out;
    for (const auto& item : google.items())
      if (item.mime_type != kFakeFolderMime && !item.trashed && drive_path(item.id).starts_with(prefix))
        out.push_back(item);
    return out;
  }

  GoogleFakes fakes;
  FakeGoogle& google = fakes.google;
  std::vector<std::map<std::string, std::string>> grants;
  std::string first, second;
};

}  // namespace kestrin::test
