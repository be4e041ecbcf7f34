#pragma once
// What the mirroring steps share about backup targets: the account behind a
// target with a client for it, the forge of a host, the label a target's
// rescued states are kept under, and pausing a target.
#include <string>
#include <string_view>

#include "engine/engine_state.hpp"
#include "forge/forge_client.hpp"
#include "model/accounts.hpp"

namespace kestrin {

struct TargetAccount {
  Account account;  // a copy, token included
  ForgeClient client;
};

// The connected account of that id with a client built for it, or the text
// why the target cannot be written: the account is gone, its token is
// missing, or the system keyring could not be read (then nothing is known
// about the token, and reconnecting would not help).
Result<TargetAccount> check_target_account(const EngineState& state, std::string_view account_id);

// False only for the public GitHub host (ASCII case ignored): a self-hosted
// GitHub server gets GitLab's user name in the git environment.
bool is_gitlab_host(std::string_view host);

// "sicherung-github-{name}" or "sicherung-gitlab-{name}", the name made safe
// with sanitize_name and then for a ref component: a blank becomes "_", a "."
// right after a "." becomes "_", and a final ".lock" becomes "_lock".
std::string rescue_label(ForgeKind forge, std::string_view target_name);

// Sets the target's paused flag; an unknown repository or target changes
// nothing and is not reported. Saves and tells the page either way.
void apply_target_paused(EngineState& state, const std::string& repo_id, const std::string& target_id,
                         bool paused);

}  // namespace kestrin
