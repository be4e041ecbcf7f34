/*
 * Settles what a backup target needs around its write: the account and client to write with, the
 * label its rescued states are filed under, and its paused flag. check_target_account works on a
 * snapshot of the settings and hands out copies, so its result stays valid when the settings
 * change later. apply_target_paused is the one that changes shared state: it edits the config,
 * then saves, then tells the page.
 */
#include "mirror/mirror_targets.hpp"

#include "forge/forge_accounts.hpp"
#include "model/services.hpp"
#include "model/text.hpp"

namespace kestrin {

Result<TargetAccount> check_target_account(const EngineState& state, std::string_view account_id) {
  const Settings settings = state.settings_snapshot();
  const Account* account = find_account(settings.accounts, account_id);
  if (!account) {
    return fail(pick_text("Das Konto der Sicherung ist nicht mehr verbunden.",
                          "The backup's account is no longer connected."));
  }
  // Checked before the token is looked at, so no client is built for an account whose host does
  // not match its id.
  if (!account_host_matches_id(*account)) return fail(account_host_mismatch_text());
  if (account->token.is_unknown()) {
    return fail(pick_text(
        "Der Schlüsselbund des Systems ist nicht erreichbar – der Zugangsschlüssel lässt sich nicht lesen.",
        "The system keyring can’t be reached – the access token can’t be read."));
  }
  ForgeClient client = new_forge_client(
      account->forge, account->host,
      account->token.get() ? std::optional<std::string>(*account->token.get()) : std::nullopt);
  if (!client.token) {
    return fail(pick_text("Für dieses Konto fehlt der Zugangsschlüssel. Bitte unter Konten neu verbinden.",
                          "This account has no access token. Please reconnect it under Accounts."));
  }
  return TargetAccount{clone_account(*account), std::move(client)};
}

bool is_gitlab_host(std::string_view host) { return !is_github_host(host); }

// The dot rule looks at the text built so far, not at the input: if sanitize_name leaves
// "a...b.lock" as it is, the component becomes "a._.b_lock". The fixed text put in front also
// keeps the component from starting with a dot, which git refuses as well.
std::string rescue_label(ForgeKind forge, std::string_view target_name) {
  const std::string safe = sanitize_name(target_name);
  std::string component;
  component.reserve(safe.size());
  for (char c : safe) {
    // Git refuses blanks and ".." in a ref name.
    if (c == ' ' || (c == '.' && !component.empty() && component.back() == '.'))
      component += '_';
    else
      component += c;
  }
  // A component ending in ".lock" would look like git's own lock file.
  if (component.ends_with(".lock")) component.replace(component.size() - 5, 1, "_");
  return "sicherung-" + std::string(forge_kind_name(forge)) + "-" + component;
}

void apply_target_paused(EngineState& state, const std::string& repo_id, const std::string& target_id,
                         bool paused) {
  state.config.with([&](AppConfig& c) {
    if (RepoEntry* repo = find_repo_entry(c.repos, repo_id))
      if (MirrorTarget* target = find_target_entry(repo->targets, target_id)) target->paused = paused;
  });
  (void)save_config(state);
  state.repo_updated(repo_id);
}

}  // namespace kestrin
