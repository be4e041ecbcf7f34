#pragma once
// A secret store that remembers what the store it wraps confirmed in this
// process, so that a save can leave an unchanged secret alone instead of
// reading every entry again on every save (each read is a round trip to the
// desktop's keyring).
//
// Only outcomes the store confirmed are remembered: a value read or written,
// nothing found or deleted. A refused or unavailable change forgets what was
// known, so the next save tries again. Every part of the program that changes
// secrets goes through the same instance, which keeps the memory true.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "model/secret_store.hpp"

namespace kestrin {

class ConfirmedSecretStore final : public SecretStore {
 public:
  explicit ConfirmedSecretStore(SecretStore& inner) : inner_(inner) {}

  SecretRead read(const SecretEntry& entry) override;
  SecretChange write(const SecretEntry& entry, std::string_view value) override;
  SecretChange remove(const SecretEntry& entry) override;

  // True when the store was last seen holding exactly `value` under the entry
  // (none: nothing stored).
  bool confirms(const SecretEntry& entry, const std::optional<std::string>& value) const;

 private:
  struct Known {
    std::uint64_t started = 0;  // operations begun on the entry
    int in_flight = 0;
    bool confirmed = false;
    std::optional<std::string> value;
  };
  struct Ticket {
    std::uint64_t started;
    bool alone;
  };
  Ticket begin(const std::string& target);
  // `seen` is what the store now holds: a value, nothing (none inside), or
  // unknown (none outside).
  void settle(const std::string& target, Ticket ticket, std::optional<std::optional<std::string>> seen);

  SecretStore& inner_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Known> known_;  // by target name
};

}  // namespace kestrin
