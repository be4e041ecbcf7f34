#pragma once
// The jobs that take one repository, or a list of them, through the mirror job and on to Drive.
#include <functional>
#include <string>
#include <vector>

#include "cloud/drive_upload.hpp"
#include "engine/engine_state.hpp"
#include "mirror/write_target.hpp"

namespace kestrin {

// The work bulk_targets_job hands each repository to; tests record it.
struct BulkTargetSteps {
  // The mirror job with the options and the cancel token it is given.
  std::function<Status<std::string>(EngineState&, const std::string& id, const MirrorJobOptions&,
                                    CancelToken)>
      mirror;
  // The Drive job, not on its own (the mirror job came first), with the bulk job's cancel token.
  std::function<Status<JobFailure>(EngineState&, const std::string& id, const CancelToken&)> drive;
  // The mirror job and the Drive job under the busy mark, for a repository in "Nothing on this PC" mode.
  std::function<bool(EngineState&, const std::string& id, const CancelToken&)> refresh_and_backup;
};

BulkTargetSteps default_bulk_target_steps();

// The job behind the bulk additions of targets: the repositories in list order, each through its mirror
// job and then, with an unpaused Drive target, its Drive job; one in "Nothing on this PC" mode through the
// refresh-and-backup job instead. Missing and paused ones are skipped, outcomes are recorded by the jobs
// themselves and not collected. Only quitting stops it, before the next repository (and in the mirror job
// running then): a run's cancel is not the user's word on this job. Ends with the snapshot. Blocking; call on
// a task of its own with no lock of the state held.
void bulk_targets_job(EngineState& state, const std::vector<std::string>& ids,
                      const BulkTargetSteps& steps = default_bulk_target_steps());

}  // namespace kestrin
