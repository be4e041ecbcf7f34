#pragma once
// The page's commands of mirroring: backup targets of one repository or many, the parts a repository
// mirrors, a mirror job now, account rules, a target that needs the user's decision, and three read-only
// looks (how a backup differs, the rescued states, an account's repositories).
#include <functional>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "engine/engine_state.hpp"
#include "mirror/write_target.hpp"

namespace kestrin {

// What the mirror commands start; tests replace them.
struct MirrorCommandSteps {
  // The mirror job of one repository (mirror_repository).
  std::function<Status<std::string>(EngineState&, const std::string& id, const MirrorJobOptions&)> mirror;
  // The bulk job over the repositories that got a target (bulk_targets_job).
  std::function<void(EngineState&, const std::vector<std::string>& ids)> bulk_job;
  // Applies every account rule (scan_account_rules).
  std::function<void(EngineState&)> scan_rules;
};

MirrorCommandSteps default_mirror_command_steps();

// Registers add_target, add_targets_bulk, mirror_now and add_rule (UI with detached work),
// remove_target, set_target_paused, set_parts and remove_rule (UI), and compare_target,
// resolve_attention, rescued_states, account_repos and the workplace operations clone_to,
// restore_source, switch_workplace and adopt_newer (tasks).
void add_mirror_commands(CommandTable& table, MirrorCommandSteps steps = default_mirror_command_steps());

}  // namespace kestrin
