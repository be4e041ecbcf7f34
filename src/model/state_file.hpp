#pragma once
// The state file "config.json": its load at start, with recovery from a
// broken file, the secrets it leaves to the secret store, and the whole-file
// save after every change.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "model/activity_log.hpp"
#include "model/app_config.hpp"
#include "model/clock.hpp"
#include "model/confirmed_secrets.hpp"
#include "model/guarded.hpp"
#include "model/result.hpp"

namespace kestrin {

// What the load found. The start reports it once the activity log exists.
struct ConfigLoad {
  AppConfig config;
  std::filesystem::path file;
  std::string problem;                             // why the file was unusable; empty when it was not
  std::optional<std::filesystem::path> copied_to;  // where the unusable file was copied
  // Set when the file could not be read, or was unusable and could not be
  // copied aside: saving over it would destroy the only copy of what it
  // holds. Says so for the log.
  std::optional<std::string> keep_reason;
};

// Never fails: a missing file gives the defaults; a file that cannot be read,
// is not UTF-8 or cannot be parsed is copied beside itself as
// "config.json.defekt-" plus the local time "%Y%m%d-%H%M%S" and gives the
// defaults too. A parsed file has its settings kept within their limits and
// repeated repository ids dropped (the first stays).
ConfigLoad load_config(const std::filesystem::path& config_file, const Clock& clock);

// The "warn" line naming the copy of an unusable file, when one was made.
void report_config_load(const ConfigLoad& load, ActivityLog& log);

// Fills the three secret settings the file left empty and every account's
// token from the store. A read that fails leaves the secret unknown. False
// when a read could not reach the store.
bool load_secrets(AppConfig& config, SecretStore& store);

// The start's line when the secret store could not be reached (German only, as
// every fixed line of the log).
inline constexpr std::string_view kKeyringUnreachableText =
    "Der Schlüsselbund des Systems ist nicht erreichbar – gespeicherte Zugangsschlüssel werden in dieser "
    "Sitzung nicht verwendet.";

// With no accounts, turns the legacy GitHub and GitLab token settings (token
// and user both present) into accounts added at `now`.
void migrate_legacy_accounts(Settings& settings, Timestamp now);

// The save's own state: the save lock, the file's path, and whether this run
// may write the file at all.
class StateFile {
 public:
  explicit StateFile(std::filesystem::path config_file);
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Every later save is skipped and fails with `reason`; the first skip
  // writes it to the activity log. Called at start, before any save.
  void keep_unwritten(std::string reason);
  // Files written so far (each a complete write of the newest state).
  std::uint64_t files_written() const { return files_written_.load(); }

 private:
  friend Status<> save_config(StateFile&, Guarded<AppConfig>&, ConfirmedSecretStore&, ActivityLog&);

  const std::filesystem::path path_;
  std::string keep_reason_;
  std::atomic<bool> keep_reported_{false};

  // The save lock, built from a flag so that a caller whose change a
  // finished write already holds can return without queueing for the lock:
  // a plain mutex lets the thread that just wrote take it again and again
  // while the callers it already served wait behind it.
  std::mutex tickets_mu_;
  std::condition_variable turn_;
  bool writing_ = false;
  std::uint64_t asked_ = 0;   // saves asked so far
  std::uint64_t served_ = 0;  // saves whose change a finished write holds
  Status<> last_result_ = ok_unit;
  // The last write: how many saves it served and how long it took.
  std::uint64_t last_group_ = 0;
  std::chrono::steady_clock::duration last_write_time_{};
  bool gathering_ = false;  // the next writer waits for callers to ask again
  std::condition_variable arrived_;

  std::set<std::string> refusals_reported_;  // only the writing save uses it
  std::atomic<std::uint64_t> files_written_{0};
};

// The activity log's "warn" line for a secret-store entry that could not be deleted (`change` says why).
// A save writes it for the secrets it drops; whoever deletes an entry no save will try again writes it too.
std::string secret_removal_warning(std::string_view key, SecretChange change);

// Writes the whole state: secrets to the store (a secret the store already
// confirmed is left alone; an unknown one is read again, never deleted or
// overwritten), then "config.json.tmp" written, flushed, renamed over the
// file, and the folder flushed. Holds the save lock throughout and the state
// lock only to copy (and to fill in secrets that became known). A failure is
// written to the activity log and returned. Callers hold no lock.
Status<> save_config(StateFile& file, Guarded<AppConfig>& state, ConfirmedSecretStore& secrets,
                     ActivityLog& log);

}  // namespace kestrin
