#pragma once
// One repository as the page sees it: the stored record's fields passed
// through, plus what the page cannot work out itself (status word, links,
// the stored versions of the followed branch, what the repository is doing,
// a summary of its backups and the views of its targets and release watch).
// Built fresh for every "repo-updated" and every snapshot, never stored.
//
// Every view is written as compact JSON with its keys in the order of its
// table, every key present and null for an absent value. Texts made from
// paths carry U+FFFD where the path is not valid UTF-8, so writing a view
// never fails.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine_state.hpp"
#include "engine/page_events.hpp"
#include "engine/versions.hpp"
#include "model/json_record.hpp"
#include "model/local_time.hpp"
#include "model/repo_entry.hpp"
#include "model/settings.hpp"

namespace kestrin {

// A local time with its offset ("+01:00", "Z" when the offset is zero).
std::string local_time_text(const LocalDateTime& time);

template <>
struct JsonCodec<LocalDateTime> {
  static void write(JsonWriter& w, const LocalDateTime& v) { w.string(local_time_text(v)); }
};

// "kind" first, then the fields of that kind.
template <>
struct JsonCodec<RepoActivity> {
  static void write(JsonWriter& w, const RepoActivity& v);
};

struct VersionView {
  std::string file_name;
  std::string path;  // as text
  std::string sha;
  LocalDateTime created;
  std::uint64_t size = 0;
};

template <>
struct JsonRecord<VersionView> {
  static constexpr std::string_view name = "VersionView";
  static constexpr auto fields = std::tuple{
      field("fileName", &VersionView::file_name),
      field("path", &VersionView::path),
      field("sha", &VersionView::sha),
      field("created", &VersionView::created),
      field("size", &VersionView::size),
  };
};

struct TargetView {
  std::string id;
  std::string account;
  std::string account_label;  // "login · forge", or the account id when it is not connected
  ForgeKind forge = ForgeKind::github;
  std::string host;  // empty when the account is not connected
  std::string path;  // namespace "/" name
  std::string web_url;
  bool paused = false;
  std::string status;  // "pending" for an empty stored status
  std::optional<std::string> status_text;
  std::optional<std::string> attention;
  std::vector<std::string> attention_refs;
  std::optional<Timestamp> last_ok;
  std::optional<Timestamp> last_try;
  std::optional<std::string> wiki_note;
  std::vector<HistEntry> history;  // the newest 12
  std::uint64_t releases = 0;      // how many releases the target recorded
};

template <>
struct JsonRecord<TargetView> {
  static constexpr std::string_view name = "TargetView";
  static constexpr auto fields = std::tuple{
      field("id", &TargetView::id),
      field("account", &TargetView::account),
      field("accountLabel", &TargetView::account_label),
      field("forge", &TargetView::forge),
      field("host", &TargetView::host),
      field("path", &TargetView::path),
      field("webUrl", &TargetView::web_url),
      field("paused", &TargetView::paused),
      field("status", &TargetView::status),
      field("statusText", &TargetView::status_text),
      field("attention", &TargetView::attention),
      field("attentionRefs", &TargetView::attention_refs),
      field("lastOk", &TargetView::last_ok),
      field("lastTry", &TargetView::last_try),
      field("wikiNote", &TargetView::wiki_note),
      field("history", &TargetView::history),
      field("releases", &TargetView::releases),
  };
};

struct DriveTargetView {
  std::string id;
  std::string account;
  std::string email;  // of the Drive account, else the account id without its leading "google:"
  std::uint32_t keep = 0;
  bool releases = false;
  bool paused = false;
  std::string status;  // as stored, also when empty
  std::optional<std::string> status_text;
  std::optional<Timestamp> last_ok;
  std::optional<Timestamp> last_try;
  std::uint32_t bundles = 0;
  std::uint64_t bytes = 0;
  std::optional<std::string> web_url;  // the Drive folder, when one is known
  std::vector<HistEntry> history;      // all stored entries
  std::optional<std::uint64_t> quota_limit;
  std::optional<std::uint64_t> quota_usage;
  std::optional<std::uint64_t> quota_trash;
};

template <>
struct JsonRecord<DriveTargetView> {
  static constexpr std::string_view name = "DriveTargetView";
  static constexpr auto fields = std::tuple{
      field("id", &DriveTargetView::id),
      field("account", &DriveTargetView::account),
      field("email", &DriveTargetView::email),
      field("keep", &DriveTargetView::keep),
      field("releases", &DriveTargetView::releases),
      field("paused", &DriveTargetView::paused),
      field("status", &DriveTargetView::status),
      field("statusText", &DriveTargetView::status_text),
      field("lastOk", &DriveTargetView::last_ok),
      field("lastTry", &DriveTargetView::last_try),
      field("bundles", &DriveTargetView::bundles),
      field("bytes", &DriveTargetView::bytes),
      field("webUrl", &DriveTargetView::web_url),
      field("history", &DriveTargetView::history),
      field("quotaLimit", &DriveTargetView::quota_limit),
      field("quotaUsage", &DriveTargetView::quota_usage),
      field("quotaTrash", &DriveTargetView::quota_trash),
  };
};

struct SavedReleaseView {
  std::string tag;
  std::string name;
  std::string kind;
  std::optional<std::string> published;
  std::uint64_t files = 0;  // how many files were saved
  std::uint64_t bytes = 0;
};

template <>
struct JsonRecord<SavedReleaseView> {
  static constexpr std::string_view name = "SavedReleaseView";
  static constexpr auto fields = std::tuple{
      field("tag", &SavedReleaseView::tag),     field("name", &SavedReleaseView::name),
      field("kind", &SavedReleaseView::kind),   field("published", &SavedReleaseView::published),
      field("files", &SavedReleaseView::files), field("bytes", &SavedReleaseView::bytes),
  };
};

struct ReleaseView {
  bool notify = false;
  bool backup = false;
  std::uint32_t keep = 0;
  std::string kinds;
  std::string filter;
  std::optional<RelInfo> latest;
  bool news = false;
  std::vector<SavedReleaseView> saved;  // latest first (see build_release_view)
  std::uint64_t saved_bytes = 0;
  std::optional<std::string> error;
  std::optional<Timestamp> last_check;
  std::optional<std::string> folder;  // the releases folder as text; none without a backup folder
};

template <>
struct JsonRecord<ReleaseView> {
  static constexpr std::string_view name = "ReleaseView";
  static constexpr auto fields = std::tuple{
      field("notify", &ReleaseView::notify),
      field("backup", &ReleaseView::backup),
      field("keep", &ReleaseView::keep),
      field("kinds", &ReleaseView::kinds),
      field("filter", &ReleaseView::filter),
      field("latest", &ReleaseView::latest),
      field("news", &ReleaseView::news),
      field("saved", &ReleaseView::saved),
      field("savedBytes", &ReleaseView::saved_bytes),
      field("error", &ReleaseView::error),
      field("lastCheck", &ReleaseView::last_check),
      field("folder", &ReleaseView::folder),
  };
};

struct RepoView {
  std::string id;
  std::string owner;
  std::string name;
  std::optional<std::string> branch;
  std::optional<std::string> effective_branch;
  bool paused = false;
  Timestamp added_at{};
  std::string html_url;
  RepoMeta meta;
  RemoteState remote;
  std::string status;  // "error", "unknown", "seen", "new", "current", "outdated" or "missing"
  bool watch_only = false;
  bool news = false;  // a compare link exists
  std::optional<std::string> compare_url;
  std::optional<Timestamp> seen_at;
  RepoActivity activity;
  std::vector<VersionView> versions;  // of the followed branch, newest first
  std::uint64_t local_size = 0;
  std::optional<std::string> folder;  // the repository's backup folder as text
  std::optional<AiInfo> ai;
  bool analyzing = false;
  std::string host;
  std::string key;
  bool external = false;
  std::optional<std::string> source_account;
  std::vector<TargetView> targets;
  std::optional<std::string> mirror_status;  // "attention", "error", "pending", "ok", "paused" or none
  MirrorState mirror;
  std::optional<Parts> parts;
  std::optional<std::string> rule;
  ReleaseView rel;
  bool local_copy = false;
  bool no_local = false;
  std::vector<DriveTargetView> drive;
};

template <>
struct JsonRecord<RepoView> {
  static constexpr std::string_view name = "RepoView";
  static constexpr auto fields = std::tuple{
      field("id", &RepoView::id),
      field("owner", &RepoView::owner),
      field("name", &RepoView::name),
      field("branch", &RepoView::branch),
      field("effectiveBranch", &RepoView::effective_branch),
      field("paused", &RepoView::paused),
      field("addedAt", &RepoView::added_at),
      field("htmlUrl", &RepoView::html_url),
      field("meta", &RepoView::meta),
      field("remote", &RepoView::remote),
      field("status", &RepoView::status),
      field("watchOnly", &RepoView::watch_only),
      field("news", &RepoView::news),
      field("compareUrl", &RepoView::compare_url),
      field("seenAt", &RepoView::seen_at),
      field("activity", &RepoView::activity),
      field("versions", &RepoView::versions),
      field("localSize", &RepoView::local_size),
      field("folder", &RepoView::folder),
      field("ai", &RepoView::ai),
      field("analyzing", &RepoView::analyzing),
      field("host", &RepoView::host),
      field("key", &RepoView::key),
      field("external", &RepoView::external),
      field("sourceAccount", &RepoView::source_account),
      field("targets", &RepoView::targets),
      field("mirrorStatus", &RepoView::mirror_status),
      field("mirror", &RepoView::mirror),
      field("parts", &RepoView::parts),
      field("rule", &RepoView::rule),
      field("rel", &RepoView::rel),
      field("localCopy", &RepoView::local_copy),
      field("noLocal", &RepoView::no_local),
      field("drive", &RepoView::drive),
  };
};

// The status word from the record and its versions of the followed branch
// (newest first). The first rule that applies: a remote error; the watch-only
// words; for repositories that keep nothing here, whether the backups hold
// the remote head; no versions; no known remote head; whether the remote head
// begins with the newest version's sha (byte for byte).
std::string repo_status(const RepoEntry& repo, const std::vector<VersionFile>& versions);

// None without mirror and Drive targets; "attention" for a source that shrank,
// went missing or was rewound; else over the unpaused targets' statuses:
// "paused" when there are none, then "attention", "error", "pending" (an empty
// status included) by rank, else "ok".
std::optional<std::string> mirror_status(const RepoEntry& repo);

// `accounts` are the forge accounts of the settings copy given to the view.
TargetView build_target_view(const MirrorTarget& target, const std::vector<Account>& accounts);
// `accounts` are the Drive accounts of a fresh settings copy.
DriveTargetView build_drive_target_view(const DriveTarget& target, const std::vector<DriveAccount>& accounts);
ReleaseView build_release_view(const RelWatch& rel, std::optional<std::filesystem::path> folder);

// From copies of one repository and of the settings. Takes the activity lock,
// the analysis lock and the state lock (for a fresh copy of the backup folder
// and the Drive accounts) one after the other, so the caller must hold no lock
// of the state; lists the repository's folder on the calling thread.
RepoView build_repo_view(const EngineState& state, const RepoEntry& repo, const Settings& settings);

std::string write_repo_view(const RepoView& view);

}  // namespace kestrin
