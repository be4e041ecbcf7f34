/*
 * Looks up forge words and rule keys through the header's tables, and checks an account's host
 * against its id.
 */
#include "model/accounts.hpp"

#include "model/text.hpp"

namespace kestrin {

Result<ForgeKind> forge_kind_from_name(std::string_view word) {
  return json_detail::enum_from_word<ForgeKind>(word);
}

std::string_view forge_kind_name(ForgeKind kind) { return kind == ForgeKind::gitlab ? "gitlab" : "github"; }

bool account_host_matches_id(const Account& account) {
  // The login has no colon; a host may carry one before a port.
  const std::size_t colon = account.id.rfind(':');
  // The id "git.example:8443:ann" yields "git.example:8443"; an id without a colon or an empty
  // host never matches.
  return colon != std::string::npos && !account.host.empty() &&
         ascii_iequals(std::string_view(account.id).substr(0, colon), account.host);
}

std::string account_host_mismatch_text() {
  return pick_text("Der gespeicherte Host passt nicht zum Konto – bitte das Konto neu verbinden.",
                   "The stored host does not match the account – please reconnect it.");
}

std::size_t rule_field_from_key(std::string_view key) { return record_field_from_key<Rule>(key); }

// Adding a Rule field stops the build here until kRuleSkipField is raised to stay one past the
// last index.
static_assert(record_field_count<Rule>() == kRuleSkipField);

}  // namespace kestrin
