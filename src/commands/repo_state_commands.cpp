#include "commands/repo_state_commands.hpp"

#include <optional>
#include <string>
#include <vector>

#include "commands/no_local.hpp"
#include "commands/page_events.hpp"
#include "engine/engine_state.hpp"
#include "mirror/mirror_job.hpp"

namespace kestrin {
namespace {

// Gives the ids of the repositories whose remote head became the seen one, in list order.
std::vector<std::string> mark_remote_heads_seen(EngineState& state, const std::optional<std::string>& id) {
  const Timestamp now = state.clock().now();
  return state.config.with([&](AppConfig& config) {
    std::vector<std::string> changed;
    for (RepoEntry& repo : config.repos) {
      if (id && repo.id != *id) continue;
      if (!repo.remote.sha || repo.seen_sha == repo.remote.sha) continue;
      repo.seen_sha = repo.remote.sha;
      repo.seen_at = now;
      changed.push_back(repo.id);
    }
    return changed;
  });
}

CommandResult mark_seen(CommandContext& c) {
  auto id = c.args.text_or_null("id");
  if (!id) return fail(id.error());
  EngineState& state = c.engine();
  const std::vector<std::string> changed = mark_remote_heads_seen(state, id.value());
  if (changed.empty()) return null_answer();
  (void)save_config(state);
  for (const std::string& repo_id : changed) emit_repo_updated(state, repo_id);
  update_tray_tooltip(state);
  return null_answer();
}

// The shape shared by the flag switches: the first repository with the id gets the flag; the file is saved
// and the page told also when none has it, so a page holding a stale row learns it is gone.
CommandResult set_flag(CommandContext& c, const char* flag_key, bool RepoEntry::*flag) {
  auto id = c.args.text("id");
  if (!id) return fail(id.error());
  auto on = c.args.flag(flag_key);
  if (!on) return fail(on.error());
  EngineState& state = c.engine();
  state.config.with([&](AppConfig& config) {
    for (RepoEntry& repo : config.repos) {
      if (repo.id != id.value()) continue;
      repo.*flag = on.value();
      break;
    }
  });
  (void)save_config(state);
  emit_repo_updated(state, id.value());
  return null_answer();
}

// The mirror job that fills the local copy; what it ends with (a refusal while the repository is busy
// included) it records itself.
void local_copy_task(EngineState& state, const std::string& id) { (void)mirror_repository(state, id); }

CommandResult set_no_local_command(CommandContext& c) {
  auto id = c.args.text("id");
  if (!id) return fail(id.error());
  auto on = c.args.flag("on");
  if (!on) return fail(on.error());
  auto delete_local = c.args.flag("deleteLocal");
  if (!delete_local) return fail(delete_local.error());
  auto message = set_no_local(c.engine(), *id, *on, *delete_local);
  if (!message) return fail(std::move(message.error()));
  return json_answer(*message);
}

}  // namespace

void add_repo_state_commands(CommandTable& table) {
  table.add("mark_seen", CommandKind::ui, mark_seen);
  table.add("set_watch_only", CommandKind::ui,
            [](CommandContext& c) { return set_flag(c, "on", &RepoEntry::watch_only); });
  table.add("set_paused", CommandKind::ui,
            [](CommandContext& c) { return set_flag(c, "paused", &RepoEntry::paused); });
  table.add("set_local_copy", CommandKind::ui_task, [](CommandContext& c) -> CommandResult {
    CommandResult answer = set_flag(c, "on", &RepoEntry::local_copy);
    // Also for an id no repository has: the job finds that out itself.
    if (answer && c.args.flag("on").value()) {
      EngineState& state = c.engine();
      state.tasks().spawn([&state, id = c.args.text("id").value()] { local_copy_task(state, id); });
    }
    return answer;
  });
  table.add("set_no_local", CommandKind::task, set_no_local_command);
}

}  // namespace kestrin
