/*
 * Turns one repository's remote branch head into an outcome. The head is read first, and an error
 * up to that point leaves the stored record untouched. It is then stored, the facts are refreshed,
 * the state file is saved and the page is told, in that order and before any decision. The
 * decision reads the switches afresh but takes settings and repository facts from the copies made
 * at the start. Only a job that passes every early return reaches `download`.
 */
#include "engine/repo_check.hpp"

#include "engine/backup_targets.hpp"
#include "engine/repo_meta_refresh.hpp"
#include "engine/versions.hpp"
#include "forge/remote_head.hpp"
#include "forge/repo_links.hpp"
#include "model/text.hpp"

namespace kestrin {

namespace {

// A version's name carries 7 characters of its commit; the full id starts with them.
bool holds_commit(const VersionFile& version, const std::string& commit) {
  // The empty test is needed because every string starts with an empty one, so a version without a
  // commit would match any head. A version with "3fa9c12" matches the head "3fa9c12e…".
  return !version.sha.empty() && commit.starts_with(version.sha);
}

}  // namespace

Result<RepoOutcome, EngineError> check_repository(EngineState& state, const RepoClaim& claim,
                                                  DownloadPermits& permits, UpdateMode mode,
                                                  const CancelToken& cancel,
                                                  const SnapshotDownload& download) {
  const std::string& id = claim.id();
  const std::optional<RepoEntry> found = state.find_repo(id);
  if (!found) return fail(EngineError::message(pick_text("Unbekanntes Repository.", "Unknown repository.")));
  const RepoEntry& repo = *found;
  const Settings settings = state.settings_snapshot();
  std::optional<std::string> token;
  if (auto t = token_for_host(settings, repo.host)) token = std::string(*t);

  if (cancel.cancelled()) return fail(EngineError::cancelled());

  auto remote = read_remote_head(state.client(), repo.host, repo.owner, repo.name, token);
  if (!remote) return fail(std::move(remote.error()));
  std::optional<std::string> remote_default;
  if (!remote->defaultBranch.empty()) remote_default = remote->defaultBranch;
  // A branch chosen on the record wins over the forge's default; with neither there is no head to
  // follow.
  const std::optional<std::string> branch = repo.branch ? repo.branch : remote_default;
  if (!branch) return fail(EngineError::empty_repository());
  const std::optional<std::string> commit = find_ref_value(remote->heads, *branch);
  if (!commit) return fail(EngineError::branch_missing(*branch));

  const Timestamp now = state.clock().now();
  state.config.with([&](AppConfig& config) {
    for (RepoEntry& r : config.repos) {
      if (r.id != id) continue;
      r.remote.default_branch = remote_default;
      r.remote.sha = *commit;
      r.remote.checked_at = now;
      r.remote.error.reset();
      // The first check fixes what the user has "seen"; later ones leave that to the user.
      if (!r.seen_sha) {
        r.seen_sha = *commit;
        r.seen_at = now;
      }
      return;
    }
  });
  // Runs before the save below, so the new facts and the new head reach the state file in one
  // write.
  refresh_repo_meta(state, id, repo, *commit, token);
  (void)save_config(state);
  state.repo_updated(id);

  // The switches may have changed while the check waited on the forge, so they are read afresh; a
  // repository removed meanwhile is decided by its stored versions alone.
  if (const std::optional<RepoEntry> fresh = state.find_repo(id)) {
    if (fresh->watch_only && mode != UpdateMode::Force)
      return compare_url(*fresh) ? RepoOutcome::Outdated : RepoOutcome::Current;
    // Returns in every mode, Force included, so a repository kept nowhere locally never gets a
    // snapshot from here. Only CheckOnly can report it as outdated.
    if (fresh->no_local)
      return targets_hold_head(*fresh, *commit) || mode != UpdateMode::CheckOnly ? RepoOutcome::Current
                                                                                 : RepoOutcome::Outdated;
  }

  std::vector<VersionFile> versions;
  if (settings.backup_dir)
    versions = list_repo_versions(*settings.backup_dir, repo.host, repo.owner, repo.name, *branch);
  std::optional<VersionFile> same_commit;
  for (const VersionFile& v : versions)
    if (holds_commit(v, *commit)) {
      same_commit = v;
      break;
    }
  // Differs from `same_commit` when a branch was set back: with versions of commits B, A and the
  // head at A again, `same_commit` is A but the newest is not current, so Update still downloads.
  const bool newest_is_current = !versions.empty() && holds_commit(versions.front(), *commit);

  if (newest_is_current && mode != UpdateMode::Force) return RepoOutcome::Current;
  // Comes before the folder test, so a mere check without a backup folder reports outdated instead
  // of failing.
  if (mode == UpdateMode::CheckOnly) return RepoOutcome::Outdated;
  if (!settings.backup_dir)
    return fail(EngineError::message(
        pick_text("Bitte zuerst einen Backup-Ordner festlegen.", "Please choose a backup folder first.")));

  // `same_commit` is a copy, not a pointer into `versions`, so it stays valid when the list is
  // moved into the job.
  SnapshotJob job{
      .id = id,
      .repo = repo,
      .settings = settings,
      .token = token,
      .label = repo.owner + "/" + repo.name,
      .branch = *branch,
      .commit = *commit,
      .mode = mode,
      .permits = &permits,
      .cancel = cancel,
      .versions = std::move(versions),
      .same_commit = std::move(same_commit),
      .newest_is_current = newest_is_current,
  };
  return download(state, job);
}

}  // namespace kestrin
