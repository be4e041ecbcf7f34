#pragma once
// Every secret the program keeps between runs lives in a secret store, never
// in the state file. An entry is named by a target ("key.service") and a user
// name (the key), so entries written by earlier runs are found again.
//
// Reads and changes answer one of a few outcomes rather than a bool, because
// a store that cannot be reached (no bus, keyring locked or missing) must not
// look like "nothing stored": a caller that took it for absent would delete or
// overwrite a secret it never saw.
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin {

// Limits kept from the platform the entries were first written on, so that an
// entry formed here can be formed there too.
inline constexpr std::size_t kSecretUserNameMaxBytes = 513;
inline constexpr std::size_t kSecretTargetNameMaxBytes = 32'767;
inline constexpr std::size_t kSecretValueMaxUtf16Units = 1'280;

struct SecretEntry {
  std::string target;  // key "." service name
  std::string user;    // the key
  bool operator==(const SecretEntry&) const = default;
};

struct SecretRead {
  enum class Kind { found, absent, unavailable };
  Kind kind = Kind::absent;
  std::string value;  // set when found

  bool found() const { return kind == Kind::found; }
  bool unavailable() const { return kind == Kind::unavailable; }
};

// What a change did. `unchanged` and `written` answer a store with a value,
// `deleted` and `absent` a removal; `refused` means the store (or the entry's
// limits) turned the change down, `unavailable` that the store could not be
// reached or is locked. Only the last two leave the store other than asked.
enum class SecretChange { unchanged, written, deleted, absent, refused, unavailable };

inline bool succeeded(SecretChange c) { return c != SecretChange::refused && c != SecretChange::unavailable; }
const char* describe(SecretChange c);

// The store itself: plain operations on one entry. Implementations must be
// callable from any thread and must never show a prompt.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual SecretRead read(const SecretEntry& entry) = 0;
  // Answers written, refused or unavailable.
  virtual SecretChange write(const SecretEntry& entry, std::string_view value) = 0;
  // Answers deleted, absent, refused or unavailable.
  virtual SecretChange remove(const SecretEntry& entry) = 0;
};

// KESTRIN_TRESOR when set, valid UTF-8 and not empty (taken unchanged), else
// "Kestrin"; read again on every call.
std::string secret_service_name();

// The entry for `key` under the current service name; none when the key is not
// valid UTF-8 or the user or target name breaks its limit.
std::optional<SecretEntry> secret_entry(std::string_view key);

// Number of UTF-16 code units of UTF-8 text; none when it is not valid UTF-8.
std::optional<std::size_t> utf16_length(std::string_view utf8);

// The stored value of `key`. An entry that cannot be formed, nothing stored, a
// stored value that is not valid UTF-8 and an empty value all read as absent;
// unavailable only when the store could not be asked.
SecretRead read_secret(SecretStore& store, std::string_view key);

// With a value: unchanged when the store already holds exactly that value,
// else the outcome of the write; a value over the limit or a key without an
// entry is refused without touching the store.
// Without a value: removes the entry (deleted, absent, refused, unavailable);
// refused without touching the store when no entry can be formed.
SecretChange store_secret(SecretStore& store, std::string_view key, const std::optional<std::string>& value);

// A store held in memory, for tests and benchmarks. It counts the calls made
// to it, and can be made unavailable or refusing.
class MemorySecretStore final : public SecretStore {
 public:
  struct Counts {
    std::size_t reads = 0, writes = 0, removes = 0;
    std::size_t total() const { return reads + writes + removes; }
  };

  SecretRead read(const SecretEntry& entry) override;
  SecretChange write(const SecretEntry& entry, std::string_view value) override;
  SecretChange remove(const SecretEntry& entry) override;

  Counts counts() const;
  void reset_counts();
  void set_unavailable(bool on);
  void set_refusing(bool on);  // writes and removals are refused
  // Direct access for test set-up; neither is counted.
  void put(const SecretEntry& entry, std::string value);
  std::optional<std::string> get(const SecretEntry& entry) const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::pair<std::string, std::string>> entries_;  // target -> (user, value)
  Counts counts_;
  bool unavailable_ = false;
  bool refusing_ = false;
};

}  // namespace kestrin
