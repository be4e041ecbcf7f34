#pragma once
// The jobs that take one repository, or a list of them, through the mirror job and on to Drive.
#include <functional>
#include <string>
#include <vector>

#include "engine/engine_state.hpp"
#include "mirror/write_target.hpp"

namespace kestrin {

// The work bulk_targets_job hands each repository to; tests record it.
struct BulkTargetSteps {
  // The mirror job with the options and the cancel token it is given.
  std::function<Status<std::string>(EngineState&, const std::string& id, const MirrorJobOptions&,
                                    CancelToken)>
      mirror;
};

BulkTargetSteps default_bulk_target_steps();

// The job behind the bulk additions of targets: the repositories in list order, each through its mirror
// job; missing and paused ones are skipped, outcomes are recorded by the jobs themselves and not collected.
// The cancel token is taken when the job starts, so a run cancelled earlier does not empty it, and a cancel
// asked while it works stops it before the next repository (and reaches the mirror job running then). Ends
// with the snapshot. Blocking; call on a task of its own with no lock of the state held.
void bulk_targets_job(EngineState& state, const std::vector<std::string>& ids,
                      const BulkTargetSteps& steps = default_bulk_target_steps());

}  // namespace kestrin
