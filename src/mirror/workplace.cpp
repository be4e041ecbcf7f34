/*
 * Carries out the user's actions on a working location: fetching a working copy, pushing the local
 * copy back, trading places with a backup, taking over newer states from one and listing rescued
 * states. Actions that push or change the records first take the repository's claim and work on a
 * copy of its entry. Restoring and taking over share one path: list the remote refs, rescue into
 * the local copy what differs, push without force, then mirror under the same claim. A switch
 * pushes nothing itself; it demands equal refs on both sides and then rewrites the stored entry in
 * one hold of the config lock.
 */
#include "mirror/workplace.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>
#include <utility>

#include "engine/local_copies.hpp"
#include "engine/repo_job.hpp"
#include "engine/repo_jobs.hpp"
#include "forge/forge_accounts.hpp"
#include "forge/forge_calls.hpp"
#include "forge/forge_client.hpp"
#include "forge/repo_links.hpp"
#include "forge/repo_path.hpp"
#include "mirror/mirror_job.hpp"
#include "mirror/mirror_targets.hpp"
#include "mirror/ref_safety.hpp"
#include "mirror/target_rules.hpp"
#include "model/app_paths.hpp"
#include "model/text.hpp"

namespace kestrin {
namespace fs = std::filesystem;

namespace {

std::string unknown_repo() { return "Repository unbekannt"; }
std::string unknown_target() { return "Sicherung unbekannt"; }
std::string busy_text() { return pick_text("Läuft gerade schon.", "Already running."); }

// The pointer leads into `repo`, so it holds only while that entry lives and its target list is
// unchanged. Null when no target has the id.
const MirrorTarget* find_target(const RepoEntry& repo, std::string_view target_id) {
  const auto it = std::find_if(repo.targets.begin(), repo.targets.end(),
                               [&](const MirrorTarget& t) { return t.id == target_id; });
  return it == repo.targets.end() ? nullptr : &*it;
}

std::optional<std::string> token_of(const Account& account) {
  if (auto value = account.token.get()) return std::string(*value);
  return std::nullopt;
}

// The working location's URL and environment, with the token its account gives.
struct Remote {
  std::string url;
  GitEnv env;
};

// Judges the forge kind by the host, since source_account may be empty. git_repo_url comes first,
// so a path it refuses fails before an environment with a token is built.
Result<Remote> working_location(const RepoEntry& repo, const Settings& settings) {
  auto url = git_repo_url(repo.host, repo.owner, repo.name);
  if (!url) return fail(std::move(url.error()));
  return Remote{std::move(*url),
                git_auth_env(repo.host, is_gitlab_host(repo.host),
                             account_token(settings.accounts, repo.source_account, repo.host))};
}

// The token is the one in the client of `account`, so a caller has to get through
// check_target_account first.
Result<Remote> backup_location(const TargetAccount& account, const MirrorTarget& target) {
  // A stored target is held to the same check as a new one before its path reaches git.
  auto url = git_repo_url(account.account.host, target.namespace_, target.name);
  if (!url) return fail(std::move(url.error()));
  return Remote{
      std::move(*url),
      git_auth_env(account.account.host, account.account.forge == ForgeKind::gitlab, account.client.token)};
}

// The names of `of` whose state `other` lacks or holds with another id, in name order.
std::vector<std::string> differing_names(const RefMap& of, const RefMap& other) {
  // Only names from `of` are walked, so a ref that `other` alone holds is not given. With of =
  // {a:1, b:2} and other = {b:3, c:4} the result is a, b.
  std::vector<std::string> names;
  names.reserve(of.size());
  for (const auto& [name, oid] : of) names.push_back(name);
  std::vector<std::string> out;
  std::size_t at = 0;
  while (std::optional<std::string> name = next_differing_ref(names, at, of, other))
    out.push_back(std::move(*name));
  return out;
}

// Works on the text of the paths alone and resolves no links. For the base "/d/copies",
// "/d/copies/a/b" lies within; "/d/copies/../x" becomes "../x" and the base itself ".", and both
// are refused. A base that is empty or relative gives false.
bool lies_within(const fs::path& base, const fs::path& path) {
  const fs::path b = base.lexically_normal(), p = path.lexically_normal();
  const fs::path rel = p.lexically_relative(b);
  // rel is empty when the two paths have no common root; that test must stand before *rel.begin()
  // is read.
  return !b.empty() && b.is_absolute() && !rel.empty() && *rel.begin() != ".." && *rel.begin() != ".";
}

}  // namespace

// Without an adjective 1 gives "1 Stand" and 3 gives "3 Stände"; with "neu" they become "1 neuerer
// Stand" and "3 neuere Stände". Zero takes the plural. The adjective must be a stem that takes the
// endings "erer" and "ere".
std::string states_count_text(std::size_t n, std::string_view adjective) {
  if (adjective.empty()) return n == 1 ? std::string("1 Stand") : fmt::format("{} Stände", n);
  return n == 1 ? fmt::format("1 {}erer Stand", adjective) : fmt::format("{} {}ere Stände", n, adjective);
}

// `at` is the caller's place in `names`: start it at 0 and pass the same variable again, and the
// calls walk the list once. A name that neither map holds is skipped; one held by a single map, or
// by both with different ids, is returned.
std::optional<std::string> next_differing_ref(const std::vector<std::string>& names, std::size_t& at,
                                              const RefMap& a, const RefMap& b) {
  while (at < names.size()) {
    const std::string& name = names[at++];
    const auto in_a = a.find(name);
    const auto in_b = b.find(name);
    if (in_a == a.end() && in_b == b.end()) continue;
    if (in_a == a.end() || in_b == b.end() || in_a->second != in_b->second) return name;
  }
  return std::nullopt;
}

// True only if the rename itself went through; otherwise `from` stays where it is, though parent
// folders of `to` may have been made. Nothing is copied, so a destination on another file system
// gives false.
bool move_folder_within(const fs::path& base, const fs::path& from, const fs::path& to) {
  if (!lies_within(base, from) || !lies_within(base, to)) return false;
  std::error_code ec;
  // symlink_status does not follow links, so a link in the folder's place is refused rather than
  // renamed. A missing `from` ends here too.
  if (!fs::is_directory(fs::symlink_status(from, ec))) return false;
  // The error is not looked at, because without the parent folder the rename below fails and gives
  // false.
  fs::create_directories(to.parent_path(), ec);
  // Never over something that is there: a folder made meanwhile stays as it is.
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

// Has three outcomes: the path of the new copy, an empty optional when no folder was chosen, or an
// error. It takes no claim, as it only reads the stored entry and writes to the chosen folder.
Result<std::optional<std::string>> clone_to(EngineState& state, const std::string& id,
                                            const std::optional<std::string>& target_id,
                                            const AskFolder& ask_folder) {
  const std::optional<fs::path> chosen = ask_folder(
      pick_text("Wohin soll die Arbeitskopie?", "Where should the working copy go?"), home_folder());
  if (!chosen) return std::optional<std::string>();
  // Looked up after the question, which can stay open for long, so the entry is the present one.
  const std::optional<RepoEntry> repo = state.find_repo(id);
  if (!repo) return fail(unknown_repo());
  const Settings settings = state.settings_snapshot();

  Remote source;
  std::string folder_name;
  if (target_id) {
    const MirrorTarget* target = find_target(*repo, *target_id);
    if (!target) return fail(unknown_target());
    auto account = check_target_account(state, target->account);
    if (!account) return fail(std::move(account.error()));
    auto remote = backup_location(*account, *target);
    if (!remote) return fail(std::move(remote.error()));
    source = std::move(*remote);
    folder_name = target->name;
  } else {
    auto remote = working_location(*repo, settings);
    if (!remote) return fail(std::move(remote.error()));
    source = std::move(*remote);
    folder_name = repo->name;
  }

  // In both branches above git_repo_url has accepted the name before it is used as a folder here.
  fs::path destination = *chosen / folder_name;
  std::error_code ec;
  // With "tool" and "tool-2" present the copy goes to "tool-3". symlink_status makes a dangling
  // link count as present, so its name is passed over as well.
  for (int n = 2; fs::exists(fs::symlink_status(destination, ec)); ++n)
    destination = *chosen / fmt::format("{}-{}", folder_name, n);

  // The token travels in source.env and not in the URL, because git writes the URL of a clone into
  // the new copy's configuration.
  const GitOutput cloned =
      run_git(std::nullopt, {"clone", "--quiet", source.url, destination.string()}, source.env);
  if (!cloned.success) return fail(git_error_text(cloned.stderr_text));
  // Asking for the version tells whether git-lfs is installed; without it the copy keeps pointer
  // files. A failed pull does not fail the action, as the clone itself is complete by then.
  if (run_git(destination, {"lfs", "version"}).success)
    (void)run_git(destination, {"lfs", "pull"}, source.env);
  write_log(state, "success", fmt::format("Arbeitskopie geholt nach {}", destination.string()), id);
  return std::optional<std::string>(destination.string());
}

// Brings the working location back from the local copy, and the order matters: list both sides,
// rescue the remote states that differ, push what is missing or merely behind, then mirror. The
// rescue must precede the push, which replaces some of those states. A ref that only the working
// location holds is rescued and also left there.
Status<std::string> restore_source(EngineState& state, const std::string& id) {
  std::optional<RepoClaim> claim = RepoClaim::take(state, id);
  if (!claim) return fail(busy_text());
  const CancelToken cancel = state.quit_token();

  const std::optional<RepoEntry> repo = state.find_repo(id);
  if (!repo) return fail(unknown_repo());
  if (auto checked = check_repo_path(repo->host, repo->owner, repo->name); !checked)
    return fail(std::move(checked.error()));
  const Settings settings = state.settings_snapshot();
  const fs::path copy = *local_copy_path(state, *repo, false);
  // A folder that is no repository must not reach git, which would look above it.
  auto copy_refs = [&] { return is_git_repository(copy) ? git_list_refs(copy) : RefMap{}; };
  // Stops before anything is made at the forge: with an empty copy the steps below could create a
  // repository and would have nothing to put into it.
  if (copy_refs().empty())
    return fail(
        pick_text("Die lokale Kopie ist leer – bitte stattdessen den Arbeitsort auf eine Sicherung wechseln.",
                  "The local copy is empty – please switch the working location to a backup instead."));

  // The account named in the entry wins. If there is none, or it no longer exists, one on the same
  // host whose login equals the owner is taken. `account` points into `settings` in either case.
  const Account* account =
      repo->source_account ? find_account(settings.accounts, *repo->source_account) : nullptr;
  if (!account) {
    const auto it = std::find_if(settings.accounts.begin(), settings.accounts.end(), [&](const Account& a) {
      return ascii_iequals(a.host, repo->host) && ascii_iequals(a.login, repo->owner);
    });
    if (it != settings.accounts.end()) account = &*it;
  }
  if (!account)
    return fail(pick_text("Für den Arbeitsort ist kein Konto verbunden.",
                          "No account is connected for the working location."));
  if (!account_host_matches_id(*account)) return fail(account_host_mismatch_text());
  const ForgeClient client = new_forge_client(account->forge, account->host, token_of(*account));

  const std::string path = repo->owner + "/" + repo->name;
  auto found = fetch_forge_repo(client, path);
  if (!found) return fail(std::move(found.error()));
  // A lookup that failed has already returned above, so a repository is created only when the
  // forge answered that there is none.
  if (!*found) {
    // The new repository gets its description and privacy from the stored entry, as the forge has
    // nothing left to copy them from.
    ForgeRepo facts;
    facts.description = repo->meta.description;
    auto made =
        create_forge_repo(client, repo->owner, repo->name, repo->meta.is_private, facts, account->login);
    if (!made) return fail(std::move(made.error()));
  }

  auto url = git_repo_url(account->host, repo->owner, repo->name);
  if (!url) return fail(std::move(url.error()));
  const GitEnv env = git_auth_env(account->host, account->forge == ForgeKind::gitlab, client.token);

  const RefMap local = copy_refs();
  // Read once the repository is sure to exist. This one listing decides what is rescued, what is
  // pushed and which former state each push expects.
  const LsRemoteResult remote = git_ls_remote(*url, env, cancel);
  if (remote.kind != LsRemoteResult::Kind::ok) return fail(remote.text);

  // Every state of the working location that differs from the copy is kept in the copy first.
  if (auto rescued =
          rescue_remote_refs(copy, *url, env, kRestoreRescueLabel, differing_names(remote.refs, local),
                             remote.refs, state.clock().now(), cancel);
      !rescued)
    return fail(std::move(rescued.error()));

  // Nothing is forced: each pushed ref may only replace what was read above (or appear where nothing
  // was), so a ref that moved at the working location since is refused rather than overwritten.
  std::vector<std::string> refspecs;
  // For each ref to be pushed, the state the working location must still hold when the push
  // arrives.
  RefMap leases;
  std::size_t skipped = 0;
  // With local = {a:1, b:2, c:3} and remote = {b:2, c:9}, a is pushed as new, b is equal and needs
  // nothing, and c is pushed only if 9 is an ancestor of 3. Otherwise c is counted as skipped and
  // stays untouched.
  for (const auto& [name, oid] : local) {
    const auto there = remote.refs.find(name);
    if (there == remote.refs.end()) {
      refspecs.push_back(fmt::format("{}:{}", oid, name));
      leases.emplace(name, "");
    } else if (there->second != oid) {
      // Asks whether the remote state is part of the copy's history. The test runs inside the
      // copy, so it depends on the rescue above having brought the remote's objects there.
      if (is_ancestor(copy, there->second, oid, cancel)) {
        refspecs.push_back(fmt::format("{}:{}", oid, name));
        leases.emplace(name, there->second);
      } else {
        ++skipped;
      }
    }
  }
  const PushReport pushed = git_push_refspecs(copy, *url, env, refspecs, leases, cancel);
  if (!pushed.success) {
    // The rejected refs are named when there are any; else the error of the push is given, and a
    // general text if it has none.
    const std::string refs =
        pushed.rejected.empty() ? pushed.error.value_or(git_error_text("")) : rejected_refs_text(pushed);
    return fail(
        fmt::format(fmt::runtime(pick_text("Zurückspielen abgelehnt: {}", "Restore rejected: {}")), refs));
  }

  write_log(state, "success",
            fmt::format("Arbeitsort {}: {} aus der lokalen Kopie zurückgespielt", path,
                        states_count_text(refspecs.size())),
            id);
  // Skipped refs give a warning and no failure, as the copy now holds both states.
  if (skipped > 0)
    write_log(state, "warn",
              fmt::format("{}: {} am Arbeitsort anders, aber nicht älter – nicht angetastet", path,
                          states_count_text(skipped)),
              id);

  // The claim is handed on instead of released, so no other job gets in between push and mirror
  // run. The restore has already succeeded here, which is why a failure of the mirror run gets a
  // text of its own.
  Status<std::string> mirrored = mirror_repository_claimed(state, *claim, {}, cancel);
  claim->release();
  finish_repository_job(state, id);
  state.tray_changed();
  if (!mirrored)
    return fail(fmt::format(fmt::runtime(pick_text("Zurückgespielt; danach beim Spiegeln: {}",
                                                   "Restored; then while mirroring: {}")),
                            mirrored.error()));
  return ok_unit;
}

// `id` is captured by value because the task outlives this call; `state` is captured by reference
// and has to outlive the task.
void start_update_task(EngineState& state, const std::string& id) {
  state.tasks().spawn([&state, id] { update_one_repo(state, id, UpdateMode::Update); });
}

Status<std::string> switch_workplace(EngineState& state, const std::string& id, const std::string& target_id,
                                     const FollowUpdate& follow_up) {
  std::optional<RepoClaim> claim = RepoClaim::take(state, id);
  if (!claim) return fail(busy_text());

  // The backup's location becomes the working location, which the link parser holds to a plain host.
  // The claim keeps every job off the repository, so what is read here holds until the records change.
  const std::optional<RepoEntry> checked_repo = state.find_repo(id);
  if (!checked_repo) return fail(unknown_repo());
  const MirrorTarget* checked_target = find_target(*checked_repo, target_id);
  if (!checked_target) return fail(unknown_target());
  auto account = check_target_account(state, checked_target->account);
  if (!account) return fail(std::move(account.error()));
  if (auto checked = check_repo_path(account->account.host, checked_target->namespace_, checked_target->name);
      !checked)
    return fail(std::move(checked.error()));
  if (!is_valid_host_name(account->account.host))
    return fail(
        pick_text("Der Ort dieser Sicherung ist kein gültiger Repository-Ort – Wechsel gesperrt.",
                  "This backup's location isn\u2019t a valid repository location – switching is blocked."));

  // In "Nothing on this PC" mode the stored refs stand in for the copy, as
  // for the mirror job. While the working location is stopped there (gone,
  // jumped back, shrunk) they are also what the backups keep of it, and
  // nothing else holds its former state: a backup equal to them loses
  // nothing, and the stopped location becomes a backup that no write
  // overwrites unasked.
  const std::optional<std::string>& stop = checked_repo->mirror.source_status;
  const bool stopped = stop == "missing" || stop == "rewound" || stop == "shrunk";
  std::size_t differences = 0;
  std::optional<std::size_t> compared;
  if (!(checked_repo->no_local && stopped))
    if (auto differing = compare_with_target(state, id, target_id)) compared = differing->size();
  if (compared) {
    differences = *compared;
  } else {
    // The working location cannot be read: the local copy stands in for it.
    RefMap copy_refs;
    if (checked_repo->no_local) {
      copy_refs = plain_refs(checked_repo->mirror.source_refs);
    } else if (const std::optional<fs::path> copy = local_copy_path(state, *checked_repo, false);
               copy && is_git_repository(*copy)) {
      copy_refs = git_list_refs(*copy);
    }
    // Needed because an empty map compared with an empty backup would count no differences and let
    // the switch through.
    if (copy_refs.empty())
      return fail(pick_text(
          "Arbeitsort nicht erreichbar und keine lokale Kopie zum Vergleichen – Wechsel gesperrt.",
          "Working location unreachable and no local copy to compare with – switching is blocked."));
    auto backup = backup_location(*account, *checked_target);
    if (!backup) return fail(std::move(backup.error()));
    const LsRemoteResult listed = git_ls_remote(backup->url, backup->env);
    if (listed.kind != LsRemoteResult::Kind::ok)
      return fail(pick_text("Sicherung nicht erreichbar.", "Backup unreachable."));
    // Counts in both directions: a ref that only the backup holds is a difference too.
    RefDifferences walk(copy_refs, listed.refs);
    while (next_differing_short_ref(walk)) ++differences;
  }
  if (differences > 0)
    return fail(fmt::format(
        fmt::runtime(pick_text("Noch nicht gleich ({} Unterschiede). Erst spiegeln, dann wechseln.",
                               "Not identical yet ({} differences). Mirror first, then switch.")),
        differences));

  // The network calls above can take long, so accounts and entry are read again and the change
  // rests on the present records.
  const Settings settings = state.settings_snapshot();
  const std::optional<RepoEntry> repo = state.find_repo(id);
  if (!repo) return fail(unknown_repo());
  const MirrorTarget* found_target = find_target(*repo, target_id);
  if (!found_target) return fail(unknown_target());
  const MirrorTarget target = clone_mirror_target(*found_target);
  const Account* target_account = find_account(settings.accounts, target.account);
  if (!target_account) return fail(std::string("Konto unbekannt"));

  std::optional<std::string> previous_account = repo->source_account;
  if (!previous_account) {
    // Two passes: first an account on the host whose login is the owner, then any account on the
    // host. A repository of "team" can thus fall to the account "dev" on the same host, which
    // restore_source would not accept.
    auto by = [&](bool login) {
      return std::find_if(settings.accounts.begin(), settings.accounts.end(), [&](const Account& a) {
        return ascii_iequals(a.host, repo->host) && (!login || ascii_iequals(a.login, repo->owner));
      });
    };
    auto it = by(true);
    if (it == settings.accounts.end()) it = by(false);
    if (it != settings.accounts.end()) previous_account = it->id;
  }
  if (!previous_account)
    return fail(pick_text(
        "Für den bisherigen Arbeitsort ist kein Konto verbunden – er könnte danach nicht als Sicherung "
        "beschrieben werden.",
        "No account is connected for the current working location – it could not be written to as a backup "
        "afterwards."));

  // Must be asked before the entry is rewritten; afterwards local_copy_path answers for the new
  // location.
  const std::optional<fs::path> old_copy = local_copy_path(state, *repo, false);
  // Has to be the folder the copy really lies in, since move_folder_within refuses paths outside
  // its base.
  const fs::path copy_base = repo->no_local ? interim_folder(state) : copies_folder(state);
  const Timestamp now = state.clock().now();
  // The whole exchange happens in one hold of the lock, so no reader meets an entry whose location
  // has changed while the former one is still missing among the backups.
  const bool switched = state.config.with([&](AppConfig& c) {
    RepoEntry* stored = find_repo_entry(c.repos, id);
    if (!stored) return false;
    MirrorTarget former;
    // Taken out first, so the new working location is not left listed as its own backup. `target`
    // is a separate copy and can still be read below.
    remove_target_entry(stored->targets, target.id);
    former.id = free_target_id(stored->targets, now);
    former.account = *previous_account;
    former.namespace_ = stored->owner;
    former.name = stored->name;
    former.status = "ok";
    // The refs were found equal, so what was last recorded for the backup fits the former working
    // location too. Release records and the last good time are carried over along with it.
    former.last_refs = target.last_refs;
    former.releases = target.releases;
    former.last_ok = target.last_ok;
    push_target_history(former, true,
                        pick_text("War bis eben der Arbeitsort", "Was the working location until now"), now);
    // The former location's ZIP versions stay in its folder; adoption must not bring it back from them.
    const std::string old_key = repo_key(*stored);
    // `old_key` was made before host, owner and name change below; made later it would name the
    // new location. The search avoids doubles when a repository is switched to and fro.
    if (std::find(c.settings.adopt_ignored.begin(), c.settings.adopt_ignored.end(), old_key) ==
        c.settings.adopt_ignored.end())
      c.settings.adopt_ignored.push_back(old_key);
    stored->targets.push_back(std::move(former));
    stored->host = target_account->host;
    stored->owner = target.namespace_;
    stored->name = target.name;
    stored->source_account = target.account;
    stored->external = false;
    // What was known of the former remote says nothing about the new one, so it starts out blank.
    stored->remote = RemoteState{};
    // A stop such as "missing" belonged to the former location; kept, it would mark the new one as
    // stopped.
    stored->mirror.source_status = "ok";
    stored->mirror.source_text.reset();
    return true;
  });
  if (!switched) return fail(unknown_repo());

  // A copy that cannot be moved does not undo the switch, as the records are already changed; the
  // result is therefore dropped.
  if (const std::optional<RepoEntry> now_repo = state.find_repo(id); now_repo && old_copy)
    if (const std::optional<fs::path> new_copy = local_copy_path(state, *now_repo, false))
      (void)move_folder_within(copy_base, *old_copy, *new_copy);

  (void)save_config(state);
  write_log(state, "success",
            fmt::format("Arbeitsort gewechselt: jetzt {} {}/{}",
                        forge_display_name(target_account->forge, target_account->host), target.namespace_,
                        target.name),
            id);
  state.repo_updated(id);
  // Released before the follow-up, which may start a job on this same repository and would find it
  // taken.
  claim->release();
  follow_up(state, id);
  return ok_unit;
}

// Takes refs into the working location that the backup holds and the working location lacks or has
// only in an older state. Differing states of both sides are rescued into the local copy before
// anything is pushed. The result is a sentence for the user with the number of refs taken over and
// of those left alone.
Result<std::string> adopt_newer(EngineState& state, const std::string& id, const std::string& target_id) {
  std::optional<RepoClaim> claim = RepoClaim::take(state, id);
  if (!claim) return fail(busy_text());
  const CancelToken cancel = state.quit_token();

  const std::optional<RepoEntry> repo = state.find_repo(id);
  if (!repo) return fail(unknown_repo());
  const MirrorTarget* target = find_target(*repo, target_id);
  if (!target) return fail(unknown_target());
  auto account = check_target_account(state, target->account);
  if (!account) return fail(std::move(account.error()));
  auto backup = backup_location(*account, *target);
  if (!backup) return fail(std::move(backup.error()));

  const Settings settings = state.settings_snapshot();
  auto work_location = working_location(*repo, settings);
  if (!work_location) return fail(std::move(work_location.error()));
  const fs::path copy = *local_copy_path(state, *repo, false);
  // The copy may not exist yet, and both rescues and the ancestor tests need a repository to work
  // in.
  if (auto made = git_ensure_bare_repo(copy, cancel); !made) return fail(std::move(made.error()));

  const LsRemoteResult work = git_ls_remote(work_location->url, work_location->env, cancel);
  if (work.kind != LsRemoteResult::Kind::ok) return fail(work.text);
  const RefMap copy_refs = git_list_refs(copy, cancel);
  // Compared with the copy's own refs, so only states the copy does not hold under the same name
  // are fetched.
  if (auto rescued =
          rescue_remote_refs(copy, work_location->url, work_location->env, kSourceRescueLabel,
                             differing_names(work.refs, copy_refs), work.refs, state.clock().now(), cancel);
      !rescued)
    return fail(std::move(rescued.error()));

  const LsRemoteResult from_backup = git_ls_remote(backup->url, backup->env, cancel);
  if (from_backup.kind != LsRemoteResult::Kind::ok) return fail(from_backup.text);
  // Compared with the working location this time, as that is where the push goes. A ref that only
  // the working location holds is no candidate and stays as it is.
  const std::vector<std::string> candidates = differing_names(from_backup.refs, work.refs);
  if (auto rescued = rescue_remote_refs(copy, backup->url, backup->env,
                                        rescue_label(account->account.forge, target->name), candidates,
                                        from_backup.refs, state.clock().now(), cancel);
      !rescued)
    return fail(std::move(rescued.error()));

  // No refspec is forced: the working location refuses any ref that changed since it was read.
  std::vector<std::string> refspecs;
  std::size_t both_sides = 0;
  for (const std::string& name : candidates) {
    const std::string& backup_id = from_backup.refs.at(name);
    const auto held = work.refs.find(name);
    // If the working location holds 1 and the backup 2, the ref is pushed only when 1 is an
    // ancestor of 2. A ref the working location lacks needs no test. Every other candidate is
    // counted and left alone.
    if (held != work.refs.end() && !is_ancestor(copy, held->second, backup_id, cancel)) {
      ++both_sides;
      continue;
    }
    // The source is an object id and not a name, because the copy's own ref of that name may still
    // point to another state.
    refspecs.push_back(fmt::format("{}:{}", backup_id, name));
  }
  const PushReport pushed =
      git_push_refspecs(copy, work_location->url, work_location->env, refspecs, {}, cancel);
  if (!pushed.success)
    return fail(pushed.error.value_or(pick_text(
        "Der Arbeitsort hat die Übernahme abgelehnt (inzwischen verändert?). Nichts verloren – bitte "
        "erneut versuchen.",
        "The working location refused (changed meanwhile?). Nothing lost – please try again.")));

  const std::size_t n = refspecs.size();
  const std::string states = states_count_text(n, "neu");
  write_log(state, "success",
            fmt::format("{}/{}: {} aus {}/{} übernommen", repo->owner, repo->name, states, target->namespace_,
                        target->name),
            id);
  (void)mirror_repository_claimed(state, *claim, {}, cancel);
  // The mirror run above worked under this claim, so it is given up only now. Its result does not
  // change the answer, as the refs have already arrived at the working location.
  claim->release();
  finish_repository_job(state, id);
  state.tray_changed();

  // Serves the English sentences only; the German ones take the inflected text in `states`.
  const std::string word = n == 1 ? "state" : "states";
  if (both_sides == 0)
    return ui_english() ? fmt::format("{} newer {} taken over into the working location.", n, word)
                        : fmt::format("{} in den Arbeitsort übernommen.", states);
  return ui_english()
             ? fmt::format(
                   "{} newer {} taken over. {} differ on both sides and stay as they are (both are saved "
                   "locally).",
                   n, word, both_sides)
             : fmt::format(
                   "{} übernommen. {} unterscheiden sich auf beiden Seiten und bleiben, wie sie sind (beide "
                   "lokal gesichert).",
                   states, both_sides);
}

// Collects the local copy's rescued states first, then those of each backup in the order of the
// targets. A backup whose account or path is refused is passed over, so it does not hide the
// others. Each remaining backup costs one remote listing, made one after the other.
std::vector<std::pair<std::string, std::string>> list_rescued_states(EngineState& state,
                                                                     const std::string& id) {
  std::vector<std::pair<std::string, std::string>> states;
  const std::optional<RepoEntry> repo = state.find_repo(id);
  if (!repo) return states;
  if (const auto copy = local_copy_path(state, *repo, false); copy && is_git_repository(*copy))
    states = git_list_rescued_refs(*copy);
  // Both parts of a pair count, so the same pair found in the copy and on two backups is listed
  // once, at its first place.
  std::set<std::pair<std::string, std::string>> listed(states.begin(), states.end());
  for (const MirrorTarget& target : repo->targets) {
    const Result<TargetAccount> account = check_target_account(state, target.account);
    if (!account) continue;
    const Result<Remote> backup = backup_location(*account, target);
    if (!backup) continue;
    // insert takes a copy of the pair, so it can still be moved into `states` afterwards.
    for (auto& state_kept : git_list_remote_rescued_refs(backup->url, backup->env))
      if (listed.insert(state_kept).second) states.push_back(std::move(state_kept));
  }
  return states;
}

}  // namespace kestrin
