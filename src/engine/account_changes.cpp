/*
 * Keeps repositories and connected accounts consistent when the accounts change. A removal runs in
 * two stages: one callback under the state lock counts the uses and edits the settings, then
 * secret store, log, save and snapshot follow with the lock released. The external flags are a
 * separate pass over the repositories.
 */
#include "engine/account_changes.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "model/secret_store.hpp"
#include "model/settings.hpp"
#include "model/state_file.hpp"
#include "model/text.hpp"

namespace kestrin {

Status<> remove_forge_account(EngineState& state, const std::string& account_id) {
  // Check and removal share one lock, so no backup can start using the account in between. The
  // callback returns 0 once the account is removed, otherwise the number of repositories that
  // block it: with two repositories on the account, one of them with two targets there, it returns
  // 2 and nothing is edited.
  const std::size_t in_use = state.config.with([&](AppConfig& c) -> std::size_t {
    const auto uses_account = [&](const RepoEntry& r) {
      return std::any_of(r.targets.begin(), r.targets.end(),
                         [&](const MirrorTarget& t) { return t.account == account_id; });
    };
    // Repositories, not targets: one with two backups on the account counts once.
    const auto n = static_cast<std::size_t>(std::count_if(c.repos.begin(), c.repos.end(), uses_account));
    if (n != 0) return n;
    Settings& s = c.settings;
    std::erase_if(s.rules, [&](const Rule& rule) {
      return rule.source_account == account_id || rule.target_account == account_id;
    });
    // The host is copied before the account is erased, because sync_account_settings needs it
    // afterwards. It stays empty when no account has the id.
    std::optional<std::string> host;
    for (const Account& a : s.accounts)
      if (a.id == account_id) host = a.host;
    std::erase_if(s.accounts, [&](const Account& a) { return a.id == account_id; });
    sync_account_settings(s, host);
    // Only source links need clearing: the count above was zero, so no mirror target names the
    // account.
    for (RepoEntry& r : c.repos)
      if (r.source_account == account_id) r.source_account.reset();
    return 0;
  });
  if (in_use != 0)
    return fail(
        fmt::format(fmt::runtime(pick_text("Noch {} Sicherungen nutzen dieses Konto. Bitte diese zuerst "
                                           "entfernen.",
                                           "{} backups still use this account. Remove those backups "
                                           "first.")),
                    in_use));

  // No save deletes this entry (the account is gone from the settings it walks), so a refusal is reported
  // here, in the words a save would use.
  const std::string key = "konto:" + account_id;
  // Passing no value asks for deletion of the entry. A refusal leaves the account removed and is
  // only logged.
  const SecretChange removed = store_secret(state.secrets(), key, std::nullopt);
  if (!succeeded(removed)) write_log(state, "warn", secret_removal_warning(key, removed));
  (void)save_config(state);
  state.snapshot_changed();
  // Success means the account has left the settings in memory; the result of the save is not
  // passed on.
  return ok_unit;
}

void refresh_external_flags(EngineState& state) {
  state.config.with([](AppConfig& c) {
    const std::vector<Account>& accounts = c.settings.accounts;
    for (RepoEntry& r : c.repos) {
      // Host and login must match on the same account; a matching login on another host does not
      // make the repository the user's own.
      const bool own = std::any_of(accounts.begin(), accounts.end(), [&](const Account& a) {
        return ascii_iequals(a.host, r.host) && ascii_iequals(a.login, r.owner);
      });
      r.external = !own && !r.source_account;
    }
  });
}

}  // namespace kestrin
