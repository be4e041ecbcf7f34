/*
 * Each shared piece is reached through a short locked step that copies or changes it, and hooks,
 * saves and log writes happen after that lock is released. A run begins with a claim that hands
 * out a cancel token tied to a counter, and a later cancel raises the counter. A repository is
 * claimed by putting an entry in the activity map and freed by storing idle. Job threads can hold
 * their saves back; these then collapse into one flag, which a timer thread turns into real writes
 * of the state file.
 */
#include "engine/engine_state.hpp"

#include <stdexcept>
#include <system_error>
#include <utility>

namespace kestrin {

EngineState::EngineState(AppPaths paths, AppConfig initial, EngineServices services,
                         std::shared_ptr<HttpClient> client)
    : config(std::move(initial)),
      paths_(std::move(paths)),
      client_(std::move(client)),
      services_(services),
      started_hidden_(services.desktop.started_hidden()),
      secrets_(services.secrets),
      log_(paths_.log_file, services.events, services.clock),
      state_file_(paths_.config_file) {
  if (!client_) throw std::invalid_argument("EngineState needs an HTTP client");
}

EngineState::~EngineState() {
  request_quit();
  // The wait is bounded, so it is repeated until the tasks are idle; members must not be destroyed
  // while a task still refers to them.
  while (!tasks_.wait_idle(std::chrono::hours(1))) {
  }
}

bool EngineState::is_run_active() const {
  return run.with([](const RunState& r) { return r.running; });
}

std::optional<CancelToken> EngineState::claim_run(RunState claimed) {
  return run.with([&](RunState& r) -> std::optional<CancelToken> {
    if (r.running) return std::nullopt;
    r = std::move(claimed);
    // Set after the move, so the run counts as active whatever `claimed` carried.
    r.running = true;
    // Under the run lock, like the cancel: one asked before the claim does not reach the new run.
    return CancelToken(&quitting_, &run_cancels_, run_cancels_.load());
  });
}

bool EngineState::cancel_active_run() {
  return run.with([&](RunState& r) {
    if (!r.running) return false;
    r.cancelling = true;
    // A token claimed at count 3 stops once this makes it 4; the next run claims at 4 and is
    // unaffected.
    run_cancels_.fetch_add(1);
    return true;
  });
}

Settings EngineState::settings_snapshot() const {
  return config.with([](const AppConfig& c) { return clone_settings(c.settings); });
}

std::optional<RepoEntry> EngineState::find_repo(const std::string& id) const {
  return config.with([&](const AppConfig& c) -> std::optional<RepoEntry> {
    for (const RepoEntry& r : c.repos)
      if (r.id == id) return clone_repo_entry(r);
    return std::nullopt;
  });
}

RepoActivity EngineState::repo_activity(const std::string& id) const {
  return activity_.with([&](const ActivityMap& map) -> RepoActivity {
    auto it = map.find(id);
    return it == map.end() ? RepoActivity{RepoIdle{}} : it->second;
  });
}

bool EngineState::any_repo_activity() const {
  return activity_.with([](const ActivityMap& map) { return !map.empty(); });
}

bool EngineState::claim_repo(const std::string& id) {
  // Test and insert are one step under the lock, so of two jobs claiming the same id only one gets
  // true.
  return activity_.with([&](ActivityMap& map) { return map.try_emplace(id, RepoChecking{}).second; });
}

void EngineState::store_repo_activity(const std::string& id, RepoActivity activity) {
  activity_.with([&](ActivityMap& map) {
    // Presence in the map is what claim_repo and any_repo_activity test, so a stored idle entry
    // would block every later claim.
    if (std::holds_alternative<RepoIdle>(activity))
      map.erase(id);
    else
      map.insert_or_assign(id, std::move(activity));
  });
}

void EngineState::set_repo_activity(const std::string& id, RepoActivity activity) {
  store_repo_activity(id, std::move(activity));
  repo_updated(id);
}

void EngineState::repo_updated(const std::string& id) {
  // The hook is copied out and called without its lock, so it may use the state or even replace
  // the hook.
  auto hook = repo_updated_.copy();
  if (hook) hook(*this, id);
}

void EngineState::snapshot_changed() {
  auto hook = snapshot_changed_.copy();
  if (hook) hook(*this);
}

void EngineState::set_snapshot_hook(std::function<void(EngineState&)> hook) {
  snapshot_changed_.set(std::move(hook));
}

void EngineState::set_repo_updated_hook(std::function<void(EngineState&, const std::string&)> hook) {
  repo_updated_.set(std::move(hook));
}

void EngineState::tray_changed() {
  auto hook = tray_changed_.copy();
  if (hook) hook(*this);
}

void EngineState::set_tray_changed_hook(std::function<void(EngineState&)> hook) {
  tray_changed_.set(std::move(hook));
}

void EngineState::mark_downloaded(const std::string& id) {
  const Timestamp now = clock().now();
  config.with([&](AppConfig& c) {
    for (RepoEntry& r : c.repos)
      if (r.id == id) {
        r.remote.last_download_at = now;
        return;
      }
  });
}

void EngineState::store_repo_refs(const std::string& id, TextMap refs) {
  config.with([&](AppConfig& c) {
    for (RepoEntry& r : c.repos)
      if (r.id == id) {
        r.mirror.source_refs = std::move(refs);
        return;
      }
  });
}

std::optional<Timestamp> EngineState::next_check_due() const {
  struct Due {
    bool auto_check;
    std::optional<Timestamp> last_full_check;
    std::uint32_t interval_hours;
  };
  const Due due = config.with([](const AppConfig& c) {
    return Due{c.settings.auto_check, c.settings.last_full_check, c.settings.interval_hours};
  });
  if (!due.auto_check) return std::nullopt;
  if (auto fixed = next_check.copy()) return fixed;
  // With a last full check at 08:00 and an interval of 6 hours, the next is due at 14:00; a time
  // already past is returned as it is.
  if (due.last_full_check) return *due.last_full_check + std::chrono::hours(due.interval_hours);
  return clock().now();
}

void EngineState::set_api_pause(std::optional<Timestamp> until) {
  const Timestamp t = until ? *until : clock().now() + kDefaultApiPause;
  api_pause_.set(t);
}

BusyMark::BusyMark(EngineState& state, std::string id) : state_(state), id_(std::move(id)) {
  state_.busy.with([&](std::unordered_multiset<std::string>& busy) { busy.insert(id_); });
}

BusyMark::~BusyMark() { release(); }

void BusyMark::release() {
  // The exchange makes a second call do nothing, so the destructor after an early release cannot
  // take another job's mark.
  if (!std::exchange(held_, false)) return;
  state_.busy.with([&](std::unordered_multiset<std::string>& busy) {
    // One mark only: another job's mark for the same repository stays.
    if (auto it = busy.find(id_); it != busy.end()) busy.erase(it);
  });
}

void write_log(EngineState& state, std::string level, std::string message, std::optional<std::string> repo) {
  state.log().write(std::move(level), std::move(message), std::move(repo));
}

namespace {
thread_local bool t_hold_saves = false;
}  // namespace

// Only the outermost holder on a thread clears the flag, so a nested one ending early does not let
// saves through.
HeldSaves::HeldSaves() : outer_(!t_hold_saves) { t_hold_saves = true; }
HeldSaves::~HeldSaves() {
  if (outer_) t_hold_saves = false;
}

Status<> save_config(EngineState& state) {
  if (t_hold_saves) {
    state.held_save.store(true);
    // Success here means only that the save was noted; a write error shows up later, in the log.
    return Unit{};
  }
  return save_config(state.state_file(), state.config, state.secrets(), state.log());
}

void save_held_changes(EngineState& state) {
  // The flag is cleared before the write, so a change noted during it sets the flag again and gets
  // its own write.
  if (state.held_save.exchange(false)) (void)save_config(state);
}

HeldSaveWriter::HeldSaveWriter(EngineState& state, std::chrono::milliseconds interval) : state_(state) {
  try {
    timer_ = std::thread([this, interval] {
      std::unique_lock lock(mu_);
      while (!wake_.wait_for(lock, interval, [this] { return ending_; })) {
        // Released during the write so that the destructor can set `ending_` meanwhile; the next
        // wait tests it before sleeping.
        lock.unlock();
        save_held_changes(state_);
        lock.lock();
      }
    });
  } catch (const std::system_error&) {
    // No timer: the writes held back wait for the end.
  }
}

HeldSaveWriter::~HeldSaveWriter() {
  {
    std::lock_guard lock(mu_);
    ending_ = true;
  }
  wake_.notify_all();
  if (timer_.joinable()) timer_.join();
  // Runs after the join, so it also catches what was noted after the timer's last write.
  save_held_changes(state_);
}

}  // namespace kestrin
