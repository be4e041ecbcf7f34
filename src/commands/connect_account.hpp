#pragma once
// Connecting a forge account: the token is checked with the forge, the account
// recorded in the settings (replacing one of the same host and login), the
// user's own repositories on that host marked as not external, the state saved
// and the page sent a fresh snapshot. It lives beside the commands that call it
// because the snapshot is theirs to build.
#include <string_view>

#include "engine/engine_state.hpp"
#include "model/accounts.hpp"
#include "model/result.hpp"

namespace kestrin {

// Blocks on the forge; run it on a command's task with no lock of the state
// held. Gives the account as the forge described it (with its token), or the
// text for the user; on failure nothing is changed, saved, logged or sent. The
// token reaches only the secret store, through the save.
Result<Account> connect_account(EngineState& state, ForgeKind forge, std::string_view host,
                                std::string_view token);

}  // namespace kestrin
