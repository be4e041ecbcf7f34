#include "mirror/mirror_job.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <system_error>

#include "engine/check_run.hpp"
#include "engine/local_copies.hpp"
#include "engine/repo_job.hpp"
#include "engine/task_runner.hpp"
#include "forge/engine_error.hpp"
#include "forge/forge_accounts.hpp"
#include "forge/repo_path.hpp"
#include "mirror/mirror_targets.hpp"
#include "mirror/ref_safety.hpp"
#include "mirror/target_rules.hpp"
#include "model/text.hpp"

namespace kestrin {
namespace fs = std::filesystem;

namespace {

std::mutex writer_mu;
TargetWriter& writer_slot() {
  static TargetWriter writer;
  return writer;
}

TargetWriter current_writer() {
  std::lock_guard lock(writer_mu);
  if (writer_slot()) return writer_slot();
  return write_target;
}

// Housekeeping must be done when git returns: a detached gc would still be
// repacking while the job measures, or removes, the copy.
const GitEnv kGcInForeground = {
    {"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "gc.autoDetach"}, {"GIT_CONFIG_VALUE_0", "false"}};

Failure<MirrorFailure> cancelled_failure() {
  return fail(MirrorFailure{engine_error_text(EngineError::cancelled()), true});
}
Failure<MirrorFailure> failure(std::string text) { return fail(MirrorFailure{std::move(text), false}); }

// Whether fetching would change nothing: the copy already holds every ref
// of the working location with its state, and with `prune` no other.
bool copy_is_current(const RefMap& copy, const RefMap& source, bool prune) {
  if (prune && copy.size() != source.size()) return false;
  return std::all_of(source.begin(), source.end(), [&](const auto& ref) {
    const auto it = copy.find(ref.first);
    return it != copy.end() && it->second == ref.second;
  });
}

// The rescue clean-up and git's own housekeeping of one copy. The rescue
// refs keep what housekeeping would otherwise prune.
void tidy_copy(const fs::path& folder, std::uint32_t rescue_days, Timestamp now, CancelToken cancel) {
  clean_up_rescues(folder, rescue_days, now, cancel);
  (void)run_git(folder, {"gc", "--auto", "--quiet"}, kGcInForeground, cancel);
}

// The wiki copy: kept like the copy before its fetch, and never pruned, so a
// wiki emptied or rewritten at the working location costs no page. False
// when the wiki could not be brought up to date.
bool copy_wiki(EngineState& state, const std::string& id, const std::string& label, const fs::path& folder,
               const std::string& url, const GitEnv& env, const RefMap& source, CancelToken cancel) {
  (void)git_ensure_bare_repo(folder, cancel);
  const RefMap before = git_list_refs(folder, cancel);
  if (copy_is_current(before, source, false)) return true;
  LocalRescue rescue = rescue_before_fetch(folder, before, source, state.clock().now(), cancel);
  if (rescue.failure) {
    if (!cancel.cancelled())
      write_log(state, "warn",
                fmt::format("{}: Alte Wiki-Stände nicht gesichert ({}) – Wiki nicht geholt", label,
                            *rescue.failure),
                id);
    return false;
  }
  const Status<std::string> fetched = git_fetch_mirror(folder, url, env, false, cancel);
  (void)settle_rescue(folder, before, git_list_refs(folder), rescue);
  return fetched.ok();
}

void record_outcome(EngineState& state, const std::string& id, const std::string& label,
                    const MirrorTarget& target, const WriteOutcome& outcome,
                    std::vector<std::string>& problems) {
  const Timestamp now = state.clock().now();
  state.config.with([&](AppConfig& c) {
    RepoEntry* repo = find_repo_entry(c.repos, id);
    MirrorTarget* stored = repo ? find_target_entry(repo->targets, target.id) : nullptr;
    if (!stored) return;
    switch (outcome.kind) {
      case WriteOutcome::Kind::ok:
        record_target_success(*stored, outcome.text, now);
        break;
      case WriteOutcome::Kind::err:
        record_target_error(*stored, outcome.text, now);
        break;
      case WriteOutcome::Kind::attention:
        record_target_attention(*stored, outcome.attention, outcome.refs, outcome.text, now);
        break;
    }
  });
  const std::string where = target.namespace_ + "/" + target.name;
  const std::string line = fmt::format("{} → {}: {}", label, where, outcome.text);
  switch (outcome.kind) {
    case WriteOutcome::Kind::ok:
      write_log(state, "success", line, id);
      break;
    case WriteOutcome::Kind::err:
      write_log(state, "error", line, id);
      problems.push_back(outcome.text);
      break;
    case WriteOutcome::Kind::attention:
      write_log(state, "warn", line, id);
      show_notification(state, pick_text("Kestrin: Sicherung braucht dich", "Kestrin: a backup needs you"),
                        fmt::format("{} → {}", label, where));
      problems.push_back(outcome.text);
      break;
  }
  (void)save_config(state);
  state.repo_updated(id);
}

}  // namespace

TargetWriter set_target_writer(TargetWriter writer) {
  std::lock_guard lock(writer_mu);
  return std::exchange(writer_slot(), std::move(writer));
}

RefMap collect_source_refs(const RefMap& refs) {
  RefMap out;
  for (const auto& [name, id] : refs)
    if (!name.starts_with("refs/kestrin-")) out.emplace_hint(out.end(), name, id);
  return out;
}

void notify_mirror_attention(EngineState& state, const std::string& id, const std::string& status,
                             const std::string& text, std::vector<std::string> lost_refs) {
  state.config.with([&](AppConfig& c) {
    if (RepoEntry* repo = find_repo_entry(c.repos, id)) {
      repo->mirror.source_status = status;
      repo->mirror.source_text = text;
      repo->mirror.lost_refs = std::move(lost_refs);
    }
  });
  (void)save_config(state);
  state.repo_updated(id);
  show_notification(
      state, pick_text("Kestrin: Arbeitsort braucht dich", "Kestrin: working location needs you"), text);
}

void finish_repository_job(EngineState& state, const std::string& id) {
  if (state.is_run_active()) return;
  const std::optional<RepoEntry> repo = state.find_repo(id);
  if (repo && repo->no_local) (void)remove_unused_interim_copy(state, *repo);
}

Status<MirrorFailure> run_mirror_pipeline(EngineState& state, const std::string& id,
                                          const MirrorJobOptions& options, CancelToken cancel) {
  // 1. The repository and everything derived from it, once.
  const std::optional<RepoEntry> found = state.find_repo(id);
  if (!found) return failure("Repository unbekannt");
  const RepoEntry& repo = *found;
  if (auto checked = check_repo_path(repo.host, repo.owner, repo.name); !checked)
    return failure(checked.error());
  const Settings settings = state.settings_snapshot();
  const std::string label = repo.owner + "/" + repo.name;
  const std::string path = label;
  const GitEnv env = git_auth_env(repo.host, is_gitlab_host(repo.host),
                                  account_token(settings.accounts, repo.source_account, repo.host));
  const std::string url = git_repo_url(repo.host, repo.owner, repo.name).value();
  const fs::path copy = *local_copy_path(state, repo, false);
  const fs::path wiki = *local_copy_path(state, repo, true);
  const Parts parts = effective_parts(repo, settings);
  const bool writes_targets =
      std::any_of(repo.targets.begin(), repo.targets.end(), [](const MirrorTarget& t) { return !t.paused; });
  auto step = [&](std::string_view german, std::string_view english) {
    state.set_repo_activity(id, RepoMirroring{pick_text(german, english)});
  };
  step("Arbeitsort prüfen", "Checking working location");

  // 2. What the working location holds now, and meanwhile what the copy
  // holds: with many refs, reading them takes as long as asking the forge,
  // and reading changes nothing whatever the forge answers.
  LsRemoteResult source;
  RefMap copy_before;
  const bool list_copy = !repo.no_local && is_git_repository(copy);
  run_in_slots(list_copy ? 2 : 1, 2, [&](std::size_t i) {
    if (i == 0)
      source = git_ls_remote(url, env, cancel);
    else
      copy_before = git_list_refs(copy, cancel);
  });
  if (cancel.cancelled()) return cancelled_failure();
  if (source.kind == LsRemoteResult::Kind::missing) {
    notify_mirror_attention(
        state, id, "missing",
        pick_text("Arbeitsort nicht erreichbar (gelöscht, umbenannt oder kein Zugang). Kopie und Sicherungen "
                  "bleiben unverändert.",
                  "Working location unreachable (deleted, renamed or no access). Local copy and backups stay "
                  "unchanged."),
        {});
    write_log(state, "warn", fmt::format("{}: Arbeitsort fehlt ({}) – nichts verändert", label, source.text),
              id);
    return failure(source.text);
  }
  if (source.kind == LsRemoteResult::Kind::failed) return failure(source.text);
  const RefMap& current = source.refs;

  // 3. and 4. The copy, and what it held before. An empty copy (new, deleted,
  // a new copies folder, a first "Nothing on this PC" job) would let every
  // guard pass; what the targets were last written with, else what the last
  // job saw, stands in for it.
  if (auto made = git_ensure_bare_repo(copy, cancel); !made) {
    if (cancel.cancelled()) return cancelled_failure();
    return failure(made.error());
  }
  // Maps of many refs are moved on, not copied.
  const bool copy_is_up_to_date =
      !repo.no_local && copy_is_current(copy_before, current, settings.mirror_prune);
  RefMap previous = repo.no_local ? plain_refs(repo.mirror.source_refs) : std::move(copy_before);
  const bool started_empty = previous.empty();
  if (started_empty) {
    for (const MirrorTarget& target : repo.targets)
      for (const auto& [name, oid] : target.last_refs) previous.emplace(name, oid);
    previous = plain_refs(previous);
    if (previous.empty()) previous = plain_refs(repo.mirror.source_refs);
  }

  // 5. The shrink guard; nothing is fetched when it stops.
  const ShrinkVerdict shrink =
      shrink_guard(previous, current, settings.shrink_guard_percent, options.accept_shrink);
  if (shrink.stop) {
    notify_mirror_attention(state, id, "shrunk", shrink.text, shrink.lost);
    write_log(state, "warn", fmt::format("{}: Arbeitsort hat viel verloren – angehalten", label), id);
    return failure("shrunk");
  }

  // 6. and 7. Nothing to fetch when the copy already equals the working
  // location. Otherwise every state the fetch is about to replace or prune is
  // kept first (in "Nothing on this PC" mode and in a copy that started empty
  // the previous states are not in the copy, and there the rescue may fail
  // unheard), then the fetch and the rewound check. A rewind is taken over
  // only when the user accepted it and its previous states are kept.
  //
  // What the forge tells besides the refs (the facts of step 9, the wiki's
  // refs of step 11) does not depend on the fetch, so it is asked meanwhile.
  ForgeClient client = forge_client_for_repo(settings, repo);
  std::optional<ForgeRepo> facts;
  const std::string wiki_url = git_repo_url(repo.host, repo.owner, repo.name, true).value();
  LsRemoteResult wiki_refs;
  auto ask_forge = [&] {
    if (auto read = fetch_forge_repo(client, path); read && *read) facts = std::move(**read);
    if (parts.wiki) wiki_refs = git_ls_remote(wiki_url, env, cancel);
  };
  bool rescue_failed = false;
  RefMap after;
  if (copy_is_up_to_date) {
    if (!started_empty) after = std::move(previous);  // else the working location holds nothing either
    ask_forge();
  } else {
    LocalRescue rescue = rescue_before_fetch(copy, previous, current, state.clock().now(), cancel);
    if (cancel.cancelled()) return cancelled_failure();
    rescue_failed = rescue.failure.has_value() && !repo.no_local && !started_empty;
    if (rescue_failed)
      write_log(state, "warn",
                fmt::format("{}: Alte Stände nicht gesichert ({}) – in diesem Lauf wird nichts gelöscht",
                            label, *rescue.failure),
                id);

    step("Arbeitsort holen", "Fetching working location");
    const bool prune = settings.mirror_prune && !rescue_failed;
    Status<std::string> fetched = ok_unit;
    run_in_slots(2, 2, [&](std::size_t i) {
      if (i == 1) return ask_forge();
      fetched = git_fetch_mirror(copy, url, env, prune, cancel);
      // Also after a failed or cancelled fetch: refs it did move must not pass
      // unchecked. Without previous refs only targets and the stored refs look
      // at them, and reading many refs takes a while.
      if (!previous.empty() || repo.no_local || writes_targets) after = git_list_refs(copy);
    });
    const std::vector<std::string> rewound = settle_rescue(copy, previous, after, rescue);
    const bool take_rewind = options.accept_rewind && !rescue_failed;
    if (!rewound.empty() && !take_rewind) {
      // A copy that started empty never held the previous states: it gives
      // all its refs back, so the next job compares with the same ones.
      if (started_empty && !repo.no_local)
        delete_copied_refs(copy);
      else
        reset_rewound(copy, previous, rewound);
    }
    if (!fetched) return cancel.cancelled() ? cancelled_failure() : failure(fetched.error());
    if (cancel.cancelled()) return cancelled_failure();
    if (!rewound.empty() && !take_rewind) {
      std::vector<std::string> lost;
      for (const std::string& name : rewound) lost.push_back(name.substr(5));
      notify_mirror_attention(state, id, "rewound", rewound_stop_text(rewound.size()), std::move(lost));
      write_log(state, "warn", fmt::format("{}: Arbeitsort auf älteren Stand gesprungen – angehalten", label),
                id);
      return failure("rewound");
    }
  }

  // 8. What stands in for the copy at the next job in "Nothing on this PC" mode.
  if (repo.no_local) state.store_repo_refs(id, collect_source_refs(after));

  // 9. The default branch the facts name (without facts there is only less to copy).
  if (cancel.cancelled()) return cancelled_failure();
  if (facts && facts->default_branch)
    (void)run_git(copy, {"symbolic-ref", "HEAD", "refs/heads/" + *facts->default_branch}, {}, cancel);

  // 10. Large files.
  bool uses_lfs = false;
  if (parts.lfs) {
    const GitOutput grep =
        run_git(copy, {"grep", "-l", "-I", "filter=lfs", "HEAD", "--", ".gitattributes", "*/.gitattributes"},
                {}, cancel);
    if (grep.success && !trim_white_space(grep.stdout_text).empty())
      uses_lfs = run_git(std::nullopt, {"lfs", "version"}, {}, cancel).success;
    if (uses_lfs) {
      step("Große Dateien (LFS) holen", "Fetching large files (LFS)");
      const GitOutput fetched = run_git(copy, {"lfs", "fetch", "--all", url}, env, cancel);
      if (!fetched.success && !cancel.cancelled())
        write_log(state, "warn",
                  fmt::format("{}: LFS-Dateien nicht vollständig geholt ({})", label,
                              git_error_text(fetched.stderr_text)),
                  id);
    }
  }
  if (cancel.cancelled()) return cancelled_failure();

  // 11. The wiki, when there is one with content.
  bool wiki_copied = false;
  if (parts.wiki) {
    if (wiki_refs.kind == LsRemoteResult::Kind::ok && !wiki_refs.refs.empty())
      wiki_copied = copy_wiki(state, id, label, wiki, wiki_url, env, wiki_refs.refs, cancel);
  }
  if (cancel.cancelled()) return cancelled_failure();

  // 12. Releases, only when a target will use them.
  std::vector<ForgeRelease> releases;
  if (parts.releases && writes_targets) {
    step("Releases lesen", "Reading releases");
    if (auto read = fetch_releases(client, path, std::nullopt)) releases = std::move(*read);
  }
  if (cancel.cancelled()) return cancelled_failure();

  // 13. The working location went through.
  state.config.with([&](AppConfig& c) {
    RepoEntry* stored = find_repo_entry(c.repos, id);
    if (!stored) return;
    stored->mirror.source_status = "ok";
    stored->mirror.source_text.reset();
    stored->mirror.lost_refs.clear();
    if (facts && !stored->meta.description) stored->meta.description = facts->description;
  });

  // 14. The targets, one after another; a cancel leaves the one in progress as it was.
  const TargetWriter writer = current_writer();
  WriteTargetInput input{.state = state,
                         .repo = repo,
                         .target = {},
                         .copy_folder = copy,
                         .wiki_folder = wiki,
                         .parts = parts,
                         .uses_lfs = uses_lfs,
                         .wiki_copied = wiki_copied,
                         .facts = facts,
                         .releases = std::move(releases),
                         .source_client = client,
                         .options = options,
                         .copy_refs = std::move(after),
                         .copy_started_empty = started_empty,
                         .rescue_failed = rescue_failed,
                         .cancel = cancel};
  std::vector<std::string> problems;
  for (const MirrorTarget& target : repo.targets) {
    if (target.paused) continue;
    if (cancel.cancelled()) return cancelled_failure();
    input.target = target;
    const WriteOutcome outcome = writer(input);
    if (cancel.cancelled()) return cancelled_failure();
    record_outcome(state, id, label, target, outcome, problems);
  }

  // 15. Old rescue refs go, and git tidies the copies up.
  const Timestamp now = state.clock().now();
  tidy_copy(copy, settings.rescue_days, now, cancel);
  if (is_git_repository(wiki)) tidy_copy(wiki, settings.rescue_days, now, cancel);
  if (cancel.cancelled()) return cancelled_failure();

  // 16. The copy's size.
  const std::uint64_t size =
      repo.no_local ? 0 : folder_size(copy) + (wiki_copied ? folder_size(wiki) : std::uint64_t{0});
  state.config.with([&](AppConfig& c) {
    if (RepoEntry* stored = find_repo_entry(c.repos, id)) stored->mirror.local_size = size;
  });

  // 17. The targets' problems, joined.
  if (problems.empty()) return ok_unit;
  std::string joined;
  for (const std::string& p : problems) joined += (joined.empty() ? "" : " · ") + p;
  return failure(std::move(joined));
}

namespace {

// mirror_repository_claimed with the failure's kind kept.
Status<MirrorFailure> run_claimed(EngineState& state, const RepoClaim& claim, const MirrorJobOptions& options,
                                  CancelToken cancel) {
  const std::string& id = claim.id();
  const Status<MirrorFailure> result = run_mirror_pipeline(state, id, options, cancel);

  const Timestamp now = state.clock().now();
  std::optional<std::string> label;
  state.config.with([&](AppConfig& c) {
    RepoEntry* repo = find_repo_entry(c.repos, id);
    if (!repo) return;
    label = repo->owner + "/" + repo->name;
    repo->mirror.last_run = now;
    // A cancel leaves the status as it was; a stop of this job or an earlier
    // one outlasts a later failure until a job goes through.
    if (result || result.error().cancelled) return;
    const std::optional<std::string>& status = repo->mirror.source_status;
    if (status == "missing" || status == "shrunk" || status == "rewound") return;
    repo->mirror.source_status = "error";
    repo->mirror.source_text = result.error().text;
  });
  if (!result && result.error().cancelled && label)
    write_log(state, "info", fmt::format("{}: Spiegeln abgebrochen", *label), id);
  (void)save_config(state);
  return result;
}

}  // namespace

Status<JobFailure> run_mirror_job(EngineState& state, const std::string& id, const MirrorJobOptions& options,
                                  CancelToken cancel) {
  // The mark covers the job from before its claim until its clean-up: another job that ends meanwhile
  // leaves this one's interim copy alone.
  BusyMark mark(state, id);
  std::optional<RepoClaim> claim = RepoClaim::take(state, id);
  if (!claim)
    return fail(JobFailure(pick_text("Läuft gerade schon.", "Already running."), JobFailure::Kind::busy));
  const Status<MirrorFailure> result = run_claimed(state, *claim, options, cancel);
  claim->release();
  mark.release();
  finish_repository_job(state, id);
  state.tray_changed();
  if (result) return ok_unit;
  return fail(JobFailure(result.error().text,
                         result.error().cancelled ? JobFailure::Kind::cancelled : JobFailure::Kind::problem));
}

Status<std::string> mirror_repository(EngineState& state, const std::string& id,
                                      const MirrorJobOptions& options) {
  return mirror_repository(state, id, options, state.quit_token());
}

Status<std::string> mirror_repository(EngineState& state, const std::string& id,
                                      const MirrorJobOptions& options, CancelToken cancel) {
  Status<JobFailure> done = run_mirror_job(state, id, options, cancel);
  if (!done) return fail(std::move(done.error().text));
  return ok_unit;
}

Status<std::string> mirror_repository_claimed(EngineState& state, const RepoClaim& claim,
                                              const MirrorJobOptions& options, CancelToken cancel) {
  const Status<MirrorFailure> result = run_claimed(state, claim, options, cancel);
  if (!result) return fail(result.error().text);
  return ok_unit;
}

void connect_mirror_steps(EngineState& state) {
  state.update_run_hooks([](RunHooks& hooks) {
    hooks.scan_rules = scan_account_rules;
    hooks.git_available = [](EngineState&) { return run_git(std::nullopt, {"--version"}).success; };
    hooks.mirror_job = [](EngineState& s, const std::string& id, const CancelToken& cancel) {
      return run_mirror_job(s, id, {}, cancel);
    };
  });
}

}  // namespace kestrin
