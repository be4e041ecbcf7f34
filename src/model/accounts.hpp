#pragma once
// Connected forge accounts, mirror rules and Drive accounts: the three lists
// inside the settings.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/json_record.hpp"
#include "model/secret.hpp"
#include "model/timestamp.hpp"

namespace kestrin {

enum class ForgeKind { github, gitlab };

template <>
struct JsonEnum<ForgeKind> {
  static constexpr std::string_view name = "ForgeKind";
  static constexpr std::array<std::pair<ForgeKind, std::string_view>, 2> words{
      {{ForgeKind::github, "github"}, {ForgeKind::gitlab, "gitlab"}}};
};

// Exactly "github" or "gitlab"; any other text fails naming both words.
Result<ForgeKind> forge_kind_from_name(std::string_view word);
std::string_view forge_kind_name(ForgeKind kind);

struct Account {
  std::string id;  // host ":" login, lower case; made by whoever creates the account
  ForgeKind forge = ForgeKind::github;
  std::string host;
  std::string login;
  std::optional<std::string> name;
  std::optional<std::string> avatar_url;
  std::optional<Timestamp> added_at;
  std::vector<std::string> missing_scopes;
  // Lives in memory and in the secret store only: it has no key in any JSON.
  Secret token;

  bool operator==(const Account&) const = default;
};

// Whether the account's host is the host its id names (the id is the host, ":" and the login, made when
// the account was connected). Only such an account's token is ever sent: a state file that was copied,
// synced or edited by a tool must not point a secret at another server.
bool account_host_matches_id(const Account& account);
// The text for an account whose host is not the one its id names.
std::string account_host_mismatch_text();

template <>
struct JsonRecord<Account> {
  static constexpr std::string_view name = "Account";
  static constexpr auto fields = std::tuple{
      field("id", &Account::id),
      field("forge", &Account::forge),
      field("host", &Account::host),
      field("login", &Account::login),
      field("name", &Account::name),
      field("avatarUrl", &Account::avatar_url),
      field("addedAt", &Account::added_at),
      field("missingScopes", &Account::missing_scopes),
  };
};

struct Rule {
  std::string id;
  std::string source_account;
  std::string target_account;
  std::optional<std::string> target_namespace;
  bool include_forks = false;
  bool include_orgs = false;
  bool include_archived = false;
  bool zip = false;
  std::vector<std::string> ignored;
  std::optional<Timestamp> added_at;
  std::optional<Timestamp> last_scan;

  bool operator==(const Rule&) const = default;
};

template <>
struct JsonRecord<Rule> {
  static constexpr std::string_view name = "Rule";
  static constexpr auto fields = std::tuple{
      field("id", &Rule::id),
      field("sourceAccount", &Rule::source_account),
      field("targetAccount", &Rule::target_account),
      field("targetNamespace", &Rule::target_namespace),
      field("includeForks", &Rule::include_forks),
      field("includeOrgs", &Rule::include_orgs),
      field("includeArchived", &Rule::include_archived),
      field("zip", &Rule::zip),
      field("ignored", &Rule::ignored),
      field("addedAt", &Rule::added_at),
      field("lastScan", &Rule::last_scan),
  };
};

// The field a key names, 0 to 10 in table order, or kRuleSkipField.
inline constexpr std::size_t kRuleSkipField = 11;
std::size_t rule_field_from_key(std::string_view key);

// Its refresh token lives only in the secret store, under "drive:" and the id.
struct DriveAccount {
  std::string id;
  std::string email;
  std::optional<std::string> name;
  std::optional<std::string> photo;
  std::optional<Timestamp> added_at;
  std::optional<std::string> root_id;
  bool own_client = false;
  std::optional<std::uint64_t> quota_limit;
  std::optional<std::uint64_t> quota_usage;
  std::optional<std::uint64_t> quota_trash;
  std::optional<Timestamp> quota_at;
  bool quota_warned = false;

  bool operator==(const DriveAccount&) const = default;
};

template <>
struct JsonRecord<DriveAccount> {
  static constexpr std::string_view name = "DriveAccount";
  static constexpr auto fields = std::tuple{
      field("id", &DriveAccount::id),
      field("email", &DriveAccount::email),
      field("name", &DriveAccount::name),
      field("photo", &DriveAccount::photo),
      field("addedAt", &DriveAccount::added_at),
      field("rootId", &DriveAccount::root_id),
      field("ownClient", &DriveAccount::own_client),
      field("quotaLimit", &DriveAccount::quota_limit),
      field("quotaUsage", &DriveAccount::quota_usage),
      field("quotaTrash", &DriveAccount::quota_trash),
      field("quotaAt", &DriveAccount::quota_at),
      field("quotaWarned", &DriveAccount::quota_warned),
  };
};

inline DriveAccount clone_drive_account(const DriveAccount& a) { return a; }

}  // namespace kestrin
