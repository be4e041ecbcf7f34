/*
 * Starts automatic runs from one loop that does its work on the calling thread, so a long run
 * delays the next tick rather than overlapping it. After a short delay it handles start-up once,
 * then polls for a due check. Settings are read anew on each pass, so a changed switch takes
 * effect at the next tick.
 */
#include "engine/scheduler.hpp"

#include "engine/adoption.hpp"
#include "engine/check_run.hpp"
#include "model/text.hpp"

namespace kestrin {

namespace {

constexpr std::chrono::seconds kStartDelay{4};
constexpr std::chrono::seconds kTick{30};

bool has_token(const Secret& secret) {
  auto value = secret.get();
  return value && !trim_white_space(*value).empty();
}

}  // namespace

bool has_anything_to_check(const EngineState& state) {
  return state.config.with([](const AppConfig& c) {
    if (!c.repos.empty()) return true;
    // With no repositories, only the automatic import could give a run something to do.
    if (!c.settings.github_auto_import) return false;
    return has_token(c.settings.github_token) || has_token(c.settings.gitlab_token);
  });
}

SchedulerSteps default_scheduler_steps() {
  SchedulerSteps steps;
  steps.adopt_backups = [](EngineState& state, bool start_jobs) {
    (void)adopt_existing_backups(state, false, start_jobs);
  };
  steps.run_auto_check = [](EngineState& state, bool download) { (void)run_check(state, "auto", download); };
  return steps;
}

void scheduler_loop(EngineState& state, Sleeper& sleeper, std::stop_token stop, const SchedulerSteps& steps) {
  sleeper.sleep_for(kStartDelay);
  if (stop.stop_requested()) return;

  const Settings start = state.settings_snapshot();
  if (start.backup_dir) {
    // With a start-up run coming, that run checks the adopted repositories itself.
    if (start.auto_adopt) steps.adopt_backups(state, !start.check_on_startup);
    // Asked after the adoption above, so repositories just adopted count.
    if (start.check_on_startup && has_anything_to_check(state))
      steps.run_auto_check(state, start.auto_download);
  }

  for (;;) {
    sleeper.sleep_for(kTick);
    if (stop.stop_requested()) return;
    const Settings settings = state.settings_snapshot();
    if (!settings.auto_check || !settings.backup_dir || state.is_run_active() ||
        !has_anything_to_check(state))
      continue;
    // No due time means no run on this pass; the next tick asks again.
    const auto due = state.next_check_due();
    if (!due || state.clock().now() < *due) continue;
    steps.run_auto_check(state, settings.auto_download);
  }
}

}  // namespace kestrin
