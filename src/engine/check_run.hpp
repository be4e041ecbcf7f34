#pragma once
// The check run: one pass over everything the engine keeps, with its stages in a fixed order (the user's
// own new repositories, adoption of found backups, the "Repository.url" files, one repository job per
// unpaused repository, the mirror jobs, the release checks, the Drive uploads, the clean-up of the interim
// copies), then the
// summary, the page's events and, for automatic runs,
// the desktop notifications. Only one run holds the run state at a time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine_state.hpp"
#include "engine/repo_job.hpp"
#include "engine/repo_jobs.hpp"
#include "forge/engine_error.hpp"
#include "forge/repo_listings.hpp"
#include "model/json_record.hpp"
#include "model/release_watch.hpp"

namespace kestrin {

// What a run achieved; the payload of "run-finished".
struct RunSummary {
  std::string trigger;  // as the run was started, never the mirror form
  std::uint64_t checked = 0;
  std::vector<std::string> updated;  // owner/name labels
  std::vector<std::string> outdated;
  std::vector<std::string> failed;
  bool cancelled = false;
  bool offline = false;  // there was a job result and every one was offline

  bool operator==(const RunSummary&) const = default;
};

template <>
struct JsonRecord<RunSummary> {
  static constexpr std::string_view name = "RunSummary";
  static constexpr auto fields = std::tuple{
      field("trigger", &RunSummary::trigger), field("checked", &RunSummary::checked),
      field("updated", &RunSummary::updated), field("outdated", &RunSummary::outdated),
      field("failed", &RunSummary::failed),   field("cancelled", &RunSummary::cancelled),
      field("offline", &RunSummary::offline),
  };
};

// One repository job: claims the repository, checks it and records a failure on it.
using RepoJobStep = std::function<RepoOutcome(EngineState&, const std::string& id, DownloadPermits& permits,
                                              UpdateMode mode, const CancelToken& cancel)>;
RepoOutcome default_repo_job(EngineState& state, const std::string& id, DownloadPermits& permits,
                             UpdateMode mode, const CancelToken& cancel);

// The work a run hands to the rest of the engine. The program uses default_run_steps; tests replace single
// steps to script outcomes.
struct RunSteps {
  // Adds the repositories of the links (one a line) without starting their jobs; gives how many were added.
  std::function<std::size_t(EngineState&, const std::string& links)> add_repositories;
  // Adopts the backups found in the backup folder, leaving the ignored ones alone and starting no jobs.
  std::function<void(EngineState&)> adopt_backups;
  // The token owner's repositories on `host` (the public GitHub host or a GitLab host).
  std::function<Result<std::vector<OwnerRepo>, EngineError>(EngineState&, const std::string& host,
                                                            const std::string& token, bool organisations)>
      list_own;
  RepoJobStep repo_job;
  // Blocking; at most three run at once.
  std::function<Result<std::optional<RelInfo>>(EngineState&, const std::string& id, bool download)>
      release_check;
  // The mirror stage's work; by default the engine's run hooks (RunHooks), which the start connects.
  std::function<void(EngineState&)> scan_rules;
  std::function<bool(EngineState&)> git_probe;
  std::function<Status<JobFailure>(EngineState&, const std::string& id, const CancelToken& cancel)>
      mirror_job;
  // The Drive stage's job of one repository; by default the run hooks' drive_job.
  std::function<Status<JobFailure>(EngineState&, const std::string& id, const CancelToken& cancel)> drive_job;
  // Always the run's last stage, also after a cancel.
  std::function<void(EngineState&)> interim_cleanup;
  // How often the repository, mirror and Drive stages write what their jobs saved meanwhile.
  std::chrono::milliseconds save_interval = kHeldSaveInterval;
};

RunSteps default_run_steps();

// Whether the repository has mirror or Drive work: an unpaused mirror target, its local copy, or an
// unpaused Drive target.
bool has_mirror_work(const RepoEntry& r);

// Runs one check with `trigger` ("auto" or "manual"); `download` lets the repository jobs store new
// snapshots. A cancel asked while the run holds the run state stops it (its jobs, and its later stages);
// one asked before reaches no part of it. None when another run holds the run state (then nothing is logged
// or sent); otherwise the summary, after "run-finished" was sent. Blocking for the whole run; call on a task
// of its own with no lock of the state held. Never fails: a stage's problems are logged or counted and the
// run goes on.
std::optional<RunSummary> run_check(EngineState& state, const std::string& trigger, bool download,
                                    const RunSteps& steps = default_run_steps());

// Shows a desktop notification whatever the settings say; a failure is ignored.
void show_notification(EngineState& state, const std::string& title, const std::string& body);
// Shows it only while the setting notifications is on.
void notify_if_enabled(EngineState& state, const std::string& title, const std::string& body);

// Up to three labels joined with ", "; from four on the first two and "und {n} weitere" / "and {n} more".
std::string updated_names_text(const std::vector<std::string>& labels);

}  // namespace kestrin
