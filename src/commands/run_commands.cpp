/*
 * Starts and stops the backup work on the page's request, reaching the jobs themselves through
 * RunCommandSteps. The starting commands read their arguments, spawn a task and return at once,
 * while cancel_run acts directly in its handler. For a chosen set, update_many_task runs one
 * repository's job after another and finish_with_backups decides whether mirror and Drive work
 * follow and whether the repository counts as done. Spawned tasks hold the engine state by
 * reference, so it has to outlive them.
 */
#include "commands/run_commands.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "cloud/drive_backup.hpp"
#include "commands/page_events.hpp"
#include "mirror/mirror_job.hpp"
#include "model/text.hpp"

namespace kestrin {

// The designated initializers must keep the order in which RunCommandSteps declares its members,
// or this does not compile.
RunCommandSteps default_run_command_steps() {
  return {
      .run_manual_check = [](EngineState& state,
                             bool download) { (void)run_check(state, "manual", download); },
      .update_one = [](EngineState& state, const std::string& id,
                       UpdateMode mode) { update_one_repo(state, id, mode); },
      .repo_job = default_repo_job,
      .mirror_job = [](EngineState& state,
                       const std::string& id) { return mirror_repository(state, id, {}); },
      .drive_job =
          [](EngineState& state, const std::string& id, const CancelToken& cancel) {
            return drive_job_text(drive_backup_repo(state, id, {}, cancel));
          },
      .refresh_and_backup = drive_refresh_and_backup,
  };
}

namespace {

// After a repository's job went through: whether its mirror and Drive work leave it done.
bool finish_with_backups(EngineState& state, const std::string& id, const RunCommandSteps& steps,
                         const CancelToken& cancel) {
  // Read again here because the job just finished may have run for long. The result is a copy of
  // the record; a repository removed meanwhile has nothing left to do and counts as done.
  const std::optional<RepoEntry> repo = state.find_repo(id);
  if (!repo) return true;
  if (repo->no_local) return steps.refresh_and_backup(state, id, cancel);
  if (!has_mirror_work(*repo)) return true;
  // A failed mirror job ends the work for this repository: Drive is not tried and it counts as
  // needing the user.
  if (!steps.mirror_job(state, id).ok()) return false;
  // The copy from before the mirror job may be out of date, so whether Drive work is still wanted
  // is decided on a fresh one.
  const std::optional<RepoEntry> after = state.find_repo(id);
  if (!after || !has_active_drive_target(*after)) return true;
  return steps.drive_job(state, id, cancel).ok();
}

}  // namespace

void update_many_task(EngineState& state, const std::vector<std::string>& ids, const RunCommandSteps& steps) {
  const CancelToken cancel = state.quit_token();
  DownloadPermits permits(1);
  std::uint64_t done = 0, needs = 0;
  for (const auto& id : ids) {
    if (cancel.cancelled()) break;
    switch (steps.repo_job(state, id, permits, UpdateMode::Update, cancel)) {
      // These outcomes skip the mirror and Drive work altogether.
      case RepoOutcome::Failed:
      case RepoOutcome::Offline:
      case RepoOutcome::Cancelled:
        ++needs;
        break;
      default:
        // The conditional picks which counter goes up. With three ids, one going through, one
        // offline and one whose mirror job fails, done is 1 and needs is 2.
        ++(finish_with_backups(state, id, steps, cancel) ? done : needs);
        break;
    }
  }
  // Ids not reached because the program quits are in neither count. The texts are chosen at run
  // time, hence fmt::runtime, so the compiler cannot check them: both languages must keep the same
  // placeholders in the same order.
  if (needs == 0)
    emit_toast(
        state, "success",
        fmt::format(fmt::runtime(pick_text("{} Repositories aktualisiert.", "{} repositories updated.")),
                    done));
  else
    emit_toast(state, "error",
               fmt::format(fmt::runtime(pick_text("{} aktualisiert, {} brauchen dich – siehe Details.",
                                                  "{} updated, {} need you – see details.")),
                           done, needs));
  update_tray_tooltip(state);
}

void cancel_run(EngineState& state) {
  // It stops the run and what the run started; whatever the user started on its own stops only when the
  // program quits, and without a run nothing changes.
  if (!state.cancel_active_run()) return;
  // Sent after the cancel took effect, so the page is given the changed run state.
  emit_run_state(state);
  write_log(state, "warn", "Abbruch angefordert");
}

void add_run_commands(CommandTable& table, RunCommandSteps steps) {
  table.add("update_all", CommandKind::ui_task, [steps](CommandContext& c) -> CommandResult {
    auto check_only = c.args.flag("checkOnly");
    if (!check_only) return fail(check_only.error());
    EngineState& state = c.engine();
    // Answers "false" and starts nothing while a run is active; "true" means a task was spawned.
    if (state.is_run_active()) return std::string("false");
    const bool download = !*check_only;
    // The task gets its own copy of the step, since it goes on after this handler has returned.
    auto run = steps.run_manual_check;
    state.tasks().spawn([&state, run, download] { run(state, download); });
    return std::string("true");
  });
  table.add("update_repo", CommandKind::ui_task, [steps](CommandContext& c) -> CommandResult {
    auto id = c.args.text("id");
    if (!id) return fail(id.error());
    auto force = c.args.flag("force");
    if (!force) return fail(force.error());
    EngineState& state = c.engine();
    auto update = steps.update_one;
    const UpdateMode mode = *force ? UpdateMode::Force : UpdateMode::Update;
    state.tasks().spawn([&state, update, id = std::move(*id), mode] { update(state, id, mode); });
    return null_answer();
  });
  table.add("update_many", CommandKind::ui_task, [steps](CommandContext& c) -> CommandResult {
    auto ids = c.args.texts("ids");
    if (!ids) return fail(ids.error());
    EngineState& state = c.engine();
    state.tasks().spawn([&state, steps, ids = std::move(*ids)] { update_many_task(state, ids, steps); });
    return null_answer();
  });
  table.add("cancel_run", CommandKind::ui, [](CommandContext& c) -> CommandResult {
    // The page gets null whether or not a run was there to cancel.
    cancel_run(c.engine());
    return null_answer();
  });
}

}  // namespace kestrin
