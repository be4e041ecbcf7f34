#pragma once
// The add step: free text (pasted links, owner/name pairs, lists) becomes new watched repositories. Every
// repository named is looked up through its host's ref advertisement, at most eight at a time, and appended
// when its id is new; whole accounts and groups are only reported. The command, the list import, the
// adoption of found backups and the import of own repositories all go through it.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "model/json_record.hpp"
#include "model/repo_entry.hpp"

namespace kestrin {

class EngineState;

// At most this many ref advertisements of one add step are requested at the same time.
inline constexpr std::size_t kMaxAddLookups = 8;
// How much of unrecognised input is quoted back.
inline constexpr std::size_t kUnrecognisedInputQuote = 80;

struct ImportFailure {
  std::string input;
  std::string message;  // in the language of the moment

  bool operator==(const ImportFailure&) const = default;
};

struct ImportOwner {
  std::string host;
  std::string owner;

  bool operator==(const ImportOwner&) const = default;
};

// Labels are owner path "/" name, followed by " (branch)" for a repository that follows a branch of its own.
struct ImportResult {
  std::vector<std::string> added;  // in the order of adding
  std::vector<std::string> duplicates;
  std::vector<ImportFailure> failed;
  std::vector<ImportOwner> owners;

  bool operator==(const ImportResult&) const = default;
};

template <>
struct JsonRecord<ImportFailure> {
  static constexpr std::string_view name = "ImportFailure";
  static constexpr auto fields = std::tuple{
      field("input", &ImportFailure::input),
      field("message", &ImportFailure::message),
  };
};

template <>
struct JsonRecord<ImportOwner> {
  static constexpr std::string_view name = "ImportOwner";
  static constexpr auto fields = std::tuple{
      field("host", &ImportOwner::host),
      field("owner", &ImportOwner::owner),
  };
};

template <>
struct JsonRecord<ImportResult> {
  static constexpr std::string_view name = "ImportResult";
  static constexpr auto fields = std::tuple{
      field("added", &ImportResult::added),
      field("duplicates", &ImportResult::duplicates),
      field("failed", &ImportResult::failed),
      field("owners", &ImportResult::owners),
  };
};

// What the add step knows beyond its result.
struct AddStepOutcome {
  ImportResult result;
  std::vector<std::string> added_ids;  // in the order of adding
  // The keys (host ":" owner "/" name, lower case) of references whose lookup failed for a reason that may
  // pass (offline, rate limit, a server error or answer that could not be read), so they are worth another
  // try later.
  std::unordered_set<std::string> passing_failure_keys;
  // The same keys by the index of their entry in `result.failed`.
  std::unordered_map<std::size_t, std::string> passing_failures;
};

// Sees each new record under the state lock as it is appended, so whatever it sets is in place before any
// save, event or job sees the repository.
using AddedRecordAdjustment = std::function<void(RepoEntry&)>;

// Never fails as a whole: every problem becomes an entry of `failed`. Saves once when something was added,
// sends each new repository's view, refreshes the tray and, with `start_jobs` and a backup folder set,
// starts a list job over the new ids without waiting for it. Blocks for the lookups; call with no lock of
// the state held.
AddStepOutcome run_add_step(EngineState& state, std::string_view text, bool start_jobs,
                            const AddedRecordAdjustment& adjust = {});
ImportResult add_repositories(EngineState& state, std::string_view text, bool start_jobs);

// The longest branch head that is the branch text itself or a prefix of it ending before a "/", so a link to
// a file below feature/x chooses feature/x over feature; none when no head fits.
std::optional<std::string> choose_branch(const std::vector<std::pair<std::string, std::string>>& heads,
                                         std::string_view branch_text);

}  // namespace kestrin
