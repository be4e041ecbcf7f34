#pragma once
// What mirroring keeps in the state file: targets with their run history, the
// mirror state of a repository, and which parts a mirror job takes along.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/json_record.hpp"
#include "model/timestamp.hpp"

namespace kestrin {

using TextMap = std::map<std::string, std::string>;

struct HistEntry {
  std::optional<Timestamp> at;
  bool ok = false;
  std::string text;

  bool operator==(const HistEntry&) const = default;
};

template <>
struct JsonRecord<HistEntry> {
  static constexpr std::string_view name = "HistEntry";
  static constexpr auto fields = std::tuple{
      field("at", &HistEntry::at),
      field("ok", &HistEntry::ok),
      field("text", &HistEntry::text),
  };
};

struct MirrorTarget {
  std::string id;
  std::string account;
  std::string namespace_;
  std::string name;
  bool paused = false;
  TextMap last_refs;
  std::optional<Timestamp> last_ok;
  std::optional<Timestamp> last_try;
  std::string status;  // read without a status it is empty; the view shows that as "pending"
  std::optional<std::string> status_text;
  std::optional<std::string> attention;
  std::vector<std::string> attention_refs;
  bool created_by_kestrin = false;
  TextMap releases;
  std::optional<std::string> wiki_note;
  std::vector<HistEntry> history;

  bool operator==(const MirrorTarget&) const = default;
};

template <>
struct JsonRecord<MirrorTarget> {
  static constexpr std::string_view name = "MirrorTarget";
  static constexpr auto fields = std::tuple{
      field("id", &MirrorTarget::id),
      field("account", &MirrorTarget::account),
      field("namespace", &MirrorTarget::namespace_),
      field("name", &MirrorTarget::name),
      field("paused", &MirrorTarget::paused),
      field("lastRefs", &MirrorTarget::last_refs),
      field("lastOk", &MirrorTarget::last_ok),
      field("lastTry", &MirrorTarget::last_try),
      field("status", &MirrorTarget::status),
      field("statusText", &MirrorTarget::status_text),
      field("attention", &MirrorTarget::attention),
      field("attentionRefs", &MirrorTarget::attention_refs),
      field("createdByKestrin", &MirrorTarget::created_by_kestrin),
      field("releases", &MirrorTarget::releases),
      field("wikiNote", &MirrorTarget::wiki_note),
      field("history", &MirrorTarget::history),
  };
};

inline MirrorTarget clone_mirror_target(const MirrorTarget& t) { return t; }

// A target's (and a Drive target's) history keeps this many entries, newest first.
inline constexpr std::size_t kHistoryLimit = 30;

// Puts {now, ok, text} first and drops the oldest entries beyond the limit.
void push_history(std::vector<HistEntry>& history, bool ok, std::string text, Timestamp now);
inline void push_target_history(MirrorTarget& target, bool ok, std::string text, Timestamp now) {
  push_history(target.history, ok, std::move(text), now);
}

// Removes every target whose id is byte for byte `target_id`, keeping the order of the rest.
void remove_target_entry(std::vector<MirrorTarget>& targets, std::string_view target_id);
// The first target of that id; none when there is none.
MirrorTarget* find_target_entry(std::vector<MirrorTarget>& targets, std::string_view target_id);
// "t" and the milliseconds of `now`, moved on to the next millisecond no target
// of the list has.
std::string free_target_id(const std::vector<MirrorTarget>& targets, Timestamp now);

// The outcome of one write to a target, as the mirror job records it (under
// the state lock). A success clears what an earlier attention left; an error
// keeps it, so the user still sees what needs a decision; an attention names
// its kind ("newer", "diverged", "occupied") and the refs it concerns.
void record_target_success(MirrorTarget& target, std::string summary, Timestamp now);
void record_target_error(MirrorTarget& target, std::string text, Timestamp now);
void record_target_attention(MirrorTarget& target, std::string kind, std::vector<std::string> refs,
                             std::string text, Timestamp now);

struct MirrorState {
  std::optional<Timestamp> last_run;
  std::optional<std::uint64_t> local_size;
  std::optional<std::string> source_status;
  std::optional<std::string> source_text;
  std::vector<std::string> lost_refs;
  TextMap source_refs;

  bool operator==(const MirrorState&) const = default;
};

template <>
struct JsonRecord<MirrorState> {
  static constexpr std::string_view name = "MirrorState";
  static constexpr auto fields = std::tuple{
      field("lastRun", &MirrorState::last_run),           field("localSize", &MirrorState::local_size),
      field("sourceStatus", &MirrorState::source_status), field("sourceText", &MirrorState::source_text),
      field("lostRefs", &MirrorState::lost_refs),         field("sourceRefs", &MirrorState::source_refs),
  };
};

struct Parts {
  bool wiki = true;
  bool lfs = true;
  bool releases = true;
  bool meta = true;

  bool operator==(const Parts&) const = default;
};

template <>
struct JsonRecord<Parts> {
  static constexpr std::string_view name = "Parts";
  static constexpr auto fields = std::tuple{
      field("wiki", &Parts::wiki),
      field("lfs", &Parts::lfs),
      field("releases", &Parts::releases),
      field("meta", &Parts::meta),
  };
};

// A command's `parts` value: null gives none; up to four bools in the order
// wiki, lfs, releases, meta; or an object of those keys (others ignored).
// Parts not given are on.
Result<std::optional<Parts>> parts_from_value(const nlohmann::json& value);

}  // namespace kestrin
