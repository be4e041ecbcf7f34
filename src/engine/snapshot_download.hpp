#pragma once
// The second half of a repository check: storing a new ZIP snapshot of the
// branch head once the check decided that one is needed.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine_state.hpp"
#include "engine/repo_job.hpp"
#include "engine/versions.hpp"
#include "forge/engine_error.hpp"
#include "model/result.hpp"

namespace kestrin {

// What the check found out and hands on to the download.
struct SnapshotJob {
  std::string id;
  RepoEntry repo;     // the copy taken at the start of the check
  Settings settings;  // likewise; backupDir is set
  std::optional<std::string> token;
  std::string label;   // owner "/" name
  std::string branch;  // the branch followed
  std::string commit;  // its head on the forge, the full commit id
  UpdateMode mode = UpdateMode::Update;
  DownloadPermits* permits = nullptr;      // the caller's; never null
  CancelToken cancel;                      // the caller's
  std::vector<VersionFile> versions;       // of this branch, newest first, listed before the decision
  std::optional<VersionFile> same_commit;  // the newest of them holding the commit
  bool newest_is_current = false;          // the newest of them holds the commit
};

// Reports a running download to the page: stores the repository's activity
// (without "repo-updated") and sends "repo-progress", at most once per 120 ms
// on the engine's clock; the first report always goes out, and so does the one
// that reaches a known total.
class DownloadProgress {
 public:
  static constexpr std::chrono::milliseconds kInterval{120};

  DownloadProgress(EngineState& state, std::string id);
  void report(std::uint64_t received, std::optional<std::uint64_t> total);

 private:
  EngineState& state_;
  std::string id_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;
};

// Hands the repository to the automatic AI analysis, which queues it and runs
// it on tasks of its own, and does not wait for it; does nothing while none is
// handed to the engine.
void spawn_auto_analysis(EngineState& state, const std::string& id);

// Waits for a permit, downloads and stores the snapshot; gives Updated or the
// error. Blocking; call on a worker thread with no lock of the state held.
Result<RepoOutcome, EngineError> download_snapshot(EngineState& state, const SnapshotJob& job);

}  // namespace kestrin
