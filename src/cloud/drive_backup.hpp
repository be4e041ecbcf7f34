#pragma once
// The Drive backup job of one repository: the upload pass (drive_pass.hpp)
// for every unpaused Drive target, one after another, each result stored on
// the target, in its history and in the activity log. A job that runs on its
// own first refreshes the local copy through the mirror job and keeps the
// repository's busy mark for the whole work, so that the interim copy of a
// repository in "Nothing on this PC" mode stays until it is done.
#include <string>

#include "cloud/drive_upload.hpp"
#include "engine/engine_state.hpp"
#include "model/result.hpp"

namespace kestrin {

struct DriveJobOptions {
  // A job of its own (a command): the busy mark, and the mirror job first.
  bool standalone = false;
  // Ends with the page's snapshot; the check run sends one at its end for its whole Drive stage instead.
  bool snapshot = true;
};

// Fails with "Unbekanntes Repository." / "Unknown repository.", "Läuft gerade
// schon." / "Already running." (busy: nothing touched), the failing targets'
// texts joined by " · ", or, cancelled, with "Abgebrochen." / "Cancelled."
// once `cancel` ended a pass (which records and logs nothing) or came before
// the next target. Blocking; call with no lock of the state held.
Status<JobFailure> drive_backup_repo(EngineState& state, const std::string& id,
                                     const DriveJobOptions& options, const CancelToken& cancel);

// The mirror job and then, when the repository has an unpaused Drive target,
// the Drive job, under the busy mark; then the interim copy goes. True when
// both went through (no Drive target counts as through); their failures are
// recorded by the jobs themselves.
bool drive_refresh_and_backup(EngineState& state, const std::string& id, const CancelToken& cancel);

// A job's end with its failure as the text alone, as the run and the multi-update count it.
Status<std::string> drive_job_text(Status<JobFailure> done);

// Sets the run's Drive hooks (RunHooks): the Drive stage's job, which sends no snapshot of its own, and
// the refresh-and-backup of a repository in "Nothing on this PC" mode.
void connect_drive_steps(EngineState& state);

}  // namespace kestrin
