/*
 * Takes the listed repositories one at a time and hands each to the step functions it was given,
 * by default the real mirror and Drive jobs. Every decision rests on an entry looked up by id at
 * that moment, so edits made while the loop runs are seen.
 */
#include "cloud/drive_job.hpp"

#include <algorithm>
#include <optional>

#include "cloud/drive_backup.hpp"
#include "mirror/mirror_job.hpp"

namespace kestrin {

BulkTargetSteps default_bulk_target_steps() {
  return {.mirror = [](EngineState& state, const std::string& id, const MirrorJobOptions& options,
                       CancelToken cancel) { return mirror_repository(state, id, options, cancel); },
          .drive =
              [](EngineState& state, const std::string& id, const CancelToken& cancel) {
                return drive_backup_repo(state, id, DriveJobOptions{}, cancel);
              },
          .refresh_and_backup = drive_refresh_and_backup};
}

void bulk_targets_job(EngineState& state, const std::vector<std::string>& ids, const BulkTargetSteps& steps) {
  const CancelToken cancel = state.quit_token();
  for (const std::string& id : ids) {
    if (cancel.cancelled()) break;
    const std::optional<RepoEntry> repo = state.find_repo(id);
    if (!repo || repo->paused) continue;
    if (repo->no_local) {
      (void)steps.refresh_and_backup(state, id, cancel);
      continue;
    }
    (void)steps.mirror(state, id, MirrorJobOptions{}, cancel);
    // Looked up again because the mirror step may have run long: a repository removed or a Drive
    // target paused meanwhile gets no Drive job.
    if (const std::optional<RepoEntry> fresh = state.find_repo(id); fresh && has_active_drive_target(*fresh))
      (void)steps.drive(state, id, cancel);
  }
  state.snapshot_changed();
}

}  // namespace kestrin
