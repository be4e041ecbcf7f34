#pragma once
// Backups on forge accounts as the user and the account rules create them:
// adding a target to a repository, listing an account's repositories for the
// page and for the rules, applying every rule, and comparing a working
// location with one of its backups.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_state.hpp"
#include "mirror/git_commands.hpp"
#include "model/json_record.hpp"

namespace kestrin {

// Adds a backup of the repository `repo_id` on the account `account_id`: in
// `namespace_` (trimmed, "/" at either end dropped; empty or none gives the
// account's login) under `name` (trimmed; empty or none gives the
// repository's name). Refused, with nothing changed: an unknown account or
// repository, a namespace or name the account's host would not take as a
// repository path, the working location itself, a backup the repository has
// already. Saves, tells the page and gives the new target's id. Call with no
// lock of the state held.
Result<std::string> add_mirror_target(EngineState& state, const std::string& repo_id,
                                      const std::string& account_id,
                                      const std::optional<std::string>& namespace_,
                                      const std::optional<std::string>& name);

// The namespace add_mirror_target uses for a target: `given` trimmed of white
// space, else `login`, then without "/" at either end.
std::string target_namespace(const std::optional<std::string>& given, std::string_view login);

// "Namensraum oder Name ist auf {host} nicht gültig." in the language of the moment.
std::string invalid_target_path_text(std::string_view host);

// One repository of an account as the page and the rules see it.
struct AccountRepo {
  std::string path;  // owner path "/" name, GitLab paths with their groups
  std::optional<std::string> description;
  bool is_private = false;
  bool is_fork = false;
  bool archived = false;
  bool own = false;  // the account's own user's, not an organisation's or group's
  std::optional<std::string> updated_at;
  std::optional<std::uint64_t> size_kb;
  std::optional<std::string> listed;  // the id of the watched repository with the same key

  bool operator==(const AccountRepo&) const = default;
};

template <>
struct JsonRecord<AccountRepo> {
  static constexpr std::string_view name = "AccountRepo";
  static constexpr auto fields = std::tuple{
      field("path", &AccountRepo::path),
      field("description", &AccountRepo::description),
      field("isPrivate", &AccountRepo::is_private),
      field("isFork", &AccountRepo::is_fork),
      field("archived", &AccountRepo::archived),
      field("own", &AccountRepo::own),
      field("updatedAt", &AccountRepo::updated_at),
      field("sizeKb", &AccountRepo::size_kb),
      field("listed", &AccountRepo::listed),
  };
};

struct AccountListing {
  std::vector<AccountRepo> repos;  // in the forge's order
  bool cut = false;                // the forge had more than the listing reads
};

// Every repository the account owns or works on, with the watched one of the
// same key. Fails with "Konto unbekannt" or the forge's text. Blocking.
Result<AccountListing> list_account_repositories(EngineState& state, const std::string& account_id);

// Applies every rule in order: lists its source account, adds the
// repositories it asks for that are not watched yet and a backup on its
// target account to each that has none there, and stamps its lastScan. A
// rule whose listing fails is logged and left for the next scan. The saves
// are held and the state file written once at the end; with repositories
// added the page gets the snapshot. Blocking; call with no lock of the state
// held.
void scan_account_rules(EngineState& state);

// Walks two ref maps together by name in byte order, for the names whose
// object differs between them or that only one holds.
struct RefDifferences {
  RefDifferences(const RefMap& a, const RefMap& b) : a(a), b(b), in_a(a.begin()), in_b(b.begin()) {}
  const RefMap& a;
  const RefMap& b;
  RefMap::const_iterator in_a;
  RefMap::const_iterator in_b;
};

// The next such name with every leading "refs/" taken off; none at the end.
std::optional<std::string> next_differing_short_ref(RefDifferences& walk);

// The refs (without "refs/") in which the working location and the backup
// `target_id` differ, each side listed with its own account's token; empty
// when they agree. Blocking.
Result<std::vector<std::string>> compare_with_target(EngineState& state, const std::string& repo_id,
                                                     const std::string& target_id);

}  // namespace kestrin
