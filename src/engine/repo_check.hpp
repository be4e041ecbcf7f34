#pragma once
// The check of one repository: reads its branch head through the git ref
// advertisement, records it, has the repository's facts refreshed and decides
// whether the repository is current, outdated, or needs a new snapshot, which
// it then has downloaded.
#include <functional>

#include "engine/engine_state.hpp"
#include "engine/repo_job.hpp"
#include "engine/snapshot_download.hpp"
#include "forge/engine_error.hpp"
#include "model/result.hpp"

namespace kestrin {

// The step that stores a snapshot once the check decided it needs one; tests
// pass a stand-in.
using SnapshotDownload = std::function<Result<RepoOutcome, EngineError>(EngineState&, const SnapshotJob&)>;

// The body of a repository job on the claimed repository: gives Current,
// Outdated, or what `download` gives, else the error. A check that reached
// the forge stores the remote state, saves the state file once and tells the
// page once, whatever the decision; a failure before that changes nothing.
// The permits and the caller's cancel token are handed on to the download
// untouched. Blocking; call on a worker thread with no lock of the state held.
Result<RepoOutcome, EngineError> check_repository(EngineState& state, const RepoClaim& claim,
                                                  DownloadPermits& permits, UpdateMode mode,
                                                  const CancelToken& cancel,
                                                  const SnapshotDownload& download = download_snapshot);

}  // namespace kestrin
