/*
 * Defines value records for a repository's metadata, a commit and the state of its remote branch,
 * with the JSON key tables that go with them. RemoteState nests an optional CommitInfo, whose own
 * table describes the inner object. Optional members keep "not known" apart from an empty or zero
 * value.
 */
#pragma once
// What the forge said last about a repository: its metadata and the state of
// the followed remote branch.
#include <cstdint>
#include <optional>
#include <string>

#include "model/json_record.hpp"

namespace kestrin {

struct RepoMeta {
  std::optional<std::string> description;
  // No value means the count is unknown, which differs from a known count of 0.
  std::optional<std::uint64_t> stars;
  std::optional<std::string> language;
  // The two flags are plain bools, so an unknown state cannot be told from false.
  bool archived = false;
  // Carries the prefix because private is a C++ keyword; the JSON key is isPrivate.
  bool is_private = false;
  std::optional<std::string> etag;
  std::optional<Timestamp> fetched_at;
  std::optional<std::string> avatar_url;

  bool operator==(const RepoMeta&) const = default;
};

template <>
struct JsonRecord<RepoMeta> {
  static constexpr std::string_view name = "RepoMeta";
  static constexpr auto fields = std::tuple{
      field("description", &RepoMeta::description), field("stars", &RepoMeta::stars),
      field("language", &RepoMeta::language),       field("archived", &RepoMeta::archived),
      field("isPrivate", &RepoMeta::is_private),    field("etag", &RepoMeta::etag),
      field("fetchedAt", &RepoMeta::fetched_at),    field("avatarUrl", &RepoMeta::avatar_url),
  };
};

struct CommitInfo {
  std::string sha;
  std::string message;
  std::optional<std::string> author;
  std::optional<Timestamp> date;

  bool operator==(const CommitInfo&) const = default;
};

template <>
struct JsonRecord<CommitInfo> {
  static constexpr std::string_view name = "CommitInfo";
  static constexpr auto fields = std::tuple{
      field("sha", &CommitInfo::sha),
      field("message", &CommitInfo::message),
      field("author", &CommitInfo::author),
      field("date", &CommitInfo::date),
  };
};

struct RemoteState {
  std::optional<std::string> default_branch;
  // The nested commit has a sha of its own. Nothing in these types keeps the two equal, so code
  // that changes one must consider the other.
  std::optional<std::string> sha;
  std::optional<Timestamp> checked_at;
  std::optional<CommitInfo> commit;
  std::optional<std::string> error;
  std::optional<Timestamp> last_download_at;

  bool operator==(const RemoteState&) const = default;
};

template <>
struct JsonRecord<RemoteState> {
  static constexpr std::string_view name = "RemoteState";
  static constexpr auto fields = std::tuple{
      field("defaultBranch", &RemoteState::default_branch),
      field("sha", &RemoteState::sha),
      field("checkedAt", &RemoteState::checked_at),
      field("commit", &RemoteState::commit),
      field("error", &RemoteState::error),
      field("lastDownloadAt", &RemoteState::last_download_at),
  };
};

// A plain copy is enough: the members are strings, numbers, times and optionals of them held by
// value, so the result shares no state with s.
inline RemoteState clone_remote_state(const RemoteState& s) { return s; }

}  // namespace kestrin
