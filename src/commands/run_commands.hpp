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
};

RunCommandSteps default_run_command_steps();

void add_run_commands(CommandTable& table, RunCommandSteps steps = default_run_command_steps());

// The repositories one after another, each with one download permit and then its mirror job when it has
// mirror or Drive work, stopping before the next once a cancel was asked after the task began; then a
// toast with how many were updated and how many need the user, and the tray tooltip. Work that needs Drive
// counts as needing the user until the Drive steps take part. Blocking; call on a task of its own.
void update_many_task(EngineState& state, const std::vector<std::string>& ids, const RunCommandSteps& steps);

// Asks the run and every job running now to stop, shows the run as cancelling and logs the request. Work
// started later is not reached, and with nothing running the run state stays as it is.
void cancel_run(EngineState& state);

}  // namespace kestrin
