/*
 * Passes each operation to the wrapped store between begin and settle, which keep per target what
 * was last confirmed. The mutex covers only this bookkeeping, not the call to inner_, so
 * operations may overlap; the tickets reveal that, and overlapped outcomes are dropped. confirms
 * answers from memory alone.
 */
#include "model/confirmed_secrets.hpp"

namespace kestrin {

ConfirmedSecretStore::Ticket ConfirmedSecretStore::begin(const std::string& target) {
  std::lock_guard lock(mu_);
  Known& k = known_[target];
  // Forgotten before the store is asked, so a failed or overlapped operation leaves nothing
  // confirmed.
  k.confirmed = false;
  // On a new entry A gets {1, true}; if B begins before A settles, it gets {2, false}. A then
  // fails on started and B on alone, so neither is remembered.
  return {++k.started, k.in_flight++ == 0};
}

// An outcome is remembered only when its operation ran alone on the entry:
// with two in flight, the one to answer last need not be the one the store
// applied last.
void ConfirmedSecretStore::settle(const std::string& target, Ticket ticket,
                                  std::optional<std::optional<std::string>> seen) {
  std::lock_guard lock(mu_);
  Known& k = known_[target];
  --k.in_flight;
  if (!ticket.alone || k.started != ticket.started || !seen) return;
  k.confirmed = true;
  k.value = std::move(*seen);
}

SecretRead ConfirmedSecretStore::read(const SecretEntry& entry) {
  Ticket t = begin(entry.target);
  SecretRead r = inner_.read(entry);
  std::optional<std::optional<std::string>> seen;
  if (r.found())
    seen.emplace(r.value);
  else if (!r.unavailable())
    seen.emplace(std::nullopt);
  settle(entry.target, t, std::move(seen));
  return r;
}

SecretChange ConfirmedSecretStore::write(const SecretEntry& entry, std::string_view value) {
  Ticket t = begin(entry.target);
  SecretChange c = inner_.write(entry, value);
  std::optional<std::optional<std::string>> seen;
  if (c == SecretChange::written) seen.emplace(std::string(value));
  settle(entry.target, t, std::move(seen));
  return c;
}

SecretChange ConfirmedSecretStore::remove(const SecretEntry& entry) {
  Ticket t = begin(entry.target);
  SecretChange c = inner_.remove(entry);
  std::optional<std::optional<std::string>> seen;
  // An absent entry confirms as much as a deleted one: either way nothing is stored now.
  if (c == SecretChange::deleted || c == SecretChange::absent) seen.emplace(std::nullopt);
  settle(entry.target, t, std::move(seen));
  return c;
}

bool ConfirmedSecretStore::confirms(const SecretEntry& entry, const std::optional<std::string>& value) const {
  std::lock_guard lock(mu_);
  auto it = known_.find(entry.target);
  return it != known_.end() && it->second.confirmed && it->second.in_flight == 0 && it->second.value == value;
}

}  // namespace kestrin
