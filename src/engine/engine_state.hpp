#pragma once
// The one shared object of the running program: the fixed paths, the shared
// HTTP client, the persistent state and the transient state of the running
// program, each mutable piece behind a lock of its own, and the services
// through which the core reaches out (events, desktop, secret store, clock).
//
// Every path takes one lock at a time, copies or updates, and releases it
// before any network, git, file, secret-store or event work.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "engine/task_runner.hpp"
#include "forge/http_client.hpp"
#include "model/activity_log.hpp"
#include "model/app_config.hpp"
#include "model/app_paths.hpp"
#include "model/clock.hpp"
#include "model/confirmed_secrets.hpp"
#include "model/desktop.hpp"
#include "model/events.hpp"
#include "model/guarded.hpp"
#include "model/result.hpp"
#include "model/state_file.hpp"

namespace kestrin {

struct RunState {
  bool running = false;
  std::uint64_t total = 0;  // jobs of the current stage
  std::uint64_t done = 0;
  std::string trigger;  // "auto" or "manual", with ":mirror" during the mirror stage; empty when idle
  std::optional<Timestamp> started_at;
  bool cancelling = false;

  bool operator==(const RunState&) const = default;
};

// What one repository is doing now. An idle repository has no entry in the
// activity map.
struct RepoIdle {
  bool operator==(const RepoIdle&) const = default;
};
struct RepoChecking {
  bool operator==(const RepoChecking&) const = default;
};
struct RepoQueued {
  bool operator==(const RepoQueued&) const = default;
};
struct RepoDownloading {
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;  // none when the server sent no length
  double speed = 0;                    // bytes per second
  bool operator==(const RepoDownloading&) const = default;
};
struct RepoMirroring {
  std::string step;  // shown to the user, in the current language
  bool operator==(const RepoMirroring&) const = default;
};
using RepoActivity = std::variant<RepoIdle, RepoChecking, RepoQueued, RepoDownloading, RepoMirroring>;

// What the core reaches out through. Each must outlive the engine state.
struct EngineServices {
  EventSink& events;
  Desktop& desktop;
  SecretStore& secrets;
  const Clock& clock;
  // The waits between attempts of a request that is tried again (the AI's retries, the Drive uploads').
  // Tests hand a sleeper that only records; left out, the waits are real.
  Sleeper& sleeper = thread_sleeper();
};

// What a piece of work tests to learn whether it must stop. Work started on its own (a command's job, a
// list job, a single update) stops only when the program quits; a check run and the jobs it started stop
// also at the cancel of that run, and a cancel never reaches another run or work started by anything else.
class CancelToken {
 public:
  CancelToken() = default;  // never cancelled
  bool cancelled() const { return (quit_ && quit_->load()) || (run_ && run_->load() != run_start_); }

 private:
  friend class EngineState;
  explicit CancelToken(const std::atomic<bool>* quit) : quit_(quit) {}
  CancelToken(const std::atomic<bool>* quit, const std::atomic<std::uint64_t>* run, std::uint64_t start)
      : quit_(quit), run_(run), run_start_(start) {}
  const std::atomic<bool>* quit_ = nullptr;
  const std::atomic<std::uint64_t>* run_ = nullptr;
  std::uint64_t run_start_ = 0;
};

// Why a job on one repository did not go through, as the work that started it counts it.
struct JobFailure {
  enum class Kind : std::uint8_t {
    problem,    // recorded on the repository or its targets: the work that started it has a problem
    busy,       // another job held the repository, and this one did nothing
    cancelled,  // a cancel stopped it; what it had not finished is recorded nowhere
  };
  JobFailure(std::string text, Kind kind = Kind::problem) : text(std::move(text)), kind(kind) {}
  std::string text;
  Kind kind;
};

class EngineState;

// The stages of a check run that need git or Drive. The engine cannot run git itself, so the start connects
// them (connect_mirror_steps) beside the page's events; a member left unset leaves its part of the run out
// (no rule scan, git counts as missing). Each library that adds a stage sets its own members.
struct RunHooks {
  // Applies every account rule.
  std::function<void(EngineState&)> scan_rules;
  // Whether git runs and reports success for "--version".
  std::function<bool(EngineState&)> git_available;
  // The mirror job of one repository; `cancel` ends it at its next step.
  std::function<Status<JobFailure>(EngineState&, const std::string& id, const CancelToken& cancel)>
      mirror_job;
  // The Drive job of one repository without a mirror job of its own first, sending no snapshot; `cancel`
  // ends it before its next target.
  std::function<Status<JobFailure>(EngineState&, const std::string& id, const CancelToken& cancel)> drive_job;
  // The mirror job and then the Drive job of one repository under its busy mark, then its interim copy
  // removed; true when both went through.
  std::function<bool(EngineState&, const std::string& id, const CancelToken& cancel)> refresh_and_backup;
};

// The automatic AI analysis of one repository, asked for on the repository job's thread right after a new
// snapshot was stored. It must return at once: it queues the analysis and runs it on tasks of its own.
using AutoAnalysis = std::function<void(EngineState&, const std::string& id)>;

class EngineState {
 public:
  // The API pause when the forge named no reset time.
  static constexpr std::chrono::seconds kDefaultApiPause{900};

  // `client` is the one client of the forge calls and archive downloads; it
  // must not be null.
  EngineState(AppPaths paths, AppConfig config, EngineServices services, std::shared_ptr<HttpClient> client);
  // Cancels what still runs on the engine's tasks and waits for them: they refer to this state.
  ~EngineState();
  EngineState(const EngineState&) = delete;
  EngineState& operator=(const EngineState&) = delete;

  const AppPaths& paths() const { return paths_; }
  HttpClient& client() const { return *client_; }
  EventSink& events() { return services_.events; }
  Desktop& desktop() { return services_.desktop; }
  // The secret store every part of the program goes through.
  ConfirmedSecretStore& secrets() { return secrets_; }
  const Clock& clock() const { return services_.clock; }
  Sleeper& sleeper() { return services_.sleeper; }
  ActivityLog& log() { return log_; }
  const ActivityLog& log() const { return log_; }
  StateFile& state_file() { return state_file_; }
  bool started_hidden() const { return started_hidden_; }

  // The state lock around the one AppConfig.
  Guarded<AppConfig> config;
  // The run lock.
  Guarded<RunState> run;
  // A next automatic check fixed by the end of a run; overrides the interval.
  Guarded<std::optional<Timestamp>> next_check;
  // Repositories with an AI analysis running.
  Guarded<std::unordered_set<std::string>> analyzing;
  // Repositories whose local copy a Drive or mirror job started by a command still uses (BusyMark), one
  // mark per job: a second job refused at its claim takes away its own mark, never the first one's.
  Guarded<std::unordered_multiset<std::string>> busy;
  // Keys of found backups whose adoption failed for a passing reason and was logged since the start.
  Guarded<std::unordered_set<std::string>> adoption_warned;
  // How often "repo-removed" went out per id. Held while that event, and a view that must not overtake
  // it, are sent (page_events.hpp).
  Guarded<std::unordered_map<std::string, std::uint64_t>> removals_sent;

  // A save was held back (HeldSaves) and not yet written.
  std::atomic<bool> held_save{false};
  std::atomic<bool> ui_ready{false};

  // Stops every piece of work still running and every one started later: the program is ending.
  void request_quit() { quitting_.store(true); }
  // For work started on its own (a command's job, a list job, a single update): only quitting stops it.
  CancelToken quit_token() const { return CancelToken(&quitting_); }

  // Claims the run state with `claimed` unless a run holds it; gives the token of the new run, which the
  // run hands to every job it starts.
  std::optional<CancelToken> claim_run(RunState claimed);
  // Marks the active run as cancelling and stops it and the jobs it started; false, and nothing changes,
  // while no run is active.
  bool cancel_active_run();

  // Detached work of the engine: list jobs, background analyses.
  TaskRunner& tasks() { return tasks_; }

  void set_auto_analysis(AutoAnalysis analysis) { auto_analysis_.set(std::move(analysis)); }
  AutoAnalysis auto_analysis() const { return auto_analysis_.copy(); }

  // Changes the run's hooks in place, so each library sets only its own.
  void update_run_hooks(const std::function<void(RunHooks&)>& change) { run_hooks_.with(change); }
  RunHooks run_hooks() const { return run_hooks_.copy(); }

  bool is_run_active() const;
  // A full copy, secrets held in memory included.
  Settings settings_snapshot() const;
  // The repository whose id equals `id` byte for byte, copied.
  std::optional<RepoEntry> find_repo(const std::string& id) const;

  // Idle when the repository has no entry.
  RepoActivity repo_activity(const std::string& id) const;
  // Whether any repository has an activity of any kind.
  bool any_repo_activity() const;
  // False when the repository already has an activity of any kind; else it
  // becomes checking. Sends nothing.
  bool claim_repo(const std::string& id);
  // Idle removes the entry. Afterwards, with no lock held, tells the page
  // through the repository-updated hook.
  void set_repo_activity(const std::string& id, RepoActivity activity);
  // Replaces the repository's activity without telling the page (progress has an event of its own).
  void store_repo_activity(const std::string& id, RepoActivity activity);
  // Tells the page through the repository-updated hook; call with no lock held, after a save.
  void repo_updated(const std::string& id);
  // Called by set_repo_activity with the repository's id; set by the command
  // layer, which builds the repository's view. Does nothing until set.
  void set_repo_updated_hook(std::function<void(EngineState&, const std::string&)> hook);
  // Sends the whole state to the page through the snapshot hook; call with no lock held. The engine cannot
  // build the page's views itself, so the command layer sets the hook. Does nothing until set.
  void snapshot_changed();
  void set_snapshot_hook(std::function<void(EngineState&)> hook);
  // Refreshes the tray tooltip through the tray hook, which the command layer sets (it builds the views the
  // tooltip counts). Does nothing until set; call with no lock held.
  void tray_changed();
  void set_tray_changed_hook(std::function<void(EngineState&)> hook);

  // Neither saves nor sends: the caller does. Unknown ids change nothing.
  void mark_downloaded(const std::string& id);
  void store_repo_refs(const std::string& id, TextMap refs);

  // None while automatic checks are off; else the fixed next check, else the
  // last full check plus the interval, else now.
  std::optional<Timestamp> next_check_due() const;
  // `until`, or now plus 15 minutes when the forge named no time.
  void set_api_pause(std::optional<Timestamp> until);
  std::optional<Timestamp> api_pause() const { return api_pause_.copy(); }

 private:
  const AppPaths paths_;
  const std::shared_ptr<HttpClient> client_;
  EngineServices services_;
  const bool started_hidden_;
  ConfirmedSecretStore secrets_;
  ActivityLog log_;
  StateFile state_file_;

  using ActivityMap = std::unordered_map<std::string, RepoActivity>;
  Guarded<ActivityMap> activity_;  // the activity lock
  Guarded<std::optional<Timestamp>> api_pause_;
  Guarded<std::function<void(EngineState&, const std::string&)>> repo_updated_;
  Guarded<std::function<void(EngineState&)>> snapshot_changed_;
  Guarded<std::function<void(EngineState&)>> tray_changed_;
  Guarded<AutoAnalysis> auto_analysis_;
  Guarded<RunHooks> run_hooks_;
  std::atomic<bool> quitting_{false};
  // Grows by one at each cancel of a run; a run's token stops once it differs from its value at the claim.
  std::atomic<std::uint64_t> run_cancels_{0};
  TaskRunner tasks_;  // last, so that its tasks end before anything they use goes
};

// One job's mark in the busy set while it lives.
class BusyMark {
 public:
  BusyMark(EngineState& state, std::string id);
  ~BusyMark();
  BusyMark(const BusyMark&) = delete;
  BusyMark& operator=(const BusyMark&) = delete;
  // Takes this job's mark away (once).
  void release();

 private:
  EngineState& state_;
  std::string id_;
  bool held_ = true;
};

// The activity log line, entry and event; never fails. Call with no lock of
// the state held.
void write_log(EngineState& state, std::string level, std::string message,
               std::optional<std::string> repo = std::nullopt);

// The whole state file; failures also reach the activity log. Call with no
// lock of the state held. On a thread that holds saves back (HeldSaves) it
// only notes that the state changed.
Status<> save_config(EngineState& state);

// Holds back the saves asked for on the calling thread while it lives. A check
// run's job threads use it: every repository check saves, and one write of the
// whole state file per repository would make a run's writes grow with the
// square of the list. The run writes once when its jobs are done
// (save_held_changes).
class HeldSaves {
 public:
  HeldSaves();
  ~HeldSaves();
  HeldSaves(const HeldSaves&) = delete;
  HeldSaves& operator=(const HeldSaves&) = delete;

 private:
  bool outer_;
};

// Writes the state file when a held-back save is outstanding.
void save_held_changes(EngineState& state);

// How often a list job writes the changes its jobs held back: a crash loses at most this much of its work.
inline constexpr std::chrono::seconds kHeldSaveInterval{10};

// For work whose threads hold their saves back (HeldSaves) for a long time: while it lives, writes what
// they held back every `interval` from a thread of its own, and once more when it ends, so the state
// file is written a bounded number of times and a crash loses at most one interval of changes. Without
// a thread for the timer only the last write happens.
class HeldSaveWriter {
 public:
  HeldSaveWriter(EngineState& state, std::chrono::milliseconds interval);
  ~HeldSaveWriter();
  HeldSaveWriter(const HeldSaveWriter&) = delete;
  HeldSaveWriter& operator=(const HeldSaveWriter&) = delete;

 private:
  EngineState& state_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool ending_ = false;
  std::thread timer_;
};

}  // namespace kestrin
