#include "mirror/write_target.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "engine/task_runner.hpp"
#include "forge/engine_error.hpp"
#include "forge/forge_accounts.hpp"
#include "forge/forge_requests.hpp"
#include "forge/repo_links.hpp"
#include "forge/repo_path.hpp"
#include "mirror/mirror_targets.hpp"
#include "mirror/ref_safety.hpp"
#include "mirror/target_releases.hpp"
#include "model/text.hpp"

namespace kestrin {
namespace fs = std::filesystem;

namespace {

// Ancestry checks at once: each is a short git process of its own.
constexpr std::size_t kChecksAtOnce = 8;

std::mutex copier_mu;
ReleaseCopier& copier_slot() {
  static ReleaseCopier copier;
  return copier;
}

ReleaseCopier current_copier() {
  std::lock_guard lock(copier_mu);
  if (copier_slot()) return copier_slot();
  return mirror_releases_to_target;
}

WriteOutcome cancelled() { return WriteOutcome::err(engine_error_text(EngineError::cancelled())); }

// Changes the stored target (found again by repository id and target id)
// under the state lock; a repository or target removed meanwhile is skipped.
template <class Change>
void change_stored_target(EngineState& state, const WriteTargetInput& in, Change&& change) {
  state.config.with([&](AppConfig& c) {
    if (RepoEntry* repo = find_repo_entry(c.repos, in.repo.id))
      if (MirrorTarget* target = find_target_entry(repo->targets, in.target.id)) change(*target);
  });
}

bool holds(const RefMap& refs, const std::string& name, const std::string& id) {
  const auto it = refs.find(name);
  return it != refs.end() && it->second == id;
}

// Refs of `remote` that `local` lacks or holds with another id.
std::vector<std::string> differing_refs(const RefMap& remote, const RefMap& local) {
  std::vector<std::string> names;
  for (const auto& [name, id] : remote)
    if (!holds(local, name, id)) names.push_back(name);
  return names;
}

struct Classified {
  // Backup refs whose loss must be guarded, in name order: those neither the
  // copy nor the last write holds as they are, unless the copy's state
  // contains the backup's.
  std::vector<std::string> unsafe;
  // Backup refs the copy holds with a state that contains the backup's: a
  // push moves them forward without force.
  std::set<std::string> forward;
};

Classified classify_refs(const fs::path& copy, const RefMap& local, const RefMap& remote,
                         const RefMap& last_refs, CancelToken cancel) {
  struct Ref {
    const std::string* name;
    const std::string* backup_id;
    const std::string* copy_id;
    bool written_last;  // the backup still holds what the last write left
    bool forward = false;
  };
  Classified out;
  std::vector<Ref> refs;
  std::string ids;
  for (const auto& [name, id] : remote) {
    if (holds(local, name, id)) continue;
    const bool written_last = holds(last_refs, name, id);
    const auto it = local.find(name);
    if (it == local.end() || !is_plain_ref(name, id)) {
      if (!written_last) out.unsafe.push_back(name);
      continue;
    }
    // A tag takes force whatever it moved to, so only the safety of one the
    // last write left needs no check.
    if (written_last && name.starts_with("refs/tags/")) continue;
    refs.push_back({&name, &id, &it->second, written_last});
    ids += id + "\n";
  }
  // A backup state the copy does not hold cannot be contained in it.
  const std::set<std::string> held = held_objects(copy, ids, cancel);
  std::vector<Ref*> checks;
  for (Ref& ref : refs)
    if (held.contains(*ref.backup_id)) checks.push_back(&ref);
  run_in_slots(checks.size(), kChecksAtOnce, [&](std::size_t i) {
    checks[i]->forward = is_ancestor(copy, *checks[i]->backup_id, *checks[i]->copy_id, cancel);
  });
  for (const Ref& ref : refs) {
    if (ref.forward) out.forward.insert(*ref.name);
    if (!ref.forward && !ref.written_last) out.unsafe.push_back(*ref.name);
  }
  // In name order, as the backup listed them.
  std::sort(out.unsafe.begin(), out.unsafe.end());
  return out;
}

// The unsafe refs in which the backup is ahead of the copy, or that only the
// backup has; their states are in the copy since the rescue.
std::vector<std::string> newer_refs(const fs::path& copy, const RefMap& local, const RefMap& remote,
                                    const std::vector<std::string>& unsafe, CancelToken cancel) {
  std::vector<char> newer(unsafe.size(), 0);
  std::vector<std::size_t> checks;
  for (std::size_t i = 0; i < unsafe.size(); ++i) {
    if (local.contains(unsafe[i]))
      checks.push_back(i);
    else
      newer[i] = 1;
  }
  run_in_slots(checks.size(), kChecksAtOnce, [&](std::size_t n) {
    const std::string& name = unsafe[checks[n]];
    newer[checks[n]] = is_ancestor(copy, local.at(name), remote.at(name), cancel) ? 1 : 0;
  });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < unsafe.size(); ++i)
    if (newer[i]) out.push_back(unsafe[i]);
  return out;
}

// "Abgelehnt: heads/main ([rejected] (stale info)), …" for a push that
// named its rejected refs, else the push's error.
std::string push_failure_text(const PushReport& report) {
  if (report.rejected.empty()) return report.error.value_or("Git meldet einen Fehler");
  return pick_text("Abgelehnt", "Rejected") + ": " + rejected_refs_text(report);
}

// GitLab names a protected branch in the rejected ref's summary (a server
// hook's own words) or only on standard error ("remote: GitLab: You are not
// allowed to force push code to a protected branch on this project.").
bool names_protection(const PushReport& report) {
  for (const auto& [ref, summary] : report.rejected)
    if (ascii_lower(summary).find("protected") != std::string::npos) return true;
  return ascii_lower(report.stderr_text).find("protected") != std::string::npos;
}

std::string count_text(std::string_view german, std::string_view english, std::size_t n) {
  return fmt::format(fmt::runtime(pick_text(german, english)), n);
}

// Everything one write derives at its start.
struct Write {
  const WriteTargetInput& in;
  EngineState& state;
  TargetAccount account;
  bool gitlab = false;
  std::string path;  // "{namespace}/{name}"
  std::string url;
  GitEnv env;
  std::string label;  // "GitLab me/tool": forge and path, for steps and log lines
  bool overwrite = false;
  bool prune = false;

  void step(std::string_view german, std::string_view english) const {
    state.set_repo_activity(in.repo.id, RepoMirroring{pick_text(german, english) + " " + label});
  }
  void warn(std::string message) const { write_log(state, "warn", std::move(message), in.repo.id); }
};

struct Backup {
  ForgeRepo facts;
  bool created = false;  // by this write
};

// The backup's facts, the repository made first when it is missing.
Result<Backup> ensure_backup(const Write& w, const Settings& settings) {
  Result<std::optional<ForgeRepo>> found = fetch_forge_repo(w.account.client, w.path);
  if (!found) return fail(found.error());
  if (*found) return Backup{std::move(**found), false};

  w.step("Lege an:", "Creating:");
  ForgeRepo facts = clone_forge_repo(w.in.facts).value_or(ForgeRepo{});
  if (!facts.description || facts.description->empty())
    facts.description = "Backup of " + repo_web_url(w.in.repo);
  const bool is_private = settings.mirror_private || !w.in.facts || w.in.facts->is_private;
  Result<ForgeRepo> created = create_forge_repo(w.account.client, w.in.target.namespace_, w.in.target.name,
                                                is_private, facts, w.account.account.login);
  if (!created) return fail(created.error());
  change_stored_target(w.state, w.in, [](MirrorTarget& t) { t.created_by_kestrin = true; });
  return Backup{std::move(*created), true};
}

// The backup refs (with the state read) that the push would rewind, delete
// or (a tag) move: only these need force.
RefMap forced_refs(const RefMap& local, const RefMap& remote, const std::set<std::string>& forward,
                   bool prune) {
  RefMap forced;
  for (const auto& [name, id] : remote) {
    const auto it = local.find(name);
    const bool forces = it == local.end()
                            ? prune
                            : it->second != id && (!forward.contains(name) || name.starts_with("refs/tags/"));
    if (forces) forced.emplace_hint(forced.end(), name, id);
  }
  return forced;
}

// Pushes the copy with a lease on every forced ref (forced_refs): such a ref is only changed while the backup
// still holds the state it was read with, so one that changed meanwhile is refused
// ("stale info") instead of overwritten. A branch moved forward needs no
// lease: without force git moves it only when the backup's state is still
// contained in the copy's. (Every lease costs git a pass over all the
// backup's refs, twice over HTTP.) GitLab's protected branches are opened
// for a chosen overwrite, or when the forge refused the push for them, and
// closed again afterwards whatever the push gave.
PushReport push_copy(const Write& w, const RefMap& leases, bool opens_first) {
  auto open_protected = [&] {
    Result<std::vector<std::string>> opened = allow_gitlab_force_push(w.account.client, w.path);
    return opened ? std::move(*opened) : std::vector<std::string>{};
  };
  std::vector<std::string> opened;
  if (w.gitlab && opens_first) opened = open_protected();
  PushReport report = git_push_mirror(w.in.copy_folder, w.url, w.env, w.prune, leases, w.in.cancel);
  if (!report.success && w.gitlab && opened.empty() && !w.in.cancel.cancelled() && names_protection(report)) {
    opened = open_protected();
    if (!opened.empty())
      report = git_push_mirror(w.in.copy_folder, w.url, w.env, w.prune, leases, w.in.cancel);
  }
  std::optional<std::string> restore_error;
  for (const std::string& branch : opened)
    if (auto closed = set_gitlab_force_push(w.account.client, w.path, branch, false); !closed)
      restore_error = closed.error();
  if (restore_error)
    w.warn(fmt::format("{}: Branch-Schutz nicht wiederhergestellt ({})", w.label, *restore_error));
  return report;
}

// Description, default branch and topics of the working location onto the
// backup; a failure is only logged.
void copy_facts(const Write& w, const ForgeRepo& source, const ForgeRepo& backup) {
  const bool meta = w.in.parts.meta;
  // A working location without a description is described as the backup
  // was made: as its backup.
  const std::string description = source.description && !source.description->empty()
                                      ? *source.description
                                      : "Backup of " + repo_web_url(w.in.repo);
  nlohmann::json change = nlohmann::json::object();
  if (meta && description != backup.description.value_or("")) change["description"] = description;
  if (source.default_branch && source.default_branch != backup.default_branch)
    change["default_branch"] = *source.default_branch;
  const bool topics_differ = meta && source.topics != backup.topics;
  Status<std::string> sent = ok_unit;
  auto send = [&](std::string method, const std::string& api_path, const nlohmann::json& body) {
    if (!sent) return;
    if (auto reply = forge_request_json(w.account.client, std::move(method), api_path, body); !reply)
      sent = fail(reply.error());
  };
  if (w.gitlab) {
    if (topics_differ) change["topics"] = source.topics;
    if (!change.empty()) send("PUT", "/projects/" + path_as_one_segment(w.path), change);
  } else {
    if (meta && source.homepage.value_or("") != backup.homepage.value_or(""))
      change["homepage"] = source.homepage.value_or("");
    const std::string repo_path = "/repos/" + path_segments(w.path);
    if (!change.empty()) send("PATCH", repo_path, change);
    if (topics_differ) send("PUT", repo_path + "/topics", nlohmann::json{{"names", source.topics}});
  }
  if (!sent) w.warn(fmt::format("{}: Beschreibung nicht übernommen ({})", w.label, sent.error()));
}

// The wiki copy onto the backup's wiki, never pruning and never forcing: a
// wiki rewritten or emptied at the working location must not cost the
// backup's pages. True when it went through; the note is stored either way.
bool push_wiki(const Write& w) {
  w.state.set_repo_activity(w.in.repo.id, RepoMirroring{"Wiki → " + w.label});
  std::optional<std::string> note;
  const Result<std::string> url =
      git_repo_url(w.account.account.host, w.in.target.namespace_, w.in.target.name, true);
  const PushReport report = git_push_mirror(w.in.wiki_folder, *url, w.env, false, {}, w.in.cancel);
  if (!report.success) {
    if (!report.rejected.empty())
      note = "Wiki: " + push_failure_text(report);
    else if (!w.gitlab)
      note = pick_text(
          "Wiki: Auf GitHub einmal im Browser eine erste Wiki-Seite anlegen, dann spiegelt Kestrin es mit.",
          "Wiki: create a first wiki page once in the browser on GitHub, then Kestrin mirrors it.");
    else
      note = "Wiki: " + report.error.value_or("Git meldet einen Fehler");
  }
  change_stored_target(w.state, w.in, [&](MirrorTarget& t) { t.wiki_note = note; });
  return report.success;
}

}  // namespace

std::size_t count_missing_refs(const RefMap& a, const RefMap& b) {
  std::size_t n = 0;
  for (const auto& [name, id] : a)
    if (!b.contains(name)) ++n;
  return n;
}

ReleaseCopier set_release_copier(ReleaseCopier copier) {
  std::lock_guard lock(copier_mu);
  return std::exchange(copier_slot(), std::move(copier));
}

WriteOutcome write_target(const WriteTargetInput& in) {
  EngineState& state = in.state;
  const CancelToken cancel = in.cancel;

  // 1. and 2. The account and everything derived from it.
  Result<TargetAccount> account = check_target_account(state, in.target.account);
  if (!account) return WriteOutcome::err(account.error());
  const Settings settings = state.settings_snapshot();
  Write w{.in = in, .state = state, .account = std::move(*account)};
  const Account& acc = w.account.account;
  w.gitlab = acc.forge == ForgeKind::gitlab;
  w.path = in.target.namespace_ + "/" + in.target.name;
  // The target's names come from the state file: checked like every git address.
  const Result<std::string> url = git_repo_url(acc.host, in.target.namespace_, in.target.name);
  if (!url) return WriteOutcome::err(url.error());
  w.url = *url;
  w.env = git_auth_env(acc.host, w.gitlab, w.account.client.token);
  w.label = forge_display_name(acc.forge, acc.host) + " " + w.path;
  w.overwrite = in.options.overwrite_target == in.target.id;
  // Nothing is deleted at a backup when its old state could be kept nowhere:
  // in "Nothing on this PC" mode, or when the job could not rescue the
  // working location's previous states.
  w.prune = settings.mirror_prune && !in.repo.no_local && !in.rescue_failed;
  w.step("Prüfe", "Checking");

  // 3. The backup repository, made when it is missing.
  Result<Backup> backup = ensure_backup(w, settings);
  if (!backup) return WriteOutcome::err(backup.error());
  if (cancel.cancelled()) return cancelled();
  const bool created_by_kestrin = in.target.created_by_kestrin || backup->created;

  // 4. and 5. The copy's refs after the job's fetch, and the backup's.
  const RefMap& local = in.copy_refs;
  const LsRemoteResult listed = git_ls_remote(w.url, w.env, cancel);
  if (cancel.cancelled()) return cancelled();
  if (listed.kind != LsRemoteResult::Kind::ok) return WriteOutcome::err(listed.text);
  const RefMap& remote = listed.refs;
  const std::string label = rescue_label(acc.forge, in.target.name);

  // A copy that started empty never held what the working location deleted
  // meanwhile: the backup's states of everything the push would change or
  // prune are kept in the copy first.
  if (in.copy_started_empty && !in.repo.no_local) {
    if (auto kept = rescue_remote_refs(in.copy_folder, w.url, w.env, label, differing_refs(remote, local),
                                       remote, state.clock().now(), cancel);
        !kept)
      return cancel.cancelled() ? cancelled() : WriteOutcome::err(kept.error());
  }

  // 6. Which backup refs the push could lose.
  const RefMap last_refs = plain_refs(in.target.last_refs);
  const Classified classified = classify_refs(in.copy_folder, local, remote, last_refs, cancel);
  const std::vector<std::string>& unsafe = classified.unsafe;
  if (cancel.cancelled()) return cancelled();

  if (!unsafe.empty()) {
    // 7. An interim copy could keep nothing it overwrites.
    if (w.overwrite && in.repo.no_local)
      return WriteOutcome::needs_attention(
          "diverged", unsafe,
          pick_text(
              "Bei „Nichts auf diesem PC“ überschreibt Kestrin keine Sicherung, weil es ihren alten Stand "
              "nirgends retten könnte. Schalte den Modus für dieses Repository kurz aus, dann geht es mit "
              "Rettung.",
              "With “Nothing on this PC” Kestrin never overwrites a backup, because it could not keep its "
              "old state anywhere. Switch the mode off for this repository briefly, then it works with a "
              "rescue."));
    // 8. Their states are kept in the copy; then the kind of difference decides.
    if (auto kept = rescue_remote_refs(in.copy_folder, w.url, w.env, label, unsafe, remote,
                                       state.clock().now(), cancel);
        !kept)
      return cancel.cancelled() ? cancelled() : WriteOutcome::err(kept.error());
    const std::vector<std::string> newer = newer_refs(in.copy_folder, local, remote, unsafe, cancel);
    if (cancel.cancelled()) return cancelled();
    if (!newer.empty())
      return WriteOutcome::needs_attention(
          "newer", newer,
          count_text(
              "Die Sicherung ist neuer als der Arbeitsort ({} Branch(es)/Tag(s)). Nichts überschrieben – "
              "bitte das Neuere in den Arbeitsort übernehmen.",
              "The backup is newer than the working location ({} branch(es)/tag(s)). Nothing "
              "overwritten – take the newer state over into the working location.",
              newer.size()));
    if (!w.overwrite) {
      if (!in.target.last_refs.empty() || created_by_kestrin)
        return WriteOutcome::needs_attention(
            "diverged", unsafe,
            count_text("In der Sicherung wurden {} Branch(es)/Tag(s) direkt geändert. Nichts überschrieben.",
                       "{} branch(es)/tag(s) were changed directly in the backup. Nothing overwritten.",
                       unsafe.size()));
      return WriteOutcome::needs_attention(
          "occupied", unsafe,
          pick_text("Am Ziel liegt schon ein Repository mit anderem Inhalt. Nichts überschrieben.",
                    "The target already holds a repository with different content. Nothing overwritten."));
    }
  }

  // 9. and 10. The push, when the backup differs.
  std::size_t updated = 0;
  for (const auto& [name, id] : local)
    if (!holds(remote, name, id)) ++updated;
  const std::size_t removed = w.prune ? count_missing_refs(remote, local) : 0;
  if (updated != 0 || removed != 0) {
    w.step("Schreibe nach", "Writing to");
    const RefMap forced = forced_refs(local, remote, classified.forward, w.prune);
    // An interim copy goes after the job: what the push replaces is kept on
    // the backup itself, or nothing is replaced.
    if (in.repo.no_local && !forced.empty()) {
      std::vector<std::string> names;
      for (const auto& [name, id] : forced) names.push_back(name);
      if (auto kept = rescue_on_remote(in.copy_folder, w.url, w.env, label, names, remote, listed.rescued,
                                       state.clock().now(), cancel);
          !kept) {
        if (cancel.cancelled()) return cancelled();
        return WriteOutcome::err(fmt::format(
            fmt::runtime(pick_text(
                "Die Sicherung nimmt keine Rettungs-Refs an ({}). Bei „Nichts auf diesem PC“ bliebe ihr "
                "alter "
                "Stand sonst nirgends – nichts überschrieben. Schalte den Modus für dieses Repository kurz "
                "aus, dann geht es mit Rettung in der lokalen Kopie.",
                "The backup does not take rescue refs ({}). With “Nothing on this PC” its old state would "
                "stay nowhere else – nothing overwritten. Switch the mode off for this repository briefly, "
                "then it works with a rescue in the local copy.")),
            kept.error()));
      }
    }
    const PushReport pushed = push_copy(w, forced, w.overwrite && !unsafe.empty());
    if (cancel.cancelled()) return cancelled();
    if (!pushed.success) return WriteOutcome::err(push_failure_text(pushed));
  }

  // 11. Large files, also when no ref changed.
  if (in.uses_lfs) {
    w.step("Große Dateien (LFS) nach", "Large files (LFS) to");
    const GitOutput lfs = run_git(in.copy_folder, {"lfs", "push", "--all", w.url}, w.env, cancel);
    if (cancel.cancelled()) return cancelled();
    if (!lfs.success) return WriteOutcome::err(git_error_text(lfs.stderr_text));
  }

  // The backup's own rescue refs go after their days, as the copy's do.
  if (!listed.rescued.empty()) {
    if (auto expired = expire_remote_rescues(in.copy_folder, w.url, w.env, listed.rescued,
                                             settings.rescue_days, state.clock().now(), cancel);
        !expired && !cancel.cancelled())
      w.warn(
          fmt::format("{}: Alte Rettungs-Refs der Sicherung nicht entfernt ({})", w.label, expired.error()));
    if (cancel.cancelled()) return cancelled();
  }

  // 12. What the backup holds now, as far as this write knows.
  RefMap written = local;
  if (!w.prune) {
    const std::set<std::string> guarded(unsafe.begin(), unsafe.end());
    for (const auto& [name, id] : remote)
      if (!guarded.contains(name)) written.emplace(name, id);
  }
  change_stored_target(state, in, [&](MirrorTarget& t) { t.last_refs = std::move(written); });

  // 13. Description, default branch and topics.
  if (in.facts) copy_facts(w, *in.facts, backup->facts);

  // 14. The wiki.
  std::vector<std::string> notes;
  if (in.wiki_copied && push_wiki(w)) notes.push_back("Wiki");
  if (cancel.cancelled()) return cancelled();

  // 15. Releases.
  std::size_t releases = 0;
  if (in.parts.releases && !in.releases.empty()) {
    Result<std::size_t> copied = current_copier()(in, w.account.client, w.path);
    if (cancel.cancelled()) return cancelled();
    if (!copied) return WriteOutcome::err(copied.error());
    releases = *copied;
  }

  // 16. The outcome.
  std::string text;
  if (updated != 0 || removed != 0) {
    text = count_text("{} Referenz(en) aktualisiert", "{} reference(s) updated", updated);
    if (removed != 0) text += count_text(", {} entfernt", ", {} removed", removed);
  } else {
    text = pick_text("Gleich – nichts zu tun", "Identical – nothing to do");
  }
  if (releases > 0) text += count_text(", {} Release(s)", ", {} release(s)", releases);
  for (const std::string& note : notes) text += ", " + note;
  return WriteOutcome::ok(std::move(text));
}

}  // namespace kestrin
