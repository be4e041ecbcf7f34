#include "engine/repo_jobs.hpp"

#include <algorithm>

#include "engine/page_events.hpp"
#include "model/text.hpp"

namespace kestrin {

namespace {

std::optional<std::string> label_of(const std::optional<RepoEntry>& repo) {
  if (!repo) return std::nullopt;
  return repo->owner + "/" + repo->name;
}

}  // namespace

RepoOutcome run_repo_job(EngineState& state, const std::string& id, DownloadPermits& permits, UpdateMode mode,
                         const CancelToken& cancel, const SnapshotDownload& download) {
  std::optional<RepoClaim> claim = RepoClaim::take(state, id);
  if (!claim) return RepoOutcome::Busy;
  state.repo_updated(id);
  auto result = check_repository(state, *claim, permits, mode, cancel, download);
  RepoOutcome outcome = RepoOutcome::Failed;
  if (result) {
    outcome = *result;
  } else if (result.error().kind() == EngineErrorKind::Cancelled) {
    outcome = RepoOutcome::Cancelled;
  } else {
    const EngineError& error = result.error();
    const std::string text = engine_error_text(error);
    const bool offline = error.kind() == EngineErrorKind::Offline;
    const std::string message = offline ? text + " (" + error.detail() + ")" : text;
    const std::optional<std::string> label = label_of(state.find_repo(id));
    const Timestamp now = state.clock().now();
    state.config.with([&](AppConfig& config) {
      for (RepoEntry& r : config.repos)
        if (r.id == id) {
          r.remote.error = text;
          r.remote.checked_at = now;
          return;
        }
    });
    (void)save_config(state);
    write_log(state, "error", message, label);
    outcome = offline ? RepoOutcome::Offline : RepoOutcome::Failed;
  }
  claim->release();
  return outcome;
}

void run_repo_jobs(EngineState& state, const std::vector<std::string>& ids, UpdateMode mode,
                   const CancelToken& cancel, const SnapshotDownload& download,
                   std::chrono::milliseconds save_interval) {
  const std::uint32_t downloads =
      std::clamp<std::uint32_t>(state.settings_snapshot().parallel_downloads, 1, 8);
  DownloadPermits permits(downloads);
  {
    const HeldSaveWriter writer(state, save_interval);
    // A failing job gives its claim back on the way out.
    run_in_slots(ids.size(), kJobsInFlight, [&](std::size_t i) {
      // Every check and download saves; a list of a thousand repositories would write the whole state
      // file a thousand times and more. The writer above writes what the jobs held back.
      const HeldSaves held;
      (void)run_repo_job(state, ids[i], permits, mode, cancel, download);
    });
  }
  state.tray_changed();
}

void retry_failed_repos(EngineState& state) {
  const CancelToken cancel = state.quit_token();
  const std::vector<std::string> ids = state.config.with([](const AppConfig& config) {
    std::vector<std::string> failed;
    for (const RepoEntry& r : config.repos)
      if (r.remote.error) failed.push_back(r.id);
    return failed;
  });
  if (ids.empty()) return;
  run_repo_jobs(state, ids, UpdateMode::Update, cancel);
}

void update_one_repo(EngineState& state, const std::string& id, UpdateMode mode,
                     const SnapshotDownload& download) {
  const CancelToken cancel = state.quit_token();
  DownloadPermits permits(1);
  const RepoOutcome outcome = run_repo_job(state, id, permits, mode, cancel, download);
  const std::optional<RepoEntry> repo = state.find_repo(id);
  const std::string label = label_of(repo).value_or(id);
  const bool ended_badly =
      outcome == RepoOutcome::Failed || outcome == RepoOutcome::Offline || outcome == RepoOutcome::Cancelled;
  if (ended_badly || !repo || !repo->no_local) {
    if (outcome == RepoOutcome::Current)
      emit_toast(state, "success",
                 pick_text(label + " ist bereits aktuell.", label + " is already up to date."));
  } else {
    // A repository kept nowhere on this computer is current once its backups elsewhere are, so they are
    // brought up to date also when its own job found it busy; what the user is told comes from them.
    const auto refresh = state.run_hooks().refresh_and_backup;
    if (refresh && refresh(state, id, cancel))
      emit_toast(state, "success",
                 pick_text(label + ": Sicherungen sind aktuell – auf diesem PC bleibt nichts.",
                           label + ": backups are up to date – nothing stays on this PC."));
    else
      emit_toast(state, "error",
                 pick_text(label + ": Eine Sicherung braucht dich – siehe Details.",
                           label + ": a backup needs you – see details."));
  }
  state.tray_changed();
}

}  // namespace kestrin
