/*
 * Turns a JSON parts selection into flags and maintains the list of mirror targets with the
 * outcome of their runs. The three record_target functions share one pattern: set the status
 * fields and last_try, then add a history entry through push_target_history, so the status and the
 * newest entry come from the same call. They change the record in place and take no lock
 * themselves.
 */
#include "model/mirror_records.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace kestrin {
namespace {

std::string type_name(const nlohmann::json& v) {
  JsonReader r = JsonReader::from_value(v);
  return r.describe_current();
}

}  // namespace

Result<std::optional<Parts>> parts_from_value(const nlohmann::json& value) {
  Parts p;
  if (value.is_null()) return std::optional<Parts>{};
  // Values are positional and a short array leaves the rest at the defaults of Parts: [false,
  // true] turns wiki off and lfs on, while releases and meta stay on. An empty array gives all
  // four on.
  if (value.is_array()) {
    if (value.size() > 4)
      return fail(fmt::format("invalid length {}, expected at most 4 values", value.size()));
    bool* slots[] = {&p.wiki, &p.lfs, &p.releases, &p.meta};
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (!value[i].is_boolean()) {
        return fail(fmt::format("invalid type: {}, expected a boolean", type_name(value[i])));
      }
      *slots[i] = value[i].get<bool>();
    }
    return std::optional<Parts>{p};
  }
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      bool* slot = it.key() == "wiki"       ? &p.wiki
                   : it.key() == "lfs"      ? &p.lfs
                   : it.key() == "releases" ? &p.releases
                   : it.key() == "meta"     ? &p.meta
                                            : nullptr;
      // Unknown keys are skipped before the type check, so {"extra": 5} passes while {"wiki": 5}
      // fails.
      if (!slot) continue;
      if (!it.value().is_boolean()) {
        return fail(fmt::format("invalid type: {}, expected a boolean", type_name(it.value())));
      }
      *slot = it.value().get<bool>();
    }
    return std::optional<Parts>{p};
  }
  return fail(fmt::format("invalid type: {}, expected struct Parts", type_name(value)));
}

void push_history(std::vector<HistEntry>& history, bool ok, std::string text, Timestamp now) {
  history.insert(history.begin(), HistEntry{now, ok, std::move(text)});
  // With 30 entries held, the insert makes 31 and the resize cuts the last one, which is the
  // oldest because new entries go in front.
  if (history.size() > kHistoryLimit) history.resize(kHistoryLimit);
}

void remove_target_entry(std::vector<MirrorTarget>& targets, std::string_view target_id) {
  std::erase_if(targets, [&](const MirrorTarget& t) { return t.id == target_id; });
}

// The pointer leads into the vector itself: adding or removing targets can leave it dangling, so
// look the target up again afterwards.
MirrorTarget* find_target_entry(std::vector<MirrorTarget>& targets, std::string_view target_id) {
  for (MirrorTarget& t : targets)
    if (t.id == target_id) return &t;
  return nullptr;
}

std::string free_target_id(const std::vector<MirrorTarget>& targets, Timestamp now) {
  return stamped_id("t", now, [&](const std::string& id) {
    return std::any_of(targets.begin(), targets.end(), [&](const MirrorTarget& t) { return t.id == id; });
  });
}

void record_target_success(MirrorTarget& target, std::string summary, Timestamp now) {
  target.status = "ok";
  target.status_text.reset();
  target.attention.reset();
  target.attention_refs.clear();
  target.last_ok = now;
  target.last_try = now;
  push_target_history(target, true, std::move(summary), now);
}

void record_target_error(MirrorTarget& target, std::string text, Timestamp now) {
  target.status = "error";
  // Copied here and moved only in the last statement, because the status and the history entry
  // both need the text.
  target.status_text = text;
  target.last_try = now;
  push_target_history(target, false, std::move(text), now);
}

// The history entry is marked as not ok and last_ok stays as it was, so the time of the last
// success survives.
void record_target_attention(MirrorTarget& target, std::string kind, std::vector<std::string> refs,
                             std::string text, Timestamp now) {
  target.status = "attention";
  target.attention = std::move(kind);
  target.attention_refs = std::move(refs);
  target.status_text = text;
  target.last_try = now;
  push_target_history(target, false, std::move(text), now);
}

}  // namespace kestrin
