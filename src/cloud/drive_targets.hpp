#pragma once
// The small changes of a repository's Drive targets: adding one, changing its
// options, recording an upload and adding a history line. Targets are found
// again by repository id and target id each time, because either can go while
// a pass runs; a change for one that is gone is dropped without a failure.
#include <cstdint>
#include <string>

#include "engine/engine_state.hpp"
#include "model/drive_target.hpp"
#include "model/result.hpp"
#include "model/timestamp.hpp"

namespace kestrin {

// A keep count held within 1 to 100.
std::uint32_t drive_keep_count(std::uint32_t keep);

// Appends a target for the connected Drive account to the repository, saves
// and tells the page; gives the new target's id ("drive-" and the milliseconds
// of now, moved on by one while the repository already holds that id). Fails
// for an unknown account (before the repository is looked at), an unknown
// repository and a second target on one account; then nothing changes.
Result<std::string> insert_drive_target(EngineState& state, const std::string& repo_id,
                                        const std::string& account_id, std::uint32_t keep, bool releases);

// Sets the target's keep count, releases and paused flags; saves and tells the
// page also when the repository or target is unknown, so a page holding a
// stale row learns that it is gone.
void update_drive_target(EngineState& state, const std::string& repo_id, const std::string& target_id,
                         std::uint32_t keep, bool releases, bool paused);

// Notes the refs fingerprint and bundle name of an upload on the target.
// Saves nothing: the job saves after its pass.
void record_drive_upload(EngineState& state, const std::string& repo_id, const std::string& target_id,
                         const std::string& fingerprint, const std::string& bundle_name);

// Puts the line first in the target's history and drops the oldest beyond 30
// (push_history, as for a mirror target). For a target the caller holds under
// the state lock.
inline void push_drive_history(DriveTarget& target, bool ok, std::string text, Timestamp now) {
  push_history(target.history, ok, std::move(text), now);
}

}  // namespace kestrin
