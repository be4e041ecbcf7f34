#pragma once
// The one long-lived task that starts check runs on its own: once shortly after start-up, then whenever
// the next automatic check is due.
#include <functional>
#include <stop_token>

#include "engine/engine_state.hpp"
#include "model/clock.hpp"

namespace kestrin {

// Whether an automatic run could do anything: there are repositories, or the automatic import of the
// user's own repositories is on with a token that is not blank.
bool has_anything_to_check(const EngineState& state);

// What the scheduler starts; tests replace them.
struct SchedulerSteps {
  // Adopts the found backups without the ignored ones; `start_jobs` lets it start list jobs for the
  // adopted repositories.
  std::function<void(EngineState&, bool start_jobs)> adopt_backups;
  // A check run with the trigger "auto"; its result is dropped.
  std::function<void(EngineState&, bool download)> run_auto_check;
};

SchedulerSteps default_scheduler_steps();

// Sleeps 4 s, then with a backup folder adopts and runs the start-up check; afterwards wakes 30 s after the
// end of each pass and starts an automatic run when one is due. Returns once `stop` is requested, which it
// looks at after every sleep. Blocking; run it on a task of its own.
void scheduler_loop(EngineState& state, Sleeper& sleeper, std::stop_token stop,
                    const SchedulerSteps& steps = default_scheduler_steps());

}  // namespace kestrin
