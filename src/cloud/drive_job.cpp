#include "cloud/drive_job.hpp"

#include <algorithm>
#include <optional>

#include "mirror/mirror_job.hpp"

namespace kestrin {

BulkTargetSteps default_bulk_target_steps() {
  return {.mirror = [](EngineState& state, const std::string& id, const MirrorJobOptions& options,
                       CancelToken cancel) { return mirror_repository(state, id, options, cancel); }};
}

void bulk_targets_job(EngineState& state, const std::vector<std::string>& ids, const BulkTargetSteps& steps) {
  const CancelToken cancel = state.cancel_token();
  for (const std::string& id : ids) {
    if (cancel.cancelled()) break;
    const std::optional<RepoEntry> repo = state.find_repo(id);
    if (!repo || repo->paused) continue;
    // Until the Drive backup is built, a repository in "Nothing on this PC" mode gets the mirror job alone
    // here too; its refresh-and-backup job takes this place, and the Drive job of a repository with an
    // unpaused Drive target follows the mirror job below.
    (void)steps.mirror(state, id, MirrorJobOptions{}, cancel);
  }
  state.snapshot_changed();
}

}  // namespace kestrin
