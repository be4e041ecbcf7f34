/*
 * Edits the Drive target rows inside the shared configuration. Each change runs in a callback
 * given to config.with, which finds the repository by id and then the target within it, so no
 * pointer to a row leaves the callback. Adding and updating then save and announce the repository
 * once the callback has returned; recording an upload does neither.
 */
#include "cloud/drive_targets.hpp"

#include <algorithm>

#include "model/text.hpp"

namespace kestrin {

namespace {

RepoEntry* repo_in(AppConfig& config, const std::string& id) {
  auto it =
      std::find_if(config.repos.begin(), config.repos.end(), [&](const RepoEntry& r) { return r.id == id; });
  return it == config.repos.end() ? nullptr : &*it;
}

// The result points into the repository's vector, so use it before anything is added to or removed
// from that vector.
DriveTarget* target_in(RepoEntry& repo, const std::string& id) {
  auto it =
      std::find_if(repo.drive.begin(), repo.drive.end(), [&](const DriveTarget& t) { return t.id == id; });
  return it == repo.drive.end() ? nullptr : &*it;
}

}  // namespace

// 0 becomes 1 and 250 becomes 100. Insert and update both pass the count through here before
// storing it.
std::uint32_t drive_keep_count(std::uint32_t keep) { return std::clamp<std::uint32_t>(keep, 1, 100); }

Result<std::string> insert_drive_target(EngineState& state, const std::string& repo_id,
                                        const std::string& account_id, std::uint32_t keep, bool releases) {
  const Settings settings = state.settings_snapshot();
  if (std::none_of(settings.drive_accounts.begin(), settings.drive_accounts.end(),
                   [&](const DriveAccount& a) { return a.id == account_id; }))
    return fail(pick_text("Unbekanntes Drive-Konto.", "Unknown Drive account."));
  const Timestamp now = state.clock().now();

  auto added = state.config.with([&](AppConfig& config) -> Result<std::string> {
    RepoEntry* repo = find_repo_entry(config.repos, repo_id);
    if (!repo) return fail(pick_text("Unbekanntes Repository.", "Unknown repository."));
    // The duplicate check shares one callback with the append below, so the list it looked at is
    // the list that grows.
    if (std::any_of(repo->drive.begin(), repo->drive.end(),
                    [&](const DriveTarget& t) { return t.account == account_id; }))
      return fail(pick_text("Dieses Repository wird schon in diesem Drive gesichert.",
                            "This repository is already backed up to this Drive."));
    // Only this repository's targets are searched for a taken id. That is enough, because lookups
    // go by repository id and target id together.
    std::string id =
        stamped_id("drive-", now, [&](const std::string& taken) { return target_in(*repo, taken); });
    // Starting from the defaults gives the fields not set below a defined value.
    DriveTarget target = drive_target_defaults();
    target.id = id;
    target.account = account_id;
    target.keep = drive_keep_count(keep);
    target.releases = releases;
    repo->drive.push_back(std::move(target));
    return id;
  });
  // A refused insert leaves here, before the save and the announcement.
  if (!added) return added;
  (void)save_config(state);
  state.repo_updated(repo_id);
  return added;
}

void update_drive_target(EngineState& state, const std::string& repo_id, const std::string& target_id,
                         std::uint32_t keep, bool releases, bool paused) {
  state.config.with([&](AppConfig& config) {
    RepoEntry* repo = find_repo_entry(config.repos, repo_id);
    DriveTarget* target = repo ? target_in(*repo, target_id) : nullptr;
    if (!target) return;
    target->keep = drive_keep_count(keep);
    target->releases = releases;
    target->paused = paused;
  });
  (void)save_config(state);
  state.repo_updated(repo_id);
}

void record_drive_upload(EngineState& state, const std::string& repo_id, const std::string& target_id,
                         const std::string& fingerprint, const std::string& bundle_name) {
  state.config.with([&](AppConfig& config) {
    RepoEntry* repo = find_repo_entry(config.repos, repo_id);
    DriveTarget* target = repo ? target_in(*repo, target_id) : nullptr;
    if (!target) return;
    // Both values come from one call and are set together, so the fingerprint describes the refs
    // of the bundle named beside it.
    target->last_refs = fingerprint;
    target->last_bundle = bundle_name;
  });
}

}  // namespace kestrin
