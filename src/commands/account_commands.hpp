#pragma once
// The page's forge accounts: connecting one with a token (typed in, or taken from the GitHub command line),
// removing one, and listing the repositories of the user or of an owner for the page to offer for adding.
#include <chrono>
#include <optional>
#include <string>

#include "commands/dispatcher.hpp"
#include "engine/engine_state.hpp"
#include "model/accounts.hpp"

namespace kestrin {

// How long the GitHub command line may take to print its token.
inline constexpr std::chrono::seconds kGhTimeLimit{30};
// What it prints beyond this is no token.
inline constexpr std::size_t kGhOutputCap = 64 * 1024;

// The argument `forge`: "github" or "gitlab", else the argument error.
Result<ForgeKind> read_forge_kind_arg(const CommandArgs& args);

// Removes the first account whose host is exactly `host` (no case folding), when there is one; a refusal
// goes to the activity log as a warning instead of to the caller. Otherwise logs that the host was
// disconnected. Never fails.
void disconnect_forge_host(EngineState& state, const std::string& host);

// The follow-up of a connect: every repository whose last check failed is tried again with the new token,
// on a task of its own.
void connect_refresh_task(EngineState& state);

// The token the GitHub command line keeps for the public GitHub host, asked for with
// "gh auth token --hostname <host>"; the error is the text for the user.
Result<std::string> read_gh_token();

// Lets tests shorten the GitHub command line's time limit; gives the previous one.
std::chrono::milliseconds set_gh_time_limit(std::chrono::milliseconds limit);

// Registers the account commands: github_connect, gitlab_connect, account_connect, account_import_gh,
// list_my_repos and list_owner_repos as tasks; account_remove, github_disconnect and gitlab_disconnect on
// the UI thread.
void add_account_commands(CommandTable& table);

}  // namespace kestrin
