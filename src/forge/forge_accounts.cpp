/*
 * Normalises the host a user typed, asks the forge who a token belongs to, and decides which
 * stored token a request may carry. check_forge_account builds an account whose id joins the
 * normalised host and the lower-case login; account_token later uses that id to confirm that the
 * account's host still fits. forge_client_for_repo derives the forge from the repository's host
 * and hands the chosen token to the client. No state is kept here: accounts and settings are
 * passed in.
 */
#include "forge/forge_accounts.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "model/services.hpp"
#include "model/text.hpp"

namespace kestrin {
namespace {

// The cast to unsigned char is needed because std::isspace is undefined for the negative values a
// plain char can give for UTF-8 bytes. The result points into the caller's text and must not
// outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

bool visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); });
}

}  // namespace

std::string normalize_account_host(ForgeKind forge, std::string_view host) {
  std::string_view h = trim(host);
  // A scheme is no part of a host, however it is written.
  while (starts_with_ascii_ci(h, "https://")) h.remove_prefix(8);
  while (starts_with_ascii_ci(h, "http://")) h.remove_prefix(7);
  while (!h.empty() && h.back() == '/') h.remove_suffix(1);
  std::string out = lowercase(h);
  if (out.empty()) out = forge == ForgeKind::github ? services().github_host : services().gitlab_host;
  return out;
}

std::string invalid_server_name_text(std::string_view host) {
  return fmt::format(fmt::runtime(pick_text("\u201E{}\u201C ist kein gültiger Servername.",
                                            "\u201C{}\u201D isn\u2019t a valid server name.")),
                     host);
}

std::vector<std::string> missing_github_scopes(const std::string* scopes_header) {
  std::vector<std::string> missing;
  if (!scopes_header || !visible_ascii(*scopes_header)) return missing;
  std::vector<std::string_view> granted;
  std::string_view rest = *scopes_header;
  // Splits at commas: "repo, workflow" gives "repo" and "workflow". An empty header gives one
  // empty entry, which matches no scope.
  while (true) {
    const size_t comma = rest.find(',');
    granted.push_back(trim(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Whole entries are compared, so "public_repo" does not count as "repo".
  for (auto scope : kRequiredGithubScopes)
    if (std::find(granted.begin(), granted.end(), scope) == granted.end()) missing.emplace_back(scope);
  return missing;
}

Result<Account> check_forge_account(ForgeKind forge, std::string_view host, std::string_view token,
                                    const Clock& clock) {
  const std::string normal_host = normalize_account_host(forge, host);
  const std::string normal_token(trim(token));
  if (normal_token.empty())
    return fail(pick_text("Bitte einen Zugangsschlüssel einfügen.", "Please paste an access token."));
  const ForgeClient client = new_forge_client(forge, normal_host, normal_token);
  auto user = forge_request_json(client, "GET", "/user");
  if (!user) return fail(user.error());

  Account a;
  a.login = forge_json::text(*user, forge == ForgeKind::github ? "login" : "username").value_or("");
  a.name = forge_json::text(*user, "name");
  a.avatar_url = forge_json::text(*user, "avatar_url");
  // The same address is asked a second time because forge_request_json hands back only the parsed
  // body, while the scopes stand in a reply header.
  if (forge == ForgeKind::github) {
    // Only the header matters; a failed or odd reply leaves no scope missing.
    auto reply = forge_send(client, forge_request(client, "GET", forge_api_base(client) + "/user"));
    if (reply) a.missing_scopes = missing_github_scopes(reply->header("x-oauth-scopes"));
  }
  // Both parts are lower case, so login "Ann" on host "h" gives the id "h:ann" however it was
  // typed, while a.login keeps the forge's spelling.
  a.id = normal_host + ":" + lowercase(a.login);
  a.forge = forge;
  a.host = normal_host;
  a.token = Secret::of(normal_token);
  a.added_at = std::chrono::time_point_cast<Timestamp::duration>(clock.now());
  return a;
}

std::optional<std::string> account_token(const std::vector<Account>& accounts,
                                         const std::optional<std::string>& account_id,
                                         std::string_view host) {
  // A token goes only to the host of its own account, whatever the records name: the account by id
  // counts only when it is on `host`, and no account counts whose host is not the one its id names.
  if (account_id)
    if (const Account* a = find_account(accounts, *account_id);
        a && account_host_matches_id(*a) && ascii_iequals(a->host, host))
      if (auto t = trimmed_secret(a->token)) return std::string(*t);
  // Also reached when the account named by id has a blank token. The first account that fits the
  // host decides: if its token is blank the answer is none, and later accounts on that host are
  // not tried.
  for (const auto& a : accounts) {
    if (!ascii_iequals(a.host, host) || !account_host_matches_id(a)) continue;
    auto t = trimmed_secret(a.token);
    return t ? std::optional<std::string>(*t) : std::nullopt;
  }
  return std::nullopt;
}

// The pointer leads into `accounts` and is valid only until that vector changes. Ids are compared
// byte for byte, and null means no match.
const Account* find_account(const std::vector<Account>& accounts, std::string_view id) {
  for (const auto& a : accounts)
    if (a.id == id) return &a;
  return nullptr;
}

std::string forge_display_name(ForgeKind forge, std::string_view host) {
  if (forge == ForgeKind::github && is_github_host(host)) return "GitHub";
  if (forge == ForgeKind::gitlab && ascii_iequals(host, services().gitlab_host)) return "GitLab";
  return std::string(host);
}

ForgeClient forge_client_for_repo(const Settings& settings, const RepoEntry& repo) {
  const ForgeKind forge = is_github_host(repo.host) ? ForgeKind::github : ForgeKind::gitlab;
  return new_forge_client(forge, repo.host, account_token(settings.accounts, repo.source_account, repo.host));
}

}  // namespace kestrin
