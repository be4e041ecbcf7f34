#pragma once
// Repository jobs: one claimed repository checked, and its failure recorded on
// it; lists of them run at most eight at once; the single update the user asks
// for, with its toast.
#include <chrono>
#include <string>
#include <vector>

#include "engine/engine_state.hpp"
#include "engine/repo_check.hpp"
#include "engine/repo_job.hpp"

namespace kestrin {

// The most jobs of one list in flight at once.
inline constexpr std::size_t kJobsInFlight = 8;

// Claims the repository (busy when another job holds it: nothing else
// happens), checks it and records an error on the record, in the state file
// and in the activity log; a cancel leaves no trace. Blocking; call with no
// lock of the state held.
RepoOutcome run_repo_job(EngineState& state, const std::string& id, DownloadPermits& permits, UpdateMode mode,
                         const CancelToken& cancel, const SnapshotDownload& download = download_snapshot);

// The jobs of `ids` in list order, at most eight at once, with
// `parallelDownloads` download permits of their own; then the tray tooltip.
// The jobs' saves are held back and written every `save_interval` and once
// when the last job ended. Touches no run state and writes no summary.
void run_repo_jobs(EngineState& state, const std::vector<std::string>& ids, UpdateMode mode,
                   const CancelToken& cancel, const SnapshotDownload& download = download_snapshot,
                   std::chrono::milliseconds save_interval = kHeldSaveInterval);

// The jobs of every repository with a stored error, in update mode; nothing at all when none has one.
void retry_failed_repos(EngineState& state);

// One repository with one download permit, for the user: "already up to date" as a toast; failures stay on
// the record and in the log. One in "Nothing on this PC" mode then goes through the run hooks'
// refresh-and-backup (also after its job found it busy), with a toast of how its backups stand.
void update_one_repo(EngineState& state, const std::string& id, UpdateMode mode,
                     const SnapshotDownload& download = download_snapshot);

}  // namespace kestrin
