#pragma once
// An engine state over a sandbox: a data folder, a backup folder the test
// fills with version files, recording fakes for events and the desktop, and
// the Berlin zone so that local times carry an offset.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "commands/page_events.hpp"
#include "engine/engine_state.hpp"
#include "model/accounts.hpp"
#include "model/secret_store.hpp"
#include "model/text.hpp"
#include "support/fake_clock.hpp"
#include "support/recording_desktop.hpp"
#include "support/recording_sink.hpp"
#include "support/temp_dir.hpp"
#include "support/time_zone.hpp"

namespace kestrin::test {

inline RepoEntry make_repo(std::string owner, std::string name, std::optional<std::string> branch = "main") {
  RepoEntry r;
  r.id = lowercase(owner + "/" + name) + (branch ? "#" + *branch : "");
  r.owner = std::move(owner);
  r.name = std::move(name);
  r.branch = std::move(branch);
  r.added_at = std::chrono::system_clock::time_point{std::chrono::seconds{1'767'225'600}};
  return r;
}

// A connected account of the login "me" unless another is given.
inline Account make_account(std::string id, ForgeKind forge, std::string host, Secret token,
                            std::string login = "me") {
  Account a;
  a.id = std::move(id);
  a.forge = forge;
  a.host = std::move(host);
  a.login = std::move(login);
  a.token = std::move(token);
  return a;
}

// The token of a run that was cancelled and has ended: what a cancelled run hands its jobs.
inline CancelToken cancelled_run_token(EngineState& state) {
  const std::optional<CancelToken> token = state.claim_run(RunState{});
  EXPECT_TRUE(token) << "another run holds the run state";
  EXPECT_TRUE(state.cancel_active_run());
  state.run.set(RunState{});
  return token.value_or(CancelToken());
}

// The folders of a portable program below `root`, its data folder made.
inline AppPaths sandbox_paths(const std::filesystem::path& root) {
  AppPaths p;
  p.program_folder = root / "program";
  p.data_folder = root / "program" / "Kestrin-Daten";
  p.config_file = p.data_folder / "config.json";
  p.log_file = p.data_folder / "activity.log";
  p.webview_folder = p.data_folder / "webview";
  p.portable = true;
  p.interim_folder = root / "cache" / "kestrin" / "Kestrin-Zwischenstand";
  std::filesystem::create_directories(p.data_folder);
  return p;
}

class EngineFixture : public SandboxTest {
 protected:
  std::filesystem::path backup() const { return dir / "backup"; }

  // A new engine state with `config` and the sandbox's portable folders, or `paths`; its backup folder,
  // when unset, stays unset.
  EngineState& start(AppConfig config, std::optional<AppPaths> paths = std::nullopt) {
    state = std::make_unique<EngineState>(
        paths ? std::move(*paths) : sandbox_paths(dir.path()), std::move(config),
        EngineServices{sink, desktop, store, clock, sleeper}, HttpClient::create().value());
    connect_page_events(*state);
    return *state;
  }

  // An empty file of `size` bytes below the backup folder.
  void put_file(const std::string& rel, std::size_t size) const {
    dir.write("backup/" + rel, std::string(size, 'z'));
  }

  ScopedTimeZone tz{kBerlinRules};
  FakeClock clock;
  FakeSleeper sleeper{&clock};
  RecordingSink sink;
  RecordingDesktop desktop;
  MemorySecretStore store;
  std::unique_ptr<EngineState> state;
};

}  // namespace kestrin::test
