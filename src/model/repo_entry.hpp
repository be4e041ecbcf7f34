#pragma once
// One watched repository with everything kept about it.
#include <optional>
#include <string>
#include <vector>

#include "model/ai_info.hpp"
#include "model/drive_target.hpp"
#include "model/json_record.hpp"
#include "model/mirror_records.hpp"
#include "model/release_watch.hpp"
#include "model/repo_meta.hpp"

namespace kestrin {

// The public GitHub host: the host of a repository stored without one.
std::string default_host();

struct RepoEntry {
  std::string id;  // made once when the repository is added, never changed
  std::string host = default_host();
  std::string owner;
  std::string name;
  std::optional<std::string> branch;
  Timestamp added_at{};
  bool paused = false;
  RepoMeta meta;
  RemoteState remote;
  std::optional<AiInfo> ai;
  bool watch_only = false;
  std::optional<std::string> seen_sha;
  std::optional<Timestamp> seen_at;
  std::optional<std::string> source_account;
  bool external = false;
  std::vector<MirrorTarget> targets;
  std::optional<Parts> parts;  // none: follow the setting mirrorParts
  std::optional<std::string> rule;
  MirrorState mirror;
  RelWatch rel;
  bool local_copy = false;
  std::vector<DriveTarget> drive;
  bool no_local = false;

  bool operator==(const RepoEntry&) const = default;
};

template <>
struct JsonRecord<RepoEntry> {
  static constexpr std::string_view name = "RepoEntry";
  static constexpr auto fields = std::tuple{
      field("id", &RepoEntry::id).required(),
      field("host", &RepoEntry::host),
      field("owner", &RepoEntry::owner).required(),
      field("name", &RepoEntry::name).required(),
      field("branch", &RepoEntry::branch),
      field("addedAt", &RepoEntry::added_at).required(),
      field("paused", &RepoEntry::paused),
      field("meta", &RepoEntry::meta),
      field("remote", &RepoEntry::remote),
      field("ai", &RepoEntry::ai),
      field("watchOnly", &RepoEntry::watch_only),
      field("seenSha", &RepoEntry::seen_sha),
      field("seenAt", &RepoEntry::seen_at),
      field("sourceAccount", &RepoEntry::source_account),
      field("external", &RepoEntry::external),
      field("targets", &RepoEntry::targets),
      field("parts", &RepoEntry::parts),
      field("rule", &RepoEntry::rule),
      field("mirror", &RepoEntry::mirror),
      field("rel", &RepoEntry::rel),
      field("localCopy", &RepoEntry::local_copy),
      field("drive", &RepoEntry::drive),
      field("noLocal", &RepoEntry::no_local),
  };
};

// A deep copy: no list, map or nested record is shared with the original.
RepoEntry clone_repo_entry(const RepoEntry& r);

// Whether the repository has a Drive target that is not paused.
bool has_active_drive_target(const RepoEntry& repo);

// A repository added from a link, a list, a found backup or the import of own
// repositories. `id` is the reference key, made by the caller from the link.
struct AddedRepo {
  std::string id;
  std::string host;
  std::string owner;
  std::string name;
  std::optional<std::string> branch;
  std::optional<std::string> default_branch;  // as the add step's forge lookup found them
  std::optional<std::string> sha;
  bool watch_only = false;  // the setting watchByDefault
  bool external = false;
};
RepoEntry new_added_repo(AddedRepo seed, Timestamp now);

// A repository added by an account rule. `id` is the reference key of the
// listed repository (no branch), made by the caller; `full_path` is split at
// its last "/" into owner path and name.
struct RuleRepo {
  std::string id;
  std::string host;  // the source account's host
  std::string full_path;
  std::string rule_id;
  std::string source_account;
  bool zip = false;
};
RepoEntry new_rule_repo(RuleRepo seed, Timestamp now);

}  // namespace kestrin
