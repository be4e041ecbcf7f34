#pragma once
// What keeps mirroring from losing history. Refs are copied with force, so a
// branch deleted or rewritten at the working location would vanish from the
// local copy and, with the next push, from every backup. Three guards stand
// in the way: the shrink guard refuses a working location that suddenly lost
// many branches; the rewound check stops a job whose refs jumped to a state
// that does not contain the previous one; and rescue refs keep every state
// that is about to be replaced or deleted, below "refs/kestrin-gerettet/"
// with the date of the rescue and who lost it, until they are old enough to
// go.
//
// Every git call here works on one repository's copy, which the caller holds
// claimed.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mirror/git_commands.hpp"
#include "model/timestamp.hpp"

namespace kestrin {

// Who lost a state the mirror job keeps: the working location.
inline constexpr std::string_view kSourceRescueLabel = "arbeitsort";

struct ShrinkVerdict {
  bool stop = false;
  std::string text;               // with stop, in the user's language
  std::vector<std::string> lost;  // the vanished branches without "refs/heads/", in byte order
};

// The next branch of `previous`, from `at` on, that `current` lacks, without
// "refs/heads/"; `at` (start with previous.begin()) moves past it. None when
// there is no further one.
std::optional<std::string> next_vanished_branch(const RefMap& previous, const RefMap& current,
                                                RefMap::const_iterator& at);

// Only branches count. Go on with `accept`, with no previous branch, or when
// fewer than two vanished; stop when no branch is left or the vanished share
// (whole percent, rounded down) reaches `percent`.
ShrinkVerdict shrink_guard(const RefMap& previous, const RefMap& current, std::uint32_t percent, bool accept);

// "%Y%m%d-%H%M%S" of `now` in UTC: one per rescue pass, shared by its refs.
std::string rescue_stamp(Timestamp now);
// "refs/kestrin-gerettet/{stamp}/{label}/" and `ref` without its leading "refs/" (every repetition).
std::string rescue_ref_name(std::string_view stamp, std::string_view label, std::string_view ref);

// Whether a ref map entry read from the state file may reach a git command
// line or an update-ref instruction: a name below "refs/" without blanks or
// control characters, and an object id of hexadecimal digits.
bool is_plain_ref(std::string_view name, std::string_view id);
// The entries of `refs` that pass is_plain_ref.
RefMap plain_refs(const RefMap& refs);

// The object ids of `ids` (one a line, each a plain id) that the repository
// holds; one git for all of them.
std::set<std::string> held_objects(const std::filesystem::path& folder, const std::string& ids,
                                   CancelToken cancel = {});
// Whether the commit `older` is contained in `newer`; any failure (an object
// the repository lacks, one that is no commit) counts as not contained.
bool is_ancestor(const std::filesystem::path& folder, const std::string& older, const std::string& newer,
                 CancelToken cancel = {});

// (full ref name, object id) of every state some rescue ref keeps for that
// ref. A state counts as kept per ref: the one rescue ref of a commit that
// two branches shared names only one of them, and the rescued states would
// never show that the other one lost it.
using KeptStates = std::set<std::pair<std::string, std::string>>;

// The ref a rescue ref keeps a state of, from its name below the rescue
// prefix ("{stamp}/{label}/heads/main" → "refs/heads/main"); none for a name
// without stamp and label.
std::optional<std::string> rescued_ref_of(std::string_view below_prefix);
// The states that rescue refs (names below the prefix, object ids) keep.
KeptStates kept_states(const std::vector<std::pair<std::string, std::string>>& rescued);

// One rescue pass over a local copy.
struct LocalRescue {
  std::string stamp;
  RefMap made;                         // rescued ref → the rescue ref this pass made for it
  KeptStates kept;                     // what rescue refs keep, those of this pass included
  std::optional<std::string> failure;  // git's text when the rescue refs could not be written
};

// Before a fetch replaces or prunes anything: every ref of `previous` that
// `current` lacks or holds with another id gets a rescue ref under
// `kSourceRescueLabel`, unless a rescue ref already keeps that state of that
// ref. One git process writes them all, or none (a previous state the copy
// does not hold fails the pass).
LocalRescue rescue_before_fetch(const std::filesystem::path& folder, const RefMap& previous,
                                const RefMap& current, Timestamp now, CancelToken cancel = {});

// After the fetch (`after` = the copy's refs now): the rewound refs of
// `previous` in name order, those whose new state does not contain the
// previous one (a state the copy lacks counts as not contained); rewritten
// notes are never counted. A previous state that left the copy without a
// rescue ref gets one now, when the copy holds it (results ignored). The
// rescue refs `rescue` made for refs whose previous state the copy still
// contains are deleted again. Its git calls are not cancelled, so a cancel
// never leaves a rewind unnoticed in the copy.
std::vector<std::string> settle_rescue(const std::filesystem::path& folder, const RefMap& previous,
                                       const RefMap& after, LocalRescue& rescue);

// Puts each rewound ref back to its previous state (results ignored).
void reset_rewound(const std::filesystem::path& folder, const RefMap& previous,
                   const std::vector<std::string>& rewound);

// Deletes every branch, tag and notes ref of the copy (results ignored).
void delete_copied_refs(const std::filesystem::path& folder);

// "{n} Branch(es)/Tag(s) am Arbeitsort sind auf einen älteren …" in the user's language.
std::string rewound_stop_text(std::size_t count);

// "%Y%m%d" of the UTC day of `now` minus `days` days: rescue refs dated
// before it go.
std::string rescue_cutoff(std::uint32_t days, Timestamp now);
// Whether a rescue ref (its name below the prefix) is dated before `cutoff`;
// a name whose first part is shorter than a date never is.
bool rescue_expired(std::string_view below_prefix, std::string_view cutoff);

// Deletes the rescue refs dated before the UTC day of `now` minus `days`
// days, and those of the working location (`kSourceRescueLabel`) whose state
// the copy's ref of the same name holds or contains: a job stopped between
// its rescue and the fetch leaves them for branches that only moved forward,
// and nothing is lost without them. Names whose first part is shorter than a
// date stay for their days.
void clean_up_rescues(const std::filesystem::path& folder, std::uint32_t days, Timestamp now,
                      CancelToken cancel = {});

// The next of `names`, from `at` on, whose state in `remote` is to be
// rescued (it is there and no rescue ref keeps that state of that ref), as
// the refspec "+{name}:refs/kestrin-gerettet/{stamp}/{label}/{name without
// refs/}"; `at` moves past it. None when there is no further one.
std::optional<std::string> next_rescue_refspec(const std::vector<std::string>& names, std::size_t& at,
                                               const RefMap& remote, const KeptStates& kept,
                                               std::string_view stamp, std::string_view label);

// Fetches the states `remote` holds for `names` into the copy below the
// rescue namespace under `label`, before they are overwritten at that
// remote; states already kept are skipped, and with nothing to fetch no git
// runs. The failure is git's text.
Status<std::string> rescue_remote_refs(const std::filesystem::path& folder, const std::string& url,
                                       const GitEnv& env, std::string_view label,
                                       const std::vector<std::string>& names, const RefMap& remote,
                                       Timestamp now, CancelToken cancel = {});

// Keeps the states `remote` holds for `names` on that remote itself, for a
// copy that does not outlast the job: each is fetched into the copy below the
// rescue namespace under `label` and pushed back under the same name (the
// remote holds its objects already). States a rescue ref of the remote
// (`remote_rescued`, full names) keeps for the same ref are skipped; with
// nothing to keep no git runs. The failure is git's text, or the refused
// rescue refs with git's summaries.
Status<std::string> rescue_on_remote(const std::filesystem::path& folder, const std::string& url,
                                     const GitEnv& env, std::string_view label,
                                     const std::vector<std::string>& names, const RefMap& remote,
                                     const RefMap& remote_rescued, Timestamp now, CancelToken cancel = {});

// Deletes the rescue refs of a remote (`remote_rescued`, full names) dated
// before the UTC day of `now` minus `days` days, each only while the remote
// still holds the state it was read with; pushed from `folder`. With none to
// delete no git runs.
Status<std::string> expire_remote_rescues(const std::filesystem::path& folder, const std::string& url,
                                          const GitEnv& env, const RefMap& remote_rescued, std::uint32_t days,
                                          Timestamp now, CancelToken cancel = {});

}  // namespace kestrin
