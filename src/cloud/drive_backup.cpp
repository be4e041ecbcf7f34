/*
 * Runs the Drive uploads of one repository and records each target's outcome as soon as it is
 * known. drive_backup_repo claims the repository around the upload loop; a standalone job and
 * drive_refresh_and_backup also hold a busy mark and run the mirror job first. The mark is
 * released before finish_repository_job, because the interim copy stays while it is held.
 * connect_drive_steps hands both entry points to the run as hooks.
 */
#include "cloud/drive_backup.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "cloud/drive_pass.hpp"
#include "cloud/drive_targets.hpp"
#include "engine/repo_job.hpp"
#include "forge/engine_error.hpp"
#include "mirror/mirror_job.hpp"
#include "model/text.hpp"

namespace kestrin {

namespace {

// The job's steps once the repository is known and claimed.
Status<JobFailure> back_up_targets(EngineState& state, const RepoEntry& repo, const CancelToken& cancel) {
  std::vector<std::string> problems;
  // `repo` is a copy from the job's start, so a target added or paused meanwhile has no effect on
  // this loop.
  for (const DriveTarget& target : repo.drive) {
    if (target.paused) continue;
    if (cancel.cancelled())
      return fail(JobFailure(engine_error_text(EngineError::cancelled()), JobFailure::Kind::cancelled));
    auto result = drive_upload_target(state, repo, target, cancel);
    // A cancelled pass leaves no trace: the target keeps its last real result.
    if (!result && result.error().cancelled)
      return fail(JobFailure(std::move(result.error().text), JobFailure::Kind::cancelled));
    const Timestamp now = state.clock().now();
    const std::string text = result ? *result : result.error().text;
    state.config.with([&](AppConfig& c) {
      // Looked up again by id, because the repository or target may have been removed during the
      // upload; then only the log tells of the result.
      RepoEntry* live = find_repo_entry(c.repos, repo.id);
      if (!live) return;
      for (DriveTarget& t : live->drive) {
        if (t.id != target.id) continue;
        if (result) {
          t.status = "ok";
          t.status_text.reset();
          t.last_ok = now;
        } else {
          // last_ok is left alone, so a failed target still shows when it last succeeded.
          t.status = "error";
          t.status_text = text;
        }
        t.last_try = now;
        push_drive_history(t, result.ok(), text, now);
        break;
      }
    });
    write_log(state, result ? "success" : "error",
              fmt::format("{}/{} → Google Drive: {}", repo.owner, repo.name, text), repo.id);
    if (!result) problems.push_back(text);
    (void)save_config(state);
    state.repo_updated(repo.id);
  }
  if (problems.empty()) return ok_unit;
  std::string joined;
  // One failing target does not stop the rest: if the first and third of three fail, the text is
  // "first · third".
  for (const std::string& p : problems) joined += (joined.empty() ? "" : " · ") + p;
  return fail(JobFailure(std::move(joined)));
}

}  // namespace

Status<JobFailure> drive_backup_repo(EngineState& state, const std::string& id,
                                     const DriveJobOptions& options, const CancelToken& cancel) {
  std::optional<BusyMark> mark;
  if (options.standalone) {
    mark.emplace(state, id);
    // The mirror job records its own outcome; the pass finds the copy as it is.
    (void)mirror_repository(state, id, MirrorJobOptions{}, cancel);
  }
  // Wrapped in a lambda so that its early returns still reach the release of the mark below.
  auto result = [&]() -> Status<JobFailure> {
    // Read after the mirror job, so the upload works with the entry as that job left it.
    const std::optional<RepoEntry> repo = state.find_repo(id);
    if (!repo) return fail(JobFailure(pick_text("Unbekanntes Repository.", "Unknown repository.")));
    std::optional<RepoClaim> claim = RepoClaim::take(state, id);
    if (!claim)
      return fail(JobFailure(pick_text("Läuft gerade schon.", "Already running."), JobFailure::Kind::busy));
    auto outcome = back_up_targets(state, *repo, cancel);
    claim->release();
    if (options.snapshot) state.snapshot_changed();
    return outcome;
  }();
  if (mark) {
    mark->release();
    finish_repository_job(state, id);
  }
  return result;
}

bool drive_refresh_and_backup(EngineState& state, const std::string& id, const CancelToken& cancel) {
  BusyMark mark(state, id);
  const bool mirrored = mirror_repository(state, id, MirrorJobOptions{}, cancel).ok();
  bool backed_up = true;
  // A failed mirror job does not skip the upload; it only makes the result false.
  if (const std::optional<RepoEntry> repo = state.find_repo(id); repo && has_active_drive_target(*repo))
    backed_up = drive_backup_repo(state, id, DriveJobOptions{}, cancel).ok();
  mark.release();
  finish_repository_job(state, id);
  state.repo_updated(id);
  return mirrored && backed_up;
}

Status<std::string> drive_job_text(Status<JobFailure> done) {
  // The failure's kind is dropped, so busy and cancelled differ from other failures only by their
  // text.
  if (!done) return fail(std::move(done.error().text));
  return ok_unit;
}

void connect_drive_steps(EngineState& state) {
  state.update_run_hooks([](RunHooks& hooks) {
    hooks.drive_job = [](EngineState& s, const std::string& id, const CancelToken& cancel) {
      return drive_backup_repo(s, id, DriveJobOptions{.snapshot = false}, cancel);
    };
    hooks.refresh_and_backup = drive_refresh_and_backup;
  });
}

}  // namespace kestrin
