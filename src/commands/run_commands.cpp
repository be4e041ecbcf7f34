#include "commands/run_commands.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "commands/page_events.hpp"
#include "mirror/mirror_job.hpp"
#include "model/text.hpp"

namespace kestrin {

RunCommandSteps default_run_command_steps() {
  return {
      .run_manual_check = [](EngineState& state,
                             bool download) { (void)run_check(state, "manual", download); },
      .update_one = [](EngineState& state, const std::string& id,
                       UpdateMode mode) { update_one_repo(state, id, mode); },
      .repo_job = default_repo_job,
      .mirror_job = [](EngineState& state,
                       const std::string& id) { return mirror_repository(state, id, {}); },
  };
}

namespace {

bool has_unpaused_drive_target(const RepoEntry& r) {
  return std::any_of(r.drive.begin(), r.drive.end(), [](const DriveTarget& t) { return !t.paused; });
}

// After a repository's job went through: whether its mirror work (and the Drive work that comes with the
// Drive steps) leaves it done.
bool finish_with_mirror(EngineState& state, const std::string& id, const RunCommandSteps& steps) {
  const std::optional<RepoEntry> repo = state.find_repo(id);
  if (!repo) return true;
  const bool has_targets = std::any_of(repo->targets.begin(), repo->targets.end(),
                                       [](const MirrorTarget& t) { return !t.paused; });
  if (!repo->no_local && !has_targets && !repo->local_copy && !has_unpaused_drive_target(*repo)) return true;
  const bool mirrored = steps.mirror_job(state, id).ok();
  // Drive takes no part yet: what waits for it is not done.
  if (repo->no_local) return false;
  if (!mirrored) return false;
  const std::optional<RepoEntry> after = state.find_repo(id);
  return !after || !has_unpaused_drive_target(*after);
}

}  // namespace

void update_many_task(EngineState& state, const std::vector<std::string>& ids, const RunCommandSteps& steps) {
  const CancelToken cancel = state.cancel_token();
  DownloadPermits permits(1);
  std::uint64_t done = 0, needs = 0;
  for (const auto& id : ids) {
    if (cancel.cancelled()) break;
    switch (steps.repo_job(state, id, permits, UpdateMode::Update, cancel)) {
      case RepoOutcome::Failed:
      case RepoOutcome::Offline:
      case RepoOutcome::Cancelled:
        ++needs;
        break;
      default:
        ++(finish_with_mirror(state, id, steps) ? done : needs);
        break;
    }
  }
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
  state.request_cancel();
  const bool run_active = state.run.with([](RunState& run) {
    if (run.running) run.cancelling = true;
    return run.running;
  });
  if (run_active) emit_run_state(state);
  write_log(state, "warn", "Abbruch angefordert");
}

void add_run_commands(CommandTable& table, RunCommandSteps steps) {
  table.add("update_all", CommandKind::ui_task, [steps](CommandContext& c) -> CommandResult {
    auto check_only = c.args.flag("checkOnly");
    if (!check_only) return fail(check_only.error());
    EngineState& state = c.engine();
    if (state.is_run_active()) return std::string("false");
    const bool download = !*check_only;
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
    cancel_run(c.engine());
    return null_answer();
  });
}

}  // namespace kestrin
