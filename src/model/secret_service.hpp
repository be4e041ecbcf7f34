#pragma once
// The secret store on the desktop's Secret Service (gnome-keyring, KWallet,
// KeePassXC…), reached through libsecret.
//
// Entries live in the default collection. The store never unlocks anything and
// never shows a prompt: a missing bus, a missing default collection or a locked
// one answers "unavailable", so that a locked keyring at login is not taken
// for an empty one.
#include "model/secret_store.hpp"

namespace kestrin {

class SecretServiceStore final : public SecretStore {
 public:
  SecretRead read(const SecretEntry& entry) override;
  SecretChange write(const SecretEntry& entry, std::string_view value) override;
  SecretChange remove(const SecretEntry& entry) override;
};

}  // namespace kestrin
