/*
 * Keeps git states reachable that a fetch or a push would otherwise drop, by giving them rescue
 * refs named prefix, stamp, label and ref. For the bare copy, rescue_before_fetch fills a
 * LocalRescue, settle_rescue corrects the same object once the refs after the fetch are known, and
 * reset_rewound can put back the refs it returns. For a remote, rescue_remote_refs brings the
 * states into the copy, and rescue_on_remote also pushes them back under their rescue names.
 * Rescue refs leave again through clean_up_rescues and expire_remote_rescues, which share one
 * day-based cutoff.
 */
#include "mirror/ref_safety.hpp"

#include <fmt/format.h>

#include <chrono>

#include "engine/task_runner.hpp"
#include "model/local_time.hpp"
#include "model/text.hpp"

namespace kestrin {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBranchPrefix = "refs/heads/";
// Ancestry checks of one job at once: each is a short git process of its
// own, and a job after a busy day has hundreds of them.
constexpr std::size_t kChecksAtOnce = 8;

// "refs/heads/main" becomes "heads/main", the form a ref has inside a rescue name; rescued_ref_of
// puts "refs/" back in front.
std::string_view without_refs_prefix(std::string_view ref) {
  while (ref.starts_with("refs/")) ref.remove_prefix(5);
  return ref;
}

// All six fields are passed whatever the format uses: fmt ignores surplus arguments, so
// rescue_cutoff can print the day alone.
std::string utc_text(Timestamp t, std::string_view format) {
  const CivilTime c = wall_clock(LocalDateTime{t, 0});
  return fmt::format(fmt::runtime(format), c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// One update-ref transaction of instruction lines; an empty list runs nothing.
bool update_refs(const fs::path& folder, const std::string& instructions, CancelToken cancel = {},
                 std::string* failure = nullptr) {
  if (instructions.empty()) return true;
  // Git applies the lines of one such call as a single transaction, so false means that none of
  // the refs changed. Callers rely on this when they update their own records only after success.
  const GitOutput out = run_git(folder, {"update-ref", "--stdin"}, {}, cancel, instructions);
  if (!out.success && failure) *failure = git_error_text(out.stderr_text);
  return out.success;
}

// One fetch of the given refspecs into `folder`; none runs no git.
Status<std::string> fetch_refspecs(const fs::path& folder, const std::string& url, const GitEnv& env,
                                   const std::vector<std::string>& refspecs, CancelToken cancel) {
  // Without a refspec git would not fetch nothing but the remote's HEAD, hence the early return.
  if (refspecs.empty()) return ok_unit;
  // The options keep git from writing FETCH_HEAD and from starting its own maintenance after the
  // fetch.
  std::vector<std::string> args = {"fetch", "--quiet", "--no-write-fetch-head", "--no-auto-maintenance", url};
  args.insert(args.end(), refspecs.begin(), refspecs.end());
  const GitOutput out = run_git(folder, args, env, cancel);
  if (!out.success) return fail(git_error_text(out.stderr_text));
  return ok_unit;
}

}  // namespace

// Tells which of the ids, given one per line, exist as objects in the copy. Git answers a known id
// with the id alone and an unknown one with "id missing", so a line with a blank in it is left
// out. If git fails without output the set is empty, which reads as "none held".
std::set<std::string> held_objects(const fs::path& folder, const std::string& ids, CancelToken cancel) {
  if (ids.empty()) return {};
  const GitOutput out = run_git(folder, {"cat-file", "--batch-check=%(objectname)"}, {}, cancel, ids);
  std::set<std::string> held;
  for (std::string_view line : git_output_lines(out.stdout_text))
    if (!line.empty() && line.find(' ') == std::string_view::npos) held.emplace(line);
  return held;
}

// False covers more than "not an ancestor": a missing object or a git that fails gives it too.
// Callers therefore treat false as "history may be lost" and keep the state. A commit counts as
// its own ancestor.
bool is_ancestor(const fs::path& folder, const std::string& older, const std::string& newer,
                 CancelToken cancel) {
  return run_git(folder, {"merge-base", "--is-ancestor", older, newer}, {}, cancel).success;
}

// A cursor over the sorted map: `at` is moved past the branch before its name is returned, so the
// next call goes on behind it. The first call may start at begin(); names that sort before the
// branches are jumped over. After the last branch `at` is end(), and further calls keep giving
// nothing.
std::optional<std::string> next_vanished_branch(const RefMap& previous, const RefMap& current,
                                                RefMap::const_iterator& at) {
  if (at != previous.end() && at->first < kBranchPrefix)
    at = previous.lower_bound(std::string(kBranchPrefix));
  for (; at != previous.end() && at->first.starts_with(kBranchPrefix); ++at) {
    if (current.contains(at->first)) continue;
    std::string name = at->first.substr(kBranchPrefix.size());
    ++at;
    return name;
  }
  at = previous.end();
  return std::nullopt;
}

// Compares branches only; tags and other refs do not count. The lost names are filled in even when
// the verdict is to go on. A renamed branch counts as lost, since its old name is gone.
ShrinkVerdict shrink_guard(const RefMap& previous, const RefMap& current, std::uint32_t percent,
                           bool accept) {
  auto count_branches = [](const RefMap& refs) {
    std::size_t n = 0;
    for (auto it = refs.lower_bound(std::string(kBranchPrefix));
         it != refs.end() && it->first.starts_with(kBranchPrefix); ++it)
      ++n;
    return n;
  };
  ShrinkVerdict verdict;
  const std::size_t before = count_branches(previous);
  auto at = previous.begin();
  while (auto name = next_vanished_branch(previous, current, at)) verdict.lost.push_back(std::move(*name));
  const std::size_t lost = verdict.lost.size();
  // The order matters. No earlier branches means nothing to lose, and it also keeps the division
  // below from dividing by zero. Losing the last branch stops even when it was the only one,
  // before the rule that lets a single loss pass. The share is rounded down: 3 lost of 10 gives
  // 30, which stops at a limit of 30 but not at 31; 2 of 7 gives 28.
  if (accept || before == 0)
    verdict.stop = false;
  else if (count_branches(current) == 0)
    verdict.stop = true;
  else if (lost < 2)
    verdict.stop = false;
  else
    verdict.stop = lost * 100 / before >= percent;
  if (verdict.stop)
    verdict.text = fmt::format(
        fmt::runtime(
            pick_text("Am Arbeitsort fehlen plötzlich {} von {} Branches. Nichts übernommen – bitte prüfen.",
                      "{} of {} branches vanished at the working location. Nothing was taken over – "
                      "please check.")),
        lost, before);
  return verdict;
}

// The fixed width with leading zeros makes the order of the texts the order in time;
// rescue_expired depends on that.
std::string rescue_stamp(Timestamp now) { return utc_text(now, "{:04}{:02}{:02}-{:02}{:02}{:02}"); }

// The label must hold no slash, because rescued_ref_of finds the ref behind the second one. The
// ref itself may have as many as it likes.
std::string rescue_ref_name(std::string_view stamp, std::string_view label, std::string_view ref) {
  return fmt::format("{}{}/{}/{}", kRescuePrefix, stamp, label, without_refs_prefix(ref));
}

// Names and ids that pass here are pasted into update-ref lines, where a blank or line break would
// begin a new field or instruction. The cast to unsigned char lets the bytes of UTF-8 names
// through, which could otherwise be negative and count as below a blank. The id may be of any
// length, as long as it is hex.
bool is_plain_ref(std::string_view name, std::string_view id) {
  if (!name.starts_with("refs/") || id.empty()) return false;
  for (const char c : name)
    if (static_cast<unsigned char>(c) <= ' ' || c == '\x7f') return false;
  for (const char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Undoes rescue_ref_name for a name without the prefix: "stamp/label/heads/main" gives
// "refs/heads/main". With fewer than two slashes, or nothing behind the second, there is no ref to
// give back.
std::optional<std::string> rescued_ref_of(std::string_view below_prefix) {
  const std::size_t stamp_end = below_prefix.find('/');
  if (stamp_end == std::string_view::npos) return std::nullopt;
  const std::size_t label_end = below_prefix.find('/', stamp_end + 1);
  if (label_end == std::string_view::npos || label_end + 1 == below_prefix.size()) return std::nullopt;
  return "refs/" + std::string(below_prefix.substr(label_end + 1));
}

// Stamp and label are dropped, so a state rescued several times is one entry, and a state kept
// under one label counts as kept for the others too.
KeptStates kept_states(const std::vector<std::pair<std::string, std::string>>& rescued) {
  KeptStates kept;
  for (const auto& [name, id] : rescued)
    if (auto ref = rescued_ref_of(name)) kept.emplace(std::move(*ref), id);
  return kept;
}

RefMap plain_refs(const RefMap& refs) {
  RefMap out;
  for (const auto& [name, id] : refs)
    if (is_plain_ref(name, id)) out.emplace_hint(out.end(), name, id);
  return out;
}

// Gives each previous state whose ref is gone or has changed in `current` a rescue ref, unless
// that state is kept already. Whether a changed ref merely moved forward is not asked here;
// settle_rescue finds out and takes the needless rescue refs away again.
LocalRescue rescue_before_fetch(const fs::path& folder, const RefMap& previous, const RefMap& current,
                                Timestamp now, CancelToken cancel) {
  LocalRescue rescue;
  // settle_rescue reuses this stamp, so the rescue refs of both steps stand under the same one.
  rescue.stamp = rescue_stamp(now);
  bool listed = false;
  KeptStates pending;
  std::string instructions;
  for (const auto& [name, id] : previous) {
    const auto it = current.find(name);
    if ((it != current.end() && it->second == id) || !is_plain_ref(name, id)) continue;
    // Only a pass with something to keep looks at what is kept already.
    if (!listed) {
      rescue.kept = kept_states(git_list_rescued_refs(folder, cancel));
      listed = true;
    }
    if (rescue.kept.contains({name, id})) continue;
    std::string ref = rescue_ref_name(rescue.stamp, kSourceRescueLabel, name);
    instructions += fmt::format("create {} {}\n", ref, id);
    rescue.made.emplace(name, std::move(ref));
    // Collected apart from `kept`, which may name a state only once its rescue ref is really
    // written.
    pending.emplace(name, id);
  }
  std::string failure;
  if (update_refs(folder, instructions, cancel, &failure)) {
    rescue.kept.merge(pending);
  } else {
    // Nothing was written, for instance because the copy lacks one of the objects. With `made`
    // empty and the states not in `kept`, settle_rescue tries them again, this time with just the
    // objects the copy holds.
    rescue.made.clear();
    rescue.failure = std::move(failure);
  }
  return rescue;
}

// Sorts the previous refs by what became of them. Unchanged or moved forward: the rescue ref made
// for it in this run is dropped. Moved to a state that does not contain the old one: kept and
// returned as rewound. Gone: kept, but not returned. `rescue` must be the object
// rescue_before_fetch filled.
std::vector<std::string> settle_rescue(const fs::path& folder, const RefMap& previous, const RefMap& after,
                                       LocalRescue& rescue) {
  // Points into `previous` and `after`, which stay untouched for the whole call.
  struct Moved {
    const std::string* name;
    const std::string* before;
    const std::string* now;
    bool contained = false;
  };
  std::vector<Moved> moved;
  std::vector<std::pair<const std::string*, const std::string*>> lost;  // (ref, previous id), in name order
  std::string deletions;
  // Touches just the refs in `made`, so rescue refs from earlier runs stay. Naming the id makes
  // git refuse the delete if the ref holds something else by then.
  auto drop_own_rescue = [&](const std::string& name, const std::string& id) {
    const auto made = rescue.made.find(name);
    if (made == rescue.made.end()) return;
    deletions += fmt::format("delete {} {}\n", made->second, id);
    rescue.made.erase(made);
  };
  for (const auto& [name, id] : previous) {
    if (!is_plain_ref(name, id)) continue;
    const auto it = after.find(name);
    if (it == after.end()) {
      lost.emplace_back(&name, &id);
    } else if (it->second == id) {
      drop_own_rescue(name, id);  // kept as it was (not pruned)
    } else {
      moved.push_back({&name, &id, &it->second});
    }
  }
  // Each check writes the flag of its own element and the vector no longer grows, so no lock is
  // needed. A check that fails for whatever reason counts as a rewind, and none of them is given a
  // cancel token.
  run_in_slots(moved.size(), kChecksAtOnce, [&](std::size_t i) {
    moved[i].contained = is_ancestor(folder, *moved[i].before, *moved[i].now);
  });

  std::vector<std::string> rewound;
  std::vector<std::pair<const std::string*, const std::string*>> to_keep;
  for (const Moved& m : moved) {
    if (m.contained) {
      drop_own_rescue(*m.name, *m.before);
      continue;
    }
    // Notes refs get their old state kept like the others, but are not reported, so a caller
    // passing this list to reset_rewound leaves them where they moved.
    if (!m.name->starts_with("refs/notes/")) rewound.push_back(*m.name);
    to_keep.emplace_back(m.name, m.before);
  }
  to_keep.insert(to_keep.end(), lost.begin(), lost.end());
  // Only states the copy holds can be kept (in an interim copy many are not);
  // one git process asks which, one writes their rescue refs.
  std::string wanted;
  // Several refs can point at the same commit; its id is asked for once.
  std::set<std::string> asked;
  for (const auto& [name, id] : to_keep)
    if (!rescue.kept.contains({*name, *id}) && asked.insert(*id).second) wanted += *id + "\n";
  if (!wanted.empty()) {
    const std::set<std::string> held = held_objects(folder, wanted);
    std::string instructions;
    std::vector<std::pair<std::string, std::string>> kept;  // (ref, rescue ref)
    KeptStates pending;
    for (const auto& [name, id] : to_keep) {
      // One object the copy lacks would make git refuse the whole transaction, and the states it
      // does hold would go unkept with it.
      if (!held.contains(*id) || rescue.kept.contains({*name, *id})) continue;
      std::string ref = rescue_ref_name(rescue.stamp, kSourceRescueLabel, *name);
      instructions += fmt::format("create {} {}\n", ref, *id);
      kept.emplace_back(*name, std::move(ref));
      pending.emplace(*name, *id);
    }
    // The records follow only after git has written the refs. The deletions collected above run
    // after this in a transaction of their own, so a failure in one does not undo the other.
    if (update_refs(folder, instructions)) {
      rescue.kept.merge(pending);
      for (auto& [name, ref] : kept) rescue.made.insert_or_assign(name, std::move(ref));
    }
  }
  (void)update_refs(folder, deletions);
  return rewound;
}

// Puts the named refs back to their ids in `previous`. The update lines name no expected old
// value, so they overwrite whatever the fetch left there. Names that `previous` does not know are
// skipped.
void reset_rewound(const fs::path& folder, const RefMap& previous, const std::vector<std::string>& rewound) {
  std::string instructions;
  for (const std::string& name : rewound)
    if (const auto it = previous.find(name); it != previous.end() && is_plain_ref(name, it->second))
      instructions += fmt::format("update {} {}\n", name, it->second);
  if (update_refs(folder, instructions)) return;
  // One state the copy lacks fails the whole transaction; the others still go back.
  for (const std::string& name : rewound)
    if (const auto it = previous.find(name); it != previous.end() && is_plain_ref(name, it->second))
      (void)run_git(folder, {"update-ref", name, it->second});
}

// Each delete names the id just listed. If a ref moves in between, git refuses the transaction and
// all of them stay.
void delete_copied_refs(const fs::path& folder) {
  std::string instructions;
  for (const auto& [name, id] : git_list_refs(folder))
    if (is_plain_ref(name, id)) instructions += fmt::format("delete {} {}\n", name, id);
  (void)update_refs(folder, instructions);
}

std::string rewound_stop_text(std::size_t count) {
  return fmt::format(fmt::runtime(pick_text(
                         "{} Branch(es)/Tag(s) am Arbeitsort sind auf einen älteren oder umgeschriebenen "
                         "Stand gesprungen. Die Sicherungen behalten den neueren Stand – bitte prüfen.",
                         "{} branch(es)/tag(s) at the working location jumped back to an older or rewritten "
                         "state. Backups keep the newer state – please check.")),
                     count);
}

// The product is formed in 64 bits; in 32 bits it would wrap from 49,711 days on. The time of day
// is cut off, so the limit is a whole UTC day.
std::string rescue_cutoff(std::uint32_t days, Timestamp now) {
  return utc_text(now - std::chrono::seconds(std::int64_t{days} * 86'400), "{:04}{:02}{:02}");
}

// Compares the first eight characters, the day, as text. A state stamped on the cutoff day stays,
// one from the day before has expired. A stamp of fewer than eight characters does not expire.
bool rescue_expired(std::string_view below_prefix, std::string_view cutoff) {
  const std::string_view stamp = below_prefix.substr(0, below_prefix.find('/'));
  return stamp.size() > 7 && stamp.substr(0, 8) < cutoff;
}

// Rescue refs go for two reasons: their age, under whatever label, or, for those of the working
// location, because the ref they were saved from contains their state again. Rescues under other
// labels leave by age alone.
void clean_up_rescues(const fs::path& folder, std::uint32_t days, Timestamp now, CancelToken cancel) {
  const std::string cutoff = rescue_cutoff(days, now);
  const GitOutput out = run_git(
      folder, {"for-each-ref", "--format=%(refname)\t%(objectname)", std::string(kRescuePrefix)}, {}, cancel);
  struct Overtaken {
    // Both views point into the text of `out`, which has to live as long as the candidates.
    std::string_view rescue;  // the full name
    std::string_view id;
    std::string ref;
    bool contained = false;
  };
  std::vector<Overtaken> candidates;
  std::string instructions;
  for (std::string_view line : git_output_lines(out.stdout_text)) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string_view full = line.substr(0, tab);
    std::string_view rest = full;
    while (rest.starts_with(kRescuePrefix)) rest.remove_prefix(kRescuePrefix.size());
    if (rescue_expired(rest, cutoff)) {
      instructions += fmt::format("delete {}\n", full);
      continue;
    }
    // Without a slash find gives npos, and adding 1 wraps it to 0, which marks a name without a
    // label. The slash added to the label below makes it match as a whole, not as the start of a
    // longer one.
    const std::size_t label_at = rest.find('/') + 1;
    if (label_at == 0 || !rest.substr(label_at).starts_with(std::string(kSourceRescueLabel) + "/")) continue;
    if (auto ref = rescued_ref_of(rest)) candidates.push_back({full, line.substr(tab + 1), std::move(*ref)});
  }
  if (!candidates.empty()) {
    const RefMap refs = git_list_refs(folder, cancel);
    std::vector<std::pair<Overtaken*, const std::string*>> checks;
    // From here on `candidates` must not grow, because `checks` holds pointers to its elements.
    for (Overtaken& c : candidates) {
      const auto it = refs.find(c.ref);
      // With the ref gone, its rescue may be the last thing holding the state, so it stays until
      // its age removes it.
      if (it == refs.end()) continue;
      if (it->second == c.id)
        c.contained = true;
      else
        checks.emplace_back(&c, &it->second);
    }
    run_in_slots(checks.size(), kChecksAtOnce, [&](std::size_t i) {
      checks[i].first->contained =
          is_ancestor(folder, std::string(checks[i].first->id), *checks[i].second, cancel);
    });
    for (const Overtaken& c : candidates)
      if (c.contained) instructions += fmt::format("delete {} {}\n", c.rescue, c.id);
  }
  // After a cancel nothing is deleted, not even what has expired; it stays for a later call.
  if (cancel.cancelled()) return;
  (void)update_refs(folder, instructions, cancel);
}

// Steps through `names` one refspec at a time, with `at` moved on before a name is judged, so
// skipped names are not seen again. A ref the remote does not have needs no rescue, nor does one
// whose present state is kept. "refs/heads/main" gives "+refs/heads/main:" followed by its rescue
// name.
std::optional<std::string> next_rescue_refspec(const std::vector<std::string>& names, std::size_t& at,
                                               const RefMap& remote, const KeptStates& kept,
                                               std::string_view stamp, std::string_view label) {
  while (at < names.size()) {
    const std::string& name = names[at++];
    const auto it = remote.find(name);
    if (it == remote.end() || kept.contains({name, it->second}) || !is_plain_ref(name, it->second)) continue;
    return fmt::format("+{}:{}", name, rescue_ref_name(stamp, label, name));
  }
  return std::nullopt;
}

// What is kept already is read from the copy, not from the remote. If nothing is left to rescue,
// no fetch runs and the result is a success.
Status<std::string> rescue_remote_refs(const fs::path& folder, const std::string& url, const GitEnv& env,
                                       std::string_view label, const std::vector<std::string>& names,
                                       const RefMap& remote, Timestamp now, CancelToken cancel) {
  const KeptStates kept = kept_states(git_list_rescued_refs(folder, cancel));
  const std::string stamp = rescue_stamp(now);
  std::vector<std::string> refspecs;
  std::size_t at = 0;
  while (auto refspec = next_rescue_refspec(names, at, remote, kept, stamp, label))
    refspecs.push_back(std::move(*refspec));
  return fetch_refspecs(folder, url, env, refspecs, cancel);
}

// Here the remote's own rescue refs decide what is kept, so a state that is rescued only in the
// copy is still written to the remote. The copy serves as the way there: the states are fetched
// into it under their rescue names and pushed from it under the same ones.
Status<std::string> rescue_on_remote(const fs::path& folder, const std::string& url, const GitEnv& env,
                                     std::string_view label, const std::vector<std::string>& names,
                                     const RefMap& remote, const RefMap& remote_rescued, Timestamp now,
                                     CancelToken cancel) {
  KeptStates kept;
  // These names are full, so the prefix comes off first; rescued_ref_of expects to start at the
  // stamp.
  for (const auto& [full, id] : remote_rescued)
    if (full.starts_with(kRescuePrefix))
      if (auto ref = rescued_ref_of(std::string_view(full).substr(kRescuePrefix.size())))
        kept.emplace(std::move(*ref), id);
  const std::string stamp = rescue_stamp(now);
  std::vector<std::string> fetched;
  std::vector<std::string> pushed;
  RefMap absent;  // each rescue ref only where the remote has none of that name
  std::size_t at = 0;
  while (auto refspec = next_rescue_refspec(names, at, remote, kept, stamp, label)) {
    // Git allows no colon in a ref name, so the first one separates source and rescue name.
    const std::string rescue = refspec->substr(refspec->find(':') + 1);
    pushed.push_back(rescue + ":" + rescue);
    absent.emplace(rescue, "");
    fetched.push_back(std::move(*refspec));
  }
  // Has to come before the push, which sends the rescue refs out of the copy. If it fails, nothing
  // is pushed.
  if (auto into_copy = fetch_refspecs(folder, url, env, fetched, cancel); !into_copy) return into_copy;
  const PushReport report = git_push_refspecs(folder, url, env, pushed, absent, cancel);
  if (report.success) return ok_unit;
  if (!report.rejected.empty()) return fail(rejected_refs_text(report));
  return fail(report.error.value_or("Git meldet einen Fehler"));
}

// Removes a remote's rescue refs by age alone, judged by the stamp in the name as in
// clean_up_rescues. Refs outside the rescue prefix are passed over, so the remote's ordinary
// branches and tags are not deleted here.
Status<std::string> expire_remote_rescues(const fs::path& folder, const std::string& url, const GitEnv& env,
                                          const RefMap& remote_rescued, std::uint32_t days, Timestamp now,
                                          CancelToken cancel) {
  const std::string cutoff = rescue_cutoff(days, now);
  std::vector<std::string> deletions;
  RefMap leases;
  for (const auto& [full, id] : remote_rescued) {
    if (!full.starts_with(kRescuePrefix) || !is_plain_ref(full, id)) continue;
    if (!rescue_expired(std::string_view(full).substr(kRescuePrefix.size()), cutoff)) continue;
    // A refspec with nothing before the colon deletes the ref on the remote. The lease beside it
    // carries the id seen when the list was made, so a ref that has changed since is rejected
    // instead of deleted.
    deletions.push_back(":" + full);
    leases.emplace(full, id);
  }
  const PushReport report = git_push_refspecs(folder, url, env, deletions, leases, cancel);
  if (report.success) return ok_unit;
  if (!report.rejected.empty()) return fail(rejected_refs_text(report));
  return fail(report.error.value_or("Git meldet einen Fehler"));
}

}  // namespace kestrin
