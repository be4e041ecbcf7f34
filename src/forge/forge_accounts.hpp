#pragma once
// Forge accounts: what a token belongs to, which token a repository's requests
// use, and the forge client for a repository. Recording a checked account in
// the settings (and saving them) is the caller's.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "forge/forge_client.hpp"
#include "model/accounts.hpp"
#include "model/clock.hpp"
#include "model/repo_entry.hpp"
#include "model/settings.hpp"

namespace kestrin {

// The scopes a GitHub token is checked for, in this order.
inline constexpr std::array<std::string_view, 2> kRequiredGithubScopes = {"repo", "workflow"};

// The host as the user typed it, without blanks, leading "https://" or
// "http://" (in any letter case) or trailing "/", in lower case; empty gives
// the forge's public host.
std::string normalize_account_host(ForgeKind forge, std::string_view host);

// "„{host}“ ist kein gültiger Servername." in the language of the moment.
std::string invalid_server_name_text(std::string_view host);

// The required scopes a GitHub token lacks by its "x-oauth-scopes" header.
// None are missing when there is no header or it holds more than visible
// ASCII; an empty header lacks them all.
std::vector<std::string> missing_github_scopes(const std::string* scopes_header);

// Asks the forge who `token` belongs to and builds the account for `host`,
// with its scopes checked on GitHub; nothing is recorded. The error is the
// text for the user (a blank token is refused before anything is sent).
Result<Account> check_forge_account(ForgeKind forge, std::string_view host, std::string_view token,
                                    const Clock& clock);

// The token of the account `account_id` when it is on `host`, else of the first
// account on `host` (ASCII case ignored); a blank token counts as none, and an
// account whose host is not the one its id names counts as absent.
std::optional<std::string> account_token(const std::vector<Account>& accounts,
                                         const std::optional<std::string>& account_id, std::string_view host);

const Account* find_account(const std::vector<Account>& accounts, std::string_view id);
inline Account clone_account(const Account& account) { return account; }

// "GitHub" or "GitLab" for the public hosts, else the host itself.
std::string forge_display_name(ForgeKind forge, std::string_view host);

// The client for a repository's own forge with the token its account gives;
// `settings` is a copy taken under the state lock. Only the public GitHub
// host counts as GitHub.
ForgeClient forge_client_for_repo(const Settings& settings, const RepoEntry& repo);

}  // namespace kestrin
