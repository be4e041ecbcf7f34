/*
 * Answers the page's mirroring commands. The handlers read their arguments first and return at the
 * first bad one, so a malformed call changes nothing. Those that edit the stored configuration do
 * so under its lock, then save, then tell the page, in that order, so the page hears of a change
 * only after the save was tried. Long work either goes to a detached task, with the command
 * answered at once, or runs inside the command so that its result or error becomes the answer. The
 * jobs come in through MirrorCommandSteps, which add_mirror_commands copies into the handlers it
 * registers.
 */
#include "commands/mirror_commands.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "cloud/drive_job.hpp"
#include "commands/location_dialog.hpp"
#include "commands/page_events.hpp"
#include "commands/snapshot.hpp"
#include "engine/local_copies.hpp"
#include "forge/forge_accounts.hpp"
#include "forge/repo_path.hpp"
#include "mirror/git_commands.hpp"
#include "mirror/mirror_job.hpp"
#include "mirror/mirror_targets.hpp"
#include "mirror/target_rules.hpp"
#include "mirror/workplace.hpp"
#include "model/text.hpp"

namespace kestrin {
namespace {

// Reads the state at the time of the call, so a handler calls it after its change to have the
// change in the answer.
CommandResult snapshot_answer(EngineState& state) { return write_snapshot(get_snapshot(state)); }

// The target is stored before a job is considered, so a refused target starts nothing and its
// error is the answer. With `start` set the job runs detached: the null answer says that the
// target was added, not that it was mirrored.
CommandResult add_target(CommandContext& c, const MirrorCommandSteps& steps) {
  auto id = c.args.text("id");
  if (!id) return fail(id.error());
  auto account = c.args.text("account");
  if (!account) return fail(account.error());
  auto ns = c.args.text_or_null("namespace");
  if (!ns) return fail(ns.error());
  auto name = c.args.text_or_null("name");
  if (!name) return fail(name.error());
  auto start = c.args.flag("start");
  if (!start) return fail(start.error());
  EngineState& state = c.engine();
  auto added = add_mirror_target(state, *id, *account, *ns, *name);
  if (!added) return fail(std::move(added.error()));
  if (*start) {
    // The task may outlive this call, so it gets its own copy of the step and takes over the id.
    // The state is held by reference and must outlive the task.
    auto mirror = steps.mirror;
    state.tasks().spawn([&state, mirror, id = std::move(*id)] { (void)mirror(state, id, {}); });
  }
  return null_answer();
}

// Gives one account and namespace to many repositories and answers with the number that got a
// target. A repository that is refused is skipped without an error: of three ids with one refused,
// the answer is 2 and the bulk job gets the other two.
CommandResult add_targets_bulk(CommandContext& c, const MirrorCommandSteps& steps) {
  auto ids = c.args.texts("ids");
  if (!ids) return fail(ids.error());
  auto account = c.args.text("account");
  if (!account) return fail(account.error());
  auto ns = c.args.text_or_null("namespace");
  if (!ns) return fail(ns.error());
  auto start = c.args.flag_or_null("start");
  if (!start) return fail(start.error());
  EngineState& state = c.engine();
  std::vector<std::string> added;
  for (const std::string& id : *ids)
    if (add_mirror_target(state, id, *account, *ns, std::nullopt)) added.push_back(id);
  // Counted before the list moves into the task, as a moved-from vector no longer tells its size
  // reliably.
  const std::size_t count = added.size();
  // A missing `start` counts as true here, while add_target requires the flag.
  if (count != 0 && start->value_or(true)) {
    auto job = steps.bulk_job;
    state.tasks().spawn([&state, job, added = std::move(added)] { job(state, added); });
  }
  // A plain decimal number is already valid JSON, so it needs no json_answer.
  return std::to_string(count);
}

CommandResult remove_target(CommandContext& c) {
  auto id = c.args.text("id");
  if (!id) return fail(id.error());
  auto target = c.args.text("target");
  if (!target) return fail(target.error());
  EngineState& state = c.engine();
  // The repository on the forge account stays as it is.
  state.config.with([&](AppConfig& config) {
    // The entry is looked up and used within one hold of the lock; a pointer kept beyond it could
    // dangle once another task changes the list. An unknown id changes nothing, and the command
    // still answers null.
    if (RepoEntry* repo = find_repo_entry(config.repos, *id)) remove_target_entry(repo->targets, *target);
  });
  (void)save_config(state);
  emit_repo_updated(state, *id);
  return null_answer();
}

CommandResult set_target_paused(CommandContext& c) {
  auto id = c.args.text("id");
  if (!id) return fail(id.error());
  auto target = c.args.text("target");
  if (!target) return fail(target.error());
  auto paused = c.args.flag("paused");
  if (!paused) return fail(paused.error());
  apply_target_paused(c.engine(), *id, *target, *paused);
  return null_answer();
}

CommandResult set_parts(CommandContext& c) {
  auto id = c.args.text("id");
  if (!id) return fail(id.error());
  auto parts = c.args.record_or_null<Parts>("parts");
  if (!parts) return fail(parts.error());
  EngineState& state = c.engine();
  // None: the repository follows the setting mirrorParts again.
  state.config.with([&](AppConfig& config) {
    if (RepoEntry* repo = find_repo_entry(config.repos, *id)) repo->parts = *parts;
  });
  (void)save_config(state);
  emit_repo_updated(state, *id);
  return null_answer();
}

// Checks the rule against a copy of the settings, stores it with a fresh id and time, and lets a
// detached scan apply it. The refusals come before the rule is stored.
CommandResult add_rule(CommandContext& c, const MirrorCommandSteps& steps) {
  auto read = c.args.record<Rule>("rule");
  if (!read) return fail(read.error());
  Rule rule = std::move(*read);
  EngineState& state = c.engine();
  // The copy must live as long as `source` and `target`, which point into its accounts.
  const Settings settings = state.settings_snapshot();
  const Account* source = find_account(settings.accounts, rule.source_account);
  const Account* target = find_account(settings.accounts, rule.target_account);
  if (!source || !target) return fail(std::string("Konto unbekannt"));
  // One account may be both ends if a namespace is given: from A to A with "archive" passes this
  // check, with none or "" it is refused.
  if (rule.source_account == rule.target_account &&
      (!rule.target_namespace || rule.target_namespace->empty()))
    return fail(pick_text("Quelle und Ziel sind dasselbe Konto.", "Source and target are the same account."));
  // The namespace every target of the rule will get; the names are the repositories' own and are checked
  // target by target.
  if (rule.target_namespace && !trim_white_space(*rule.target_namespace).empty() &&
      !is_valid_owner_path(target->host, target_namespace(rule.target_namespace, target->login)))
    return fail(invalid_target_path_text(target->host));

  const Timestamp now = state.clock().now();
  rule.added_at = now;
  state.config.with([&](AppConfig& config) {
    std::vector<Rule>& rules = config.settings.rules;
    // The id is chosen and the rule appended under the same hold of the lock. Split in two,
    // another rule could take the same id between the check and the push.
    rule.id = stamped_id("r", now, [&](const std::string& taken) {
      return std::any_of(rules.begin(), rules.end(), [&](const Rule& r) { return r.id == taken; });
    });
    rules.push_back(rule);
  });
  (void)save_config(state);
  emit_snapshot(state);
  // The scan runs on its own, so the snapshot answered below has the new rule but may not yet show
  // what the scan brings.
  auto scan = steps.scan_rules;
  state.tasks().spawn([&state, scan] { scan(state); });
  return snapshot_answer(state);
}

// Deletes the rule and releases the repositories bound to it; with `removeTargets` they also lose
// their targets on the rule's target account.
CommandResult remove_rule(CommandContext& c) {
  auto id = c.args.text("id");
  if (!id) return fail(id.error());
  auto remove_targets = c.args.flag("removeTargets");
  if (!remove_targets) return fail(remove_targets.error());
  EngineState& state = c.engine();
  state.config.with([&](AppConfig& config) {
    std::vector<Rule>& rules = config.settings.rules;
    const auto found = std::find_if(rules.begin(), rules.end(), [&](const Rule& r) { return r.id == *id; });
    // A copy, because erasing from the vector invalidates `found` while the target account is
    // still needed below. For an unknown id it stays empty: repositories naming that id are still
    // released, but their targets are kept.
    const std::optional<Rule> removed = found == rules.end() ? std::nullopt : std::optional<Rule>(*found);
    std::erase_if(rules, [&](const Rule& r) { return r.id == *id; });
    // The repositories stay, and nothing is deleted on any forge.
    for (RepoEntry& repo : config.repos) {
      // An empty optional differs from every string, so repositories without a rule are skipped
      // here too.
      if (repo.rule != *id) continue;
      repo.rule.reset();
      // Targets are matched by account alone. If the rule's target account is X, a bound
      // repository loses its targets on X and keeps those on other accounts.
      if (*remove_targets && removed)
        std::erase_if(repo.targets,
                      [&](const MirrorTarget& t) { return t.account == removed->target_account; });
    }
  });
  (void)save_config(state);
  emit_snapshot(state);
  return snapshot_answer(state);
}

// Turns the user's decision into options for one mirror job. "accept_loss" allows both a shrink
// and a rewind and doesn't use `target`; "overwrite" passes `target` on. Another action is refused
// before a job starts.
CommandResult resolve_attention(CommandContext& c, const MirrorCommandSteps& steps) {
  auto id = c.args.text("id");
  if (!id) return fail(id.error());
  auto target = c.args.text_or_null("target");
  if (!target) return fail(target.error());
  auto action = c.args.text("action");
  if (!action) return fail(action.error());
  MirrorJobOptions options;
  if (*action == "accept_loss") {
    options.accept_shrink = true;
    options.accept_rewind = true;
  } else if (*action == "overwrite") {
    options.overwrite_target = *target;
  } else {
    return fail(std::string("?"));
  }
  // Runs within the command, unlike mirror_now, so the page waits for the job and gets its error.
  // The options are built for this one call and are not stored.
  auto done = steps.mirror(c.engine(), *id, options);
  if (!done) return fail(std::move(done.error()));
  return null_answer();
}

CommandResult compare_target(CommandContext& c) {
  auto id = c.args.text("id");
  if (!id) return fail(id.error());
  auto target = c.args.text("target");
  if (!target) return fail(target.error());
  auto differing = compare_with_target(c.engine(), *id, *target);
  if (!differing) return fail(std::move(differing.error()));
  return json_answer(*differing);
}

CommandResult rescued_states(CommandContext& c) {
  auto id = c.args.text("id");
  if (!id) return fail(id.error());
  // Each state becomes a two-element array of name and object id, in that order; without rescued
  // states the answer is an empty array.
  std::vector<std::vector<std::string>> pairs;
  for (auto& [name, oid] : list_rescued_states(c.engine(), *id))
    pairs.push_back({std::move(name), std::move(oid)});
  return json_answer(pairs);
}

CommandResult account_repos(CommandContext& c) {
  auto account = c.args.text("account");
  if (!account) return fail(account.error());
  auto listing = list_account_repositories(c.engine(), *account);
  if (!listing) return fail(std::move(listing.error()));
  return json_answer(listing->repos);
}

CommandResult clone_to_command(CommandContext& c) {
  auto id = c.args.text("id");
  if (!id) return fail(id.error());
  auto target = c.args.text_or_null("target");
  if (!target) return fail(target.error());
  EngineState& state = c.engine();
  // Lets clone_to ask for a folder itself, with its own title and starting place. The dialog
  // blocks the calling thread until the user answers.
  auto ask = [&state](const std::string& title, std::optional<std::filesystem::path> start) {
    return ask_location_dialog(state.desktop(), title, std::move(start));
  };
  auto cloned = clone_to(state, *id, *target, ask);
  if (!cloned) return fail(std::move(cloned.error()));
  return json_answer(*cloned);
}

CommandResult restore_source_command(CommandContext& c) {
  auto id = c.args.text("id");
  if (!id) return fail(id.error());
  auto done = restore_source(c.engine(), *id);
  if (!done) return fail(std::move(done.error()));
  return null_answer();
}

CommandResult switch_workplace_command(CommandContext& c) {
  auto id = c.args.text("id");
  if (!id) return fail(id.error());
  auto target = c.args.text("target");
  if (!target) return fail(target.error());
  auto done = switch_workplace(c.engine(), *id, *target);
  if (!done) return fail(std::move(done.error()));
  return null_answer();
}

CommandResult adopt_newer_command(CommandContext& c) {
  auto id = c.args.text("id");
  if (!id) return fail(id.error());
  auto target = c.args.text("target");
  if (!target) return fail(target.error());
  // Success carries a value for the page, whereas restore_source and switch_workplace answer null.
  auto message = adopt_newer(c.engine(), *id, *target);
  if (!message) return fail(std::move(message.error()));
  return json_answer(*message);
}

}  // namespace

// Binds the steps to the real jobs. The designated initializers must keep the order in which
// MirrorCommandSteps declares its members, or this no longer compiles.
MirrorCommandSteps default_mirror_command_steps() {
  return {.mirror = [](EngineState& state, const std::string& id,
                       const MirrorJobOptions& options) { return mirror_repository(state, id, options); },
          .bulk_job = [](EngineState& state,
                         const std::vector<std::string>& ids) { bulk_targets_job(state, ids); },
          .scan_rules = scan_account_rules};
}

// `steps` is a local of this function, so the lambdas that need it capture it by value; a
// reference would dangle as soon as the registration returns.
void add_mirror_commands(CommandTable& table, MirrorCommandSteps steps) {
  table.add("add_target", CommandKind::ui_task, [steps](CommandContext& c) { return add_target(c, steps); });
  table.add("add_targets_bulk", CommandKind::ui_task,
            [steps](CommandContext& c) { return add_targets_bulk(c, steps); });
  table.add("remove_target", CommandKind::ui, remove_target);
  table.add("set_target_paused", CommandKind::ui, set_target_paused);
  table.add("set_parts", CommandKind::ui, set_parts);
  table.add("mirror_now", CommandKind::ui_task, [steps](CommandContext& c) -> CommandResult {
    auto id = c.args.text("id");
    if (!id) return fail(id.error());
    EngineState& state = c.engine();
    // Whatever the job ends with, it records itself; the page is not answered with it.
    auto mirror = steps.mirror;
    state.tasks().spawn([&state, mirror, id = std::move(*id)] { (void)mirror(state, id, {}); });
    return null_answer();
  });
  table.add("add_rule", CommandKind::ui_task, [steps](CommandContext& c) { return add_rule(c, steps); });
  table.add("remove_rule", CommandKind::ui, remove_rule);
  // From here on the commands are tasks: their handlers do the work before they answer, which on
  // the UI thread would hold up the page.
  table.add("compare_target", CommandKind::task, compare_target);
  table.add("resolve_attention", CommandKind::task,
            [steps](CommandContext& c) { return resolve_attention(c, steps); });
  table.add("rescued_states", CommandKind::task, rescued_states);
  table.add("account_repos", CommandKind::task, account_repos);
  // Has to stay a task: the UI thread delivers the dialog's answer, so waiting for it there would
  // never end.
  table.add("clone_to", CommandKind::task, clone_to_command);
  table.add("restore_source", CommandKind::task, restore_source_command);
  table.add("switch_workplace", CommandKind::task, switch_workplace_command);
  table.add("adopt_newer", CommandKind::task, adopt_newer_command);
}

}  // namespace kestrin
