#include "commands/connect_account.hpp"

#include <fmt/format.h>

#include "commands/page_events.hpp"
#include "forge/forge_accounts.hpp"
#include "model/settings.hpp"
#include "model/text.hpp"

namespace kestrin {
namespace {

// Replaces the account of the same id in place, keeping the date it was first
// connected, or appends it.
void record_account(std::vector<Account>& accounts, const Account& account) {
  for (Account& old : accounts) {
    if (old.id != account.id) continue;
    const std::optional<Timestamp> first_added = old.added_at;
    old = clone_account(account);
    if (first_added) old.added_at = first_added;
    return;
  }
  accounts.push_back(clone_account(account));
}

}  // namespace

Result<Account> connect_account(EngineState& state, ForgeKind forge, std::string_view host,
                                std::string_view token) {
  auto checked = check_forge_account(forge, host, token, state.clock());
  if (!checked) return fail(checked.error());
  const Account& account = *checked;

  state.config.with([&](AppConfig& c) {
    record_account(c.settings.accounts, account);
    sync_account_settings(c.settings);
    for (RepoEntry& r : c.repos)
      if (r.host == account.host && ascii_iequals(r.owner, account.login)) r.external = false;
  });
  // A failed save is already in the activity log, and the account stays
  // connected in memory for the next save to write.
  (void)save_config(state);
  write_log(state, "success", fmt::format("Konto verbunden: {} ({})", account.login, account.host));
  emit_snapshot(state);
  return checked;
}

}  // namespace kestrin
