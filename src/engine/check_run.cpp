/*
 * Carries out a whole check run, from gathering repositories to the closing notifications.
 * run_check imports, adopts and refreshes link files before it claims the run state; then follow
 * the repository jobs, the mirror stage, the release checks and the Drive stage, and end_run
 * records the result and frees the run. The work itself sits behind the functions of RunSteps,
 * while the stages here choose the repositories, count the outcomes and heed the cancel token.
 * RunState is the progress shown to the page: it starts over for the mirror stage and is cleared
 * at the end.
 */
#include "engine/check_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/add_repos.hpp"
#include "engine/adoption.hpp"
#include "engine/local_copies.hpp"
#include "engine/page_events.hpp"
#include "engine/releases.hpp"
#include "engine/repo_check.hpp"
#include "engine/versions.hpp"
#include "forge/repo_links.hpp"
#include "model/services.hpp"
#include "model/text.hpp"

namespace kestrin {

namespace {

constexpr std::size_t kReleaseChecksInFlight = 3;
// 30 minutes. The log line in end_run carries the 30 as a number of its own, so both must be
// changed together.
constexpr std::chrono::seconds kRetryAfterTrouble{1800};

// The id stands in when the repository was removed from the list while the run was going on.
std::string label_of(const EngineState& state, const std::string& id) {
  auto repo = state.find_repo(id);
  return repo ? fmt::format("{}/{}", repo->owner, repo->name) : id;
}

// A token of nothing but white space counts as none. The trimmed text is copied into a string of
// its own, because `value` ends with this function.
std::optional<std::string> usable_token(const Secret& secret) {
  auto value = secret.get();
  if (!value) return std::nullopt;
  auto trimmed = trim_white_space(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Collects the missing repositories of both hosts into one text and hands it to the add step in a
// single call. A host that cannot be listed is logged and passed over, so the other one is still
// imported.
void import_own_repositories(EngineState& state, const RunSteps& steps) {
  const Settings settings = state.settings_snapshot();
  if (!settings.github_auto_import || !settings.backup_dir) return;
  std::vector<std::pair<std::string, std::string>> hosts;
  if (auto token = usable_token(settings.github_token)) hosts.emplace_back(services().github_host, *token);
  if (auto token = usable_token(settings.gitlab_token)) hosts.emplace_back(services().gitlab_host, *token);
  if (hosts.empty()) return;

  // Only repositories that follow their default branch count as tracked: one kept with a fixed branch
  // does not stand for the default branch.
  const auto tracked = state.config.with([](const AppConfig& c) {
    std::vector<std::string> keys;
    for (const auto& r : c.repos)
      if (!r.branch) keys.push_back(repo_key(r));
    return keys;
  });
  auto contains = [](const std::vector<std::string>& list, const std::string& key) {
    return std::find(list.begin(), list.end(), key) != list.end();
  };

  std::string links;
  for (const auto& [host, token] : hosts) {
    auto listed = steps.list_own(state, host, token, settings.github_import_orgs);
    if (!listed) {
      write_log(state, "warn",
                fmt::format("Eigene Repositories auf {} nicht abrufbar: {}", host,
                            engine_error_text(listed.error())));
      continue;
    }
    for (const auto& own : *listed) {
      if (own.fork && !settings.github_import_forks) continue;
      if (!own.full_name) continue;
      // Built in the same form as the keys of stored repositories, host ":" owner "/" name in
      // lower case: "Alice/Tool" on "forge.example" becomes "forge.example:alice/tool". Without
      // the lower case, a differently written name would be added again.
      const std::string key = lowercase(host + ":" + *own.full_name);
      if (contains(tracked, key) || contains(settings.github_import_ignored, key)) continue;
      if (!links.empty()) links += '\n';
      links += fmt::format("https://{}/{}", host, *own.full_name);
    }
  }
  if (links.empty()) return;
  const std::size_t added = steps.add_repositories(state, links);
  if (added > 0)
    write_log(state, "success", fmt::format("{} neue eigene Repositories automatisch hinzugefügt", added));
}

// Called after import and adoption, so a repository added just before gets its link file in the
// same run. One for which no folder path results is left out.
void refresh_repository_urls(EngineState& state) {
  const auto backup_dir = state.settings_snapshot().backup_dir;
  if (!backup_dir) return;
  // These small files are the one file work done under the state lock, so that the list cannot change
  // between a repository's folder and its link.
  state.config.with([&](const AppConfig& c) {
    for (const auto& repo : c.repos)
      if (auto folder = repo_backup_folder(*backup_dir, repo.host, repo.owner, repo.name))
        write_repository_url(*folder, repo_web_url(repo));
  });
}

struct JobResult {
  std::string id;
  RepoOutcome outcome;
};

// How one job of the mirror stage ended.
enum class MirrorEnd : std::uint8_t { done, problem, busy, cancelled };

MirrorEnd mirror_end(const Status<JobFailure>& job) {
  if (job) return MirrorEnd::done;
  // `problem` leaves the switch and reaches the return at the end, which therefore also serves as
  // the answer for any value not named here.
  switch (job.error().kind) {
    case JobFailure::Kind::busy:
      return MirrorEnd::busy;
    case JobFailure::Kind::cancelled:
      return MirrorEnd::cancelled;
    case JobFailure::Kind::problem:
      break;
  }
  return MirrorEnd::problem;
}

// The mirror stage; gives the ids whose mirror job did not end well, in list order. A repository that
// another job held was skipped, and one the run's cancel stopped (or kept from starting) did nothing that
// went wrong: neither is a problem, and the closing line counts them apart.
std::vector<std::string> run_mirror_stage(EngineState& state, const std::string& trigger,
                                          const RunSteps& steps, const CancelToken& cancel) {
  // The ids are collected only after the rule scan, so what the scan changes in the configuration
  // already counts for this stage.
  if (!state.settings_snapshot().rules.empty()) steps.scan_rules(state);
  const auto ids = state.config.with([](const AppConfig& c) {
    std::vector<std::string> out;
    for (const auto& r : c.repos)
      if (!r.paused && has_mirror_work(r)) out.push_back(r.id);
    return out;
  });
  if (ids.empty()) return {};

  // One entry per id, written only by the job with that index, so the jobs need no lock for it.
  std::vector<MirrorEnd> ends(ids.size(), MirrorEnd::done);
  // Without Git no job starts and each id counts as a problem, so the closing line and the
  // returned list cover them all.
  if (!steps.git_probe(state)) {
    write_log(
        state, "error",
        fmt::format("Spiegeln nicht möglich: Git ist nicht installiert ({}).", services().git_download_host));
    std::fill(ends.begin(), ends.end(), MirrorEnd::problem);
  } else {
    // Keeps what stands before the first ':', so "auto" leads to "auto:mirror". Without a ':' find
    // gives npos and substr takes the whole text.
    const std::string word = trigger.substr(0, trigger.find(':'));
    state.run.with([&](RunState& run) {
      run.total = ids.size();
      run.done = 0;
      run.trigger = word + ":mirror";
    });
    emit_run_state(state);
    // A setting of 0 still gives one slot; otherwise the stage could not move on.
    const std::size_t slots = std::max<std::uint32_t>(1, state.settings_snapshot().parallel_mirrors);
    // Every mirror job saves several times; the stage writes what they saved at most every interval, so
    // a stage of hours loses no more than that to a crash.
    const HeldSaveWriter writer(state, steps.save_interval);
    // Counted and sent under one lock, so the page never sees the count go back.
    std::mutex report_mu;
    run_in_slots(ids.size(), slots, [&](std::size_t i) {
      // Asked again for each job, so a cancel in mid-stage keeps the waiting ones from starting.
      // These return early and do not raise `done`.
      if (cancel.cancelled()) {
        ends[i] = MirrorEnd::cancelled;  // not started
        return;
      }
      {
        // The inner block limits the hold to the job itself: it is over before the progress lock
        // is taken.
        const HeldSaves held;
        try {
          ends[i] = mirror_end(steps.mirror_job(state, ids[i], cancel));
        } catch (...) {
          // The exception ends here, so one throwing job costs only its own repository.
          ends[i] = MirrorEnd::problem;
        }
      }
      std::lock_guard lock(report_mu);
      state.run.with([](RunState& run) { ++run.done; });
      emit_run_state(state);
    });
  }

  std::vector<std::string> problems;
  std::size_t done = 0, busy = 0, cancelled = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) switch (ends[i]) {
      case MirrorEnd::done:
        ++done;
        break;
      case MirrorEnd::problem:
        problems.push_back(ids[i]);
        break;
      case MirrorEnd::busy:
        ++busy;
        break;
      case MirrorEnd::cancelled:
        ++cancelled;
        break;
    }
  std::string line =
      fmt::format("Spiegeln abgeschlossen: {} in Ordnung, {} mit Hinweis oder Fehler", done, problems.size());
  if (busy > 0) line += fmt::format(", {} übersprungen (lief gerade)", busy);
  if (cancelled > 0) line += fmt::format(", {} abgebrochen", cancelled);
  // Only problems turn the line into a warning. A stage in which jobs were merely busy or
  // cancelled still logs "success".
  write_log(state, problems.empty() ? "success" : "warn", std::move(line));
  return problems;
}

struct ReleaseNews {
  std::string id;
  RelInfo release;
};

// The news come out in list order, whichever check finishes first: each check writes only the
// entry with its own index, and the list is built after all of them have ended.
std::vector<ReleaseNews> run_release_checks(EngineState& state, bool download, const RunSteps& steps,
                                            const CancelToken& cancel) {
  const auto ids = state.config.with([](const AppConfig& c) {
    std::vector<std::string> out;
    for (const auto& r : c.repos)
      if (!r.paused && (r.rel.notify || r.rel.backup)) out.push_back(r.id);
    return out;
  });
  std::vector<std::optional<RelInfo>> found(ids.size());
  run_in_slots(ids.size(), kReleaseChecksInFlight, [&](std::size_t i) {
    if (cancel.cancelled()) return;
    try {
      auto result = steps.release_check(state, ids[i], download);
      // Two questions in one: the outer value says whether the check worked, the inner one whether
      // it has a release to report. Only when both hold does the entry get filled.
      if (result && *result) found[i] = std::move(**result);
    } catch (...) {
      // A failed check adds nothing to the run.
    }
  });
  std::vector<ReleaseNews> news;
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (found[i]) news.push_back({ids[i], std::move(*found[i])});
  return news;
}

// The repositories with an unpaused Drive target, one after another; gives how many failed. A job that a
// cancel ended, or that found the repository held by another job, is no failure. The jobs' saves are
// written at most every interval and once after the stage, and the run's end sends the one snapshot: per
// repository both would grow with the square of the list.
std::size_t run_drive_stage(EngineState& state, const RunSteps& steps, const CancelToken& cancel) {
  const auto ids = state.config.with([](const AppConfig& c) {
    std::vector<std::string> out;
    for (const auto& r : c.repos)
      if (!r.paused && has_active_drive_target(r)) out.push_back(r.id);
    return out;
  });
  std::size_t failures = 0;
  // The order of these two declarations matters: `held` is destroyed first, so the hold is over by
  // the time the writer ends.
  const HeldSaveWriter writer(state, steps.save_interval);
  const HeldSaves held;
  for (const std::string& id : ids) {
    // Repositories not reached after a cancel are not counted as failures.
    if (cancel.cancelled()) break;
    Status<JobFailure> done = ok_unit;
    try {
      done = steps.drive_job(state, id, cancel);
    } catch (...) {
      done = fail(std::string());  // a job that throws counts as failed
    }
    if (!done && done.error().kind == JobFailure::Kind::problem) ++failures;
  }
  return failures;
}

// A single release is announced with its repository in the title and the release name below, or
// the tag when the name is empty. Several are gathered into one message, so a run shows at most
// one notification about releases.
void notify_releases(EngineState& state, const std::vector<ReleaseNews>& news) {
  if (news.empty()) return;
  auto name_of = [&](const std::string& id) {
    auto repo = state.find_repo(id);
    return repo ? repo->name : id;
  };
  if (news.size() == 1) {
    const auto& only = news.front();
    show_notification(
        state, fmt::format(fmt::runtime(pick_text("Neues Release: {}", "New release: {}")), name_of(only.id)),
        only.release.name.empty() ? only.release.tag : only.release.name);
    return;
  }
  std::string entries;
  for (std::size_t i = 0; i < std::min<std::size_t>(news.size(), 3); ++i) {
    if (i > 0) entries += ", ";
    entries += fmt::format("{} {}", name_of(news[i].id), news[i].release.tag);
  }
  // With 5 releases the first three are named and "and 2 more" follows.
  if (news.size() > 3)
    entries =
        fmt::format(fmt::runtime(pick_text("{} und {} weitere", "{} and {} more")), entries, news.size() - 3);
  show_notification(state,
                    fmt::format(fmt::runtime(pick_text("{} neue Releases", "{} new releases")), news.size()),
                    entries);
}

// Sorts the outcomes into lists of labels. Current, Busy and Cancelled appear in none of them and
// count only towards `checked`.
RunSummary summarize(EngineState& state, const std::string& trigger, const std::vector<JobResult>& results,
                     const std::vector<std::string>& mirror_problems, const CancelToken& cancel) {
  RunSummary s;
  s.trigger = trigger;
  s.checked = results.size();
  // A run without results is not offline, and a single outcome other than Offline is enough to
  // clear the flag: three Offline and one Busy do not make an offline run.
  bool all_offline = !results.empty();
  for (const auto& r : results) {
    if (r.outcome != RepoOutcome::Offline) all_offline = false;
    switch (r.outcome) {
      case RepoOutcome::Updated:
        s.updated.push_back(label_of(state, r.id));
        break;
      case RepoOutcome::Outdated:
        s.outdated.push_back(label_of(state, r.id));
        break;
      case RepoOutcome::Failed:
      case RepoOutcome::Offline:
        // Offline repositories are listed as failed too, whether or not the whole run was offline.
        s.failed.push_back(label_of(state, r.id));
        break;
      case RepoOutcome::Current:
      case RepoOutcome::Busy:
      case RepoOutcome::Cancelled:
        break;
    }
  }
  s.offline = all_offline;
  s.cancelled = cancel.cancelled();
  // A repository that failed in its own job and again in the mirror stage is listed once. The
  // comparison uses labels, because that is what `failed` holds.
  for (const std::string& id : mirror_problems) {
    std::string label = label_of(state, id);
    if (std::find(s.failed.begin(), s.failed.end(), label) == s.failed.end())
      s.failed.push_back(std::move(label));
  }
  return s;
}

void record_full_check(EngineState& state, Timestamp now) {
  state.config.with([&](AppConfig& c) {
    c.settings.last_full_check = now;
    normalize_settings(c.settings);
  });
  (void)save_config(state);
}

// Updated repositories take precedence over outdated ones: with 2 updated and 1 outdated, only the
// backed-up message appears. Failures get a message of their own in addition, so up to two can be
// shown.
void notify_end(EngineState& state, const RunSummary& s) {
  const std::size_t u = s.updated.size(), m = s.outdated.size(), f = s.failed.size();
  if (u > 0) {
    const std::string title =
        u == 1 ? pick_text("1 Repository gesichert", "1 repository backed up")
               : fmt::format(
                     fmt::runtime(pick_text("{} Repositories gesichert", "{} repositories backed up")), u);
    notify_if_enabled(
        state, title,
        fmt::format("{}: {}", pick_text("Neue Stände", "New versions"), updated_names_text(s.updated)));
  } else if (m > 0) {
    const std::string body =
        m == 1 ? fmt::format(fmt::runtime(pick_text("{} hat einen neuen Stand.", "{} has a new version.")),
                             s.outdated.front())
               : fmt::format(fmt::runtime(pick_text("{} Repositories haben neue Stände.",
                                                    "{} repositories have new versions.")),
                             m);
    notify_if_enabled(state, pick_text("Updates verfügbar", "Updates available"), body);
  }
  if (f > 0) {
    std::string affected;
    for (const auto& label : s.failed) affected += (affected.empty() ? "" : ", ") + label;
    notify_if_enabled(state, pick_text("Einige Sicherungen sind fehlgeschlagen", "Some backups failed"),
                      fmt::format("{}: {}", pick_text("Betroffen", "Affected"), affected));
  }
}

// Closes the run in a fixed order: summary, time of the next check, log line, reset of the run
// state, events, notifications. The steps after the reset work from the summary alone, since the
// run state is empty by then.
RunSummary end_run(EngineState& state, const std::string& trigger, const std::vector<JobResult>& results,
                   const std::vector<std::string>& mirror_problems, const CancelToken& cancel) {
  RunSummary s = summarize(state, trigger, results, mirror_problems, cancel);
  const Timestamp now = state.clock().now();
  // A run that was cut short sets a fixed time for the next attempt; one that went through clears
  // it.
  if (s.offline || s.cancelled) {
    state.next_check.set(now + kRetryAfterTrouble);
    // Decides whether a run that was cut short still counts as a full check: at least one
    // repository must have been compared. In an offline run each result is Offline, so this can
    // only be true for a cancelled one.
    const bool reached = std::any_of(results.begin(), results.end(), [](const JobResult& r) {
      return r.outcome == RepoOutcome::Current || r.outcome == RepoOutcome::Outdated ||
             r.outcome == RepoOutcome::Updated;
    });
    if (reached) record_full_check(state, now);
  } else {
    record_full_check(state, now);
    state.next_check.set(std::nullopt);
  }

  std::string line;
  if (s.cancelled)
    line = "Prüfung abgebrochen";
  else if (s.offline)
    line = fmt::format("Keine Verbindung zu GitHub – neuer Versuch in {} Minuten", 30);
  else
    line =
        fmt::format("Prüfung abgeschlossen: {} aktualisiert, {} Fehler", s.updated.size(), s.failed.size());
  // An offline run ends as a warning because its repositories stand in `failed`; a cancelled one
  // does so only when something failed before or besides the cancel.
  write_log(state, s.failed.empty() ? "success" : "warn", std::move(line));

  // The run's cancel token ends with it: a cancel of this run reaches no later work.
  state.run.set(RunState{});
  // The cleared state goes out before "run-finished", so a receiver of that event does not take
  // the run for one still going.
  emit_run_state(state);
  state.snapshot_changed();
  if (auto payload = write_json_compact(s)) send_event(state.events(), "run-finished", std::move(*payload));

  // Quiet after an offline run, where the message would name each checked repository as failed.
  if (trigger == "auto" && !s.offline) notify_end(state, s);
  return s;
}

}  // namespace

// A local copy or an unpaused Drive target is enough, even without an unpaused mirror target. Such
// repositories therefore get a mirror job as well.
bool has_mirror_work(const RepoEntry& r) {
  return std::any_of(r.targets.begin(), r.targets.end(), [](const MirrorTarget& t) { return !t.paused; }) ||
         r.local_copy || has_active_drive_target(r);
}

RepoOutcome default_repo_job(EngineState& state, const std::string& id, DownloadPermits& permits,
                             UpdateMode mode, const CancelToken& cancel) {
  return run_repo_job(state, id, permits, mode, cancel);
}

// Connects the steps with the real work. The hooks are fetched from the state at each call rather
// than here, so one that is set after this function returned still takes effect.
RunSteps default_run_steps() {
  RunSteps steps;
  steps.add_repositories = [](EngineState& state, const std::string& links) {
    return add_repositories(state, links, false).added.size();
  };
  steps.adopt_backups = [](EngineState& state) { (void)adopt_existing_backups(state, false, false); };
  steps.list_own = [](EngineState& state, const std::string& host, const std::string& token,
                      bool organisations) -> Result<std::vector<OwnerRepo>, EngineError> {
    // Any host that is not GitHub is treated as GitLab, which fits import_own_repositories: it
    // passes on only these two.
    if (is_github_host(host)) return list_github_own_repos(state.client(), token, organisations);
    return list_gitlab_own_projects(state.client(), host, token, organisations);
  };
  steps.repo_job = default_repo_job;
  steps.release_check = check_releases;
  // Unset hooks have different effects: the rule scan is skipped, Git counts as not installed, and
  // a mirror or Drive job fails with a message.
  steps.scan_rules = [](EngineState& state) {
    if (auto scan = state.run_hooks().scan_rules) scan(state);
  };
  steps.git_probe = [](EngineState& state) {
    auto probe = state.run_hooks().git_available;
    return probe && probe(state);
  };
  steps.mirror_job = [](EngineState& state, const std::string& id,
                        const CancelToken& cancel) -> Status<JobFailure> {
    auto job = state.run_hooks().mirror_job;
    if (!job) return fail(std::string("Spiegeln ist nicht verbunden"));
    return job(state, id, cancel);
  };
  steps.drive_job = [](EngineState& state, const std::string& id,
                       const CancelToken& cancel) -> Status<JobFailure> {
    auto job = state.run_hooks().drive_job;
    if (!job) return fail(std::string("Google Drive ist nicht verbunden"));
    return job(state, id, cancel);
  };
  steps.interim_cleanup = clean_up_interim_copies;
  return steps;
}

std::optional<RunSummary> run_check(EngineState& state, const std::string& trigger, bool download,
                                    const RunSteps& steps) {
  // An early refusal that spares the preparation. It decides nothing for good, because another run
  // can start while import and adoption are at work; the claim further down settles that.
  if (state.is_run_active()) return std::nullopt;

  import_own_repositories(state, steps);
  if (state.settings_snapshot().auto_adopt) steps.adopt_backups(state);
  refresh_repository_urls(state);

  // Settings and ids are read only now, after import and adoption, so repositories added by them
  // are checked in this very run.
  const Settings settings = state.settings_snapshot();
  const auto ids = state.config.with([](const AppConfig& c) {
    std::vector<std::string> out;
    for (const auto& r : c.repos)
      if (!r.paused) out.push_back(r.id);
    return out;
  });
  // The token comes with the claim: a cancel asked before the run started does not reach it, and one of
  // this run reaches only the run and the jobs it starts.
  const std::optional<CancelToken> claimed = state.claim_run(RunState{.running = true,
                                                                      .total = ids.size(),
                                                                      .done = 0,
                                                                      .trigger = trigger,
                                                                      .started_at = state.clock().now(),
                                                                      .cancelling = false});
  // Another run was faster. What import, adoption and the link files have changed stays in place.
  if (!claimed) return std::nullopt;
  const CancelToken cancel = *claimed;
  emit_run_state(state);
  write_log(state, "info",
            fmt::format("{} von {} gestartet", trigger == "auto" ? "Automatische Prüfung" : "Prüfung",
                        format_repo_count(ids.size())));

  // At least one permit, since with none a job that needs one would wait without end.
  DownloadPermits permits(std::max<std::ptrdiff_t>(1, settings.parallel_downloads));
  const UpdateMode mode = download ? UpdateMode::Update : UpdateMode::CheckOnly;
  // The jobs only hand in their results; this thread reports them one after another, so the page never
  // sees the count go back while several jobs finish at once.
  std::mutex results_mu;
  std::condition_variable result_came;
  std::vector<JobResult> results;
  results.reserve(ids.size());
  auto run_jobs = [&] {
    run_in_slots(ids.size(), kJobsInFlight, [&](std::size_t i) {
      const HeldSaves held;
      RepoOutcome outcome = RepoOutcome::Failed;
      // A job that throws counts as failed; it must end neither the other jobs nor the process.
      try {
        outcome = steps.repo_job(state, ids[i], permits, mode, cancel);
      } catch (...) {
      }
      {
        std::lock_guard lock(results_mu);
        results.push_back({ids[i], outcome});
      }
      // Signalled after the lock is released, so the woken thread need not wait for it. No signal
      // can get lost, because the waiting side tests the size of `results` under the same lock.
      result_came.notify_one();
    });
  };
  {
    // What the jobs saved is written at most every interval and once when the last one ended.
    const HeldSaveWriter writer(state, steps.save_interval);
    // Declared after `writer` and therefore joined before the writer is destroyed, by which time
    // each job has let go of its hold.
    std::jthread jobs;
    try {
      jobs = std::jthread(run_jobs);
    } catch (const std::system_error&) {
      run_jobs();  // without a thread of their own the jobs run here, and are reported afterwards
    }
    // Relies on exactly one result per id, also from jobs that throw or are cancelled; a job that
    // handed in none would leave this loop waiting. If three results arrive at once, the next
    // three turns pass without a wait and the count still rises one by one.
    for (std::size_t reported = 0; reported < ids.size(); ++reported) {
      {
        std::unique_lock lock(results_mu);
        result_came.wait(lock, [&] { return results.size() > reported; });
      }
      // Done without `results_mu`, so jobs can hand in their results while the page is being told.
      state.run.with([](RunState& run) { ++run.done; });
      emit_run_state(state);
    }
  }

  std::vector<std::string> mirror_problems;
  // Mirrors and Drive need `download`; the release checks below run without it as well and are
  // told so through their argument. Cancel is asked again before each stage, so a late one still
  // spares the rest.
  if (download && !cancel.cancelled()) mirror_problems = run_mirror_stage(state, trigger, steps, cancel);

  if (!cancel.cancelled()) {
    const auto news = run_release_checks(state, download, steps, cancel);
    (void)save_config(state);
    if (trigger == "auto") notify_releases(state, news);
  }

  std::size_t drive_failures = 0;
  if (download && !cancel.cancelled()) drive_failures = run_drive_stage(state, steps, cancel);

  // Runs after a cancel too, behind the last stage that starts jobs and while this run still holds
  // the claim.
  steps.interim_cleanup(state);
  if (trigger == "auto" && drive_failures > 0)
    show_notification(state, "Kestrin: Google Drive",
                      fmt::format(fmt::runtime(pick_text("{} Sicherung(en) auf Google Drive fehlgeschlagen.",
                                                         "{} backup(s) to Google Drive failed.")),
                                  drive_failures));
  return end_run(state, trigger, results, mirror_problems, cancel);
}

// Does not ask the `notifications` setting; callers that must respect it go through
// notify_if_enabled. Release news and Drive failures come here directly.
void show_notification(EngineState& state, const std::string& title, const std::string& body) {
  try {
    (void)state.desktop().notify(title, body);
  } catch (...) {
    // A notification that cannot be shown is dropped.
  }
}

void notify_if_enabled(EngineState& state, const std::string& title, const std::string& body) {
  if (state.settings_snapshot().notifications) show_notification(state, title, body);
}

// Names up to three labels in full, but only two once there are more: 3 give "a, b, c", 4 give "a,
// b and 2 more". The remainder is thus at least 2, and no single name is hidden behind a number.
std::string updated_names_text(const std::vector<std::string>& labels) {
  const std::size_t shown = labels.size() <= 3 ? labels.size() : 2;
  std::string text;
  for (std::size_t i = 0; i < shown; ++i) text += (i ? ", " : "") + labels[i];
  if (labels.size() > 3)
    text =
        fmt::format(fmt::runtime(pick_text("{} und {} weitere", "{} and {} more")), text, labels.size() - 2);
  return text;
}

}  // namespace kestrin
