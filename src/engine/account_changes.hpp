#pragma once
// What a change of the connected forge accounts means for the repositories: an account leaves only when no
// backup target writes to it, and whether a repository counts as someone else's follows the accounts.
#include <string>

#include "engine/engine_state.hpp"
#include "model/result.hpp"

namespace kestrin {

// Removes the account `account_id` with the rules naming it (as source or target) and every repository's
// link to it as source, keeps the older single-account settings in step, deletes its token from the secret
// store, saves and sends the snapshot. Refused, with nothing changed, while a repository has a mirror target
// on the account: the text names how many repositories do. Call with no lock of the state held.
Status<> remove_forge_account(EngineState& state, const std::string& account_id);

// Sets every repository's `external` anew: false when a connected account has its host and its owner as
// login (ASCII case ignored), else true exactly when it has no source account. Neither saves nor sends: the
// caller does, after whatever else it changed.
void refresh_external_flags(EngineState& state);

}  // namespace kestrin
