#pragma once
// The second half of a repository check: storing a new ZIP snapshot of the
// branch head once the check decided that one is needed.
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
  std::vector<VersionFile> versions;       // of this branch, newest first, listed before the decision
  std::optional<VersionFile> same_commit;  // the newest of them holding the commit
  bool newest_is_current = false;          // the newest of them holds the commit
};

// Waits for a permit, downloads and stores the snapshot; gives Updated or the
// error. Blocking; call on a worker thread with no lock of the state held.
Result<RepoOutcome, EngineError> download_snapshot(EngineState& state, const SnapshotJob& job);

}  // namespace kestrin
