/*
 * Checks keys and values before they reach a secret store, and provides a store that lives in
 * memory. read_secret and store_secret turn a key into an entry through secret_entry and then call
 * the SecretStore interface, so the checks apply to whichever store is passed in. utf16_length
 * serves both as UTF-8 validator and as length measure. MemorySecretStore guards its entries,
 * switches and counters with one mutex.
 */
#include "model/secret_store.hpp"

#include <cstdlib>

namespace kestrin {

const char* describe(SecretChange c) {
  switch (c) {
    case SecretChange::unchanged:
      return "unchanged";
    case SecretChange::written:
      return "written";
    case SecretChange::deleted:
      return "deleted";
    case SecretChange::absent:
      return "absent";
    case SecretChange::refused:
      return "refused";
    case SecretChange::unavailable:
      return "unavailable";
  }
  return "?";
}

// Decodes one code point per round and gives none for invalid UTF-8. Bytes C3 A9 start with cp =
// 3, then (3 << 6) | 0x29 = 0xE9, which counts as one unit; F0 9F 98 80 decodes to 0x1F600 and
// counts as two.
std::optional<std::size_t> utf16_length(std::string_view s) {
  std::size_t units = 0;
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    unsigned char b = byte(i);
    std::size_t len;
    char32_t cp;
    if (b < 0x80) {
      len = 1, cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2, cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, cp = b & 0x07;
    } else {
      return std::nullopt;
    }
    // Must come before the loop that reads the following bytes, as a sequence cut off at the end
    // would be read past the string.
    if (i + len > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Smallest code point allowed per length, indexed by len. It rejects overlong forms: C0 80
    // decodes to 0, below the 0x80 that two bytes require.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    units += cp >= 0x10000 ? 2 : 1;
    i += len;
  }
  return units;
}

std::string secret_service_name() {
  const char* v = std::getenv("KESTRIN_TRESOR");
  // An unset, empty or non-UTF-8 variable falls back to the default. The name becomes part of the
  // target, so changing it makes entries stored under the old name unreachable.
  if (v && *v && utf16_length(v)) return v;
  return "Kestrin";
}

std::optional<SecretEntry> secret_entry(std::string_view key) {
  if (!utf16_length(key)) return std::nullopt;
  // With the default name, key "mail" gives target "mail.Kestrin" and user "mail". The limits
  // below are in bytes, unlike the limit on values, which is in UTF-16 units.
  SecretEntry e{std::string(key) + "." + secret_service_name(), std::string(key)};
  if (e.user.size() > kSecretUserNameMaxBytes || e.target.size() > kSecretTargetNameMaxBytes)
    return std::nullopt;
  return e;
}

SecretRead read_secret(SecretStore& store, std::string_view key) {
  auto entry = secret_entry(key);
  if (!entry) return {};
  SecretRead r = store.read(*entry);
  // An empty or non-UTF-8 value reads as if there were no entry. An unavailable store is passed on
  // unchanged, so callers can still tell it from absence.
  if (r.found() && (r.value.empty() || !utf16_length(r.value))) return {};
  return r;
}

SecretChange store_secret(SecretStore& store, std::string_view key, const std::optional<std::string>& value) {
  auto entry = secret_entry(key);
  if (!entry) return SecretChange::refused;
  if (!value) return store.remove(*entry);
  auto units = utf16_length(*value);
  if (!units || *units > kSecretValueMaxUtf16Units) return SecretChange::refused;
  // A read that fails falls through to the write: the write answers for itself.
  SecretRead held = store.read(*entry);
  // Spares the store a write when the value is already there.
  if (held.found() && held.value == *value) return SecretChange::unchanged;
  return store.write(*entry, *value);
}

SecretRead MemorySecretStore::read(const SecretEntry& entry) {
  std::lock_guard lock(mu_);
  // Counted before the switches are checked, so attempts that fail are included.
  ++counts_.reads;
  if (unavailable_) return {SecretRead::Kind::unavailable, {}};
  auto it = entries_.find(entry.target);
  if (it == entries_.end()) return {};
  return {SecretRead::Kind::found, it->second.second};
}

SecretChange MemorySecretStore::write(const SecretEntry& entry, std::string_view value) {
  std::lock_guard lock(mu_);
  ++counts_.writes;
  if (unavailable_) return SecretChange::unavailable;
  if (refusing_) return SecretChange::refused;
  // Keyed by target alone: a second write to the same target replaces the user as well as the
  // value.
  entries_[entry.target] = {entry.user, std::string(value)};
  return SecretChange::written;
}

SecretChange MemorySecretStore::remove(const SecretEntry& entry) {
  std::lock_guard lock(mu_);
  ++counts_.removes;
  if (unavailable_) return SecretChange::unavailable;
  auto it = entries_.find(entry.target);
  // Checked before refusing_, so removing a missing entry answers absent even while the store
  // refuses changes.
  if (it == entries_.end()) return SecretChange::absent;
  if (refusing_) return SecretChange::refused;
  entries_.erase(it);
  return SecretChange::deleted;
}

MemorySecretStore::Counts MemorySecretStore::counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

void MemorySecretStore::reset_counts() {
  std::lock_guard lock(mu_);
  counts_ = {};
}

void MemorySecretStore::set_unavailable(bool on) {
  std::lock_guard lock(mu_);
  unavailable_ = on;
}

void MemorySecretStore::set_refusing(bool on) {
  std::lock_guard lock(mu_);
  refusing_ = on;
}

// Bypasses both switches and the counters, as get does, so contents can be set up or inspected
// while the store acts as unavailable.
void MemorySecretStore::put(const SecretEntry& entry, std::string value) {
  std::lock_guard lock(mu_);
  entries_[entry.target] = {entry.user, std::move(value)};
}

std::optional<std::string> MemorySecretStore::get(const SecretEntry& entry) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(entry.target);
  if (it == entries_.end()) return std::nullopt;
  return it->second.second;
}

std::size_t MemorySecretStore::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace kestrin
