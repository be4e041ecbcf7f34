#pragma once
// The page's commands that start and stop the backup work: update_all (a check run over everything),
// update_repo (one repository), update_many (a chosen set, one after another, with a summary toast) and
// cancel_run. All of them answer at once; the work reports through events, toasts and the activity log.
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "engine/check_run.hpp"

namespace kestrin {

// What the run commands start; tests replace them.
struct RunCommandSteps {
  // A "manual" check run; its result is dropped.
  std::function<void(EngineState&, bool download)> run_manual_check;
  std::function<void(EngineState&, const std::string& id, UpdateMode mode)> update_one;
  RepoJobStep repo_job;
  // The mirror job update_many runs after a repository's job (mirror_repository with default options).
  std::function<Status<std::string>(EngineState&, const std::string& id)> mirror_job;
  // The Drive job after a mirror job that went through (drive_backup_repo, not on its own).
  std::function<Status<std::string>(EngineState&, const std::string& id, const CancelToken&)> drive_job;
  // A repository in "Nothing on this PC" mode: mirror and Drive under its busy mark.
  std::function<bool(EngineState&, const std::string& id, const CancelToken&)> refresh_and_backup;
};

RunCommandSteps default_run_command_steps();

void add_run_commands(CommandTable& table, RunCommandSteps steps = default_run_command_steps());

// The repositories one after another, each with one download permit and then its mirror job when it has
// mirror or Drive work and its Drive job when it has a Drive target (one in "Nothing on this PC" mode both
// under its busy mark), stopping before the next once the program quits (a run's cancel does not reach
// it); then a toast with how many were updated and how many need the user, and the tray tooltip. Blocking;
// call on a task of its own.
void update_many_task(EngineState& state, const std::vector<std::string>& ids, const RunCommandSteps& steps);

// Stops the active run and the jobs it started, shows the run as cancelling and logs the request. Work the
// user started on its own goes on (only quitting stops it), and without a run nothing changes.
void cancel_run(EngineState& state);

}  // namespace kestrin
