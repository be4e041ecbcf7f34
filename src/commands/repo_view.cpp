/*
 * Turns one repository's stored record into the view the page shows and writes that view as
 * compact JSON. build_repo_view leads: it finds the followed branch, lists that branch's versions
 * when a backup folder is set, derives the status word and links, then adds one view per target
 * and one for the release watch before copying the remaining fields. The status functions and
 * target builders work on the record and lists handed to them. The order inside build_repo_view
 * matters, because the status must be known before the version list is emptied into the view.
 */
#include "commands/repo_view.hpp"

#include <algorithm>

#include "engine/backup_paths.hpp"
#include "engine/backup_targets.hpp"
#include "forge/forge_accounts.hpp"
#include "forge/repo_links.hpp"
#include "model/activity_log.hpp"
#include "model/services.hpp"
#include "model/text.hpp"

namespace kestrin {
namespace {

constexpr std::size_t kTargetHistoryShown = 12;

std::string path_text(const std::filesystem::path& path) { return to_valid_utf8(path.native()); }

// Joins several lambdas into one callable, so std::visit picks the one whose parameter type fits.
// With no catch-all lambda in the list, a new alternative in the variant stops the build until it
// is handled.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string local_time_text(const LocalDateTime& time) {
  std::string text = local_rfc3339(time.instant, time.utc_offset_seconds);
  // Relies on a zero offset being written as the six characters "+00:00": "10:00:00+00:00" becomes
  // "10:00:00Z". Other offsets, such as "+01:00", stay as they are.
  if (time.utc_offset_seconds == 0) text.replace(text.size() - 6, 6, "Z");
  return text;
}

void JsonCodec<RepoActivity>::write(JsonWriter& w, const RepoActivity& v) {
  w.begin_object();
  // Only the key is written here. The chosen lambda must first write the kind as its value and
  // only then any further keys, or the object would be malformed.
  w.key("kind");
  std::visit(Overloaded{
                 [&](const RepoIdle&) { w.string("idle"); },
                 [&](const RepoChecking&) { w.string("checking"); },
                 [&](const RepoQueued&) { w.string("queued"); },
                 [&](const RepoDownloading& d) {
                   w.string("downloading");
                   w.key("received");
                   w.u64(d.received);
                   w.key("total");
                   write_value(w, d.total);
                   w.key("speed");
                   w.f64(d.speed);
                 },
                 [&](const RepoMirroring& m) {
                   w.string("mirroring");
                   w.key("step");
                   w.string(m.step);
                 },
             },
             v);
  w.end_object();
}

std::string repo_status(const RepoEntry& repo, const std::vector<VersionFile>& versions) {
  const std::optional<std::string>& remote_sha = repo.remote.sha;
  if (repo.remote.error) return "error";
  if (repo.watch_only) {
    if (!remote_sha) return "unknown";
    return compare_url(repo) ? "new" : "seen";
  }
  if (repo.no_local) {
    if (!remote_sha) return "unknown";
    return targets_hold_head(repo, *remote_sha) ? "current" : "outdated";
  }
  // Tested before the remote head, so a repository with neither versions nor a known head reads
  // "missing" and not "unknown".
  if (versions.empty()) return "missing";
  if (!remote_sha) return "unknown";
  const std::string& newest = versions.front().sha;
  if (remote_sha->size() < newest.size()) return "outdated";
  // The stored sha may be shorter than the remote one, so only its length is compared: a stored
  // "a1b2c3d" and a head starting "a1b2c3d9" agree in seven characters and give "current".
  return remote_sha->compare(0, newest.size(), newest) == 0 ? "current" : "outdated";
}

std::optional<std::string> mirror_status(const RepoEntry& repo) {
  if (repo.targets.empty() && repo.drive.empty()) return std::nullopt;
  const std::optional<std::string>& source = repo.mirror.source_status;
  // Comes before the paused targets are left out, so trouble at the source shows as "attention"
  // even when every target is paused.
  if (source && (*source == "shrunk" || *source == "missing" || *source == "rewound")) return "attention";
  bool any = false, attention = false, error = false, pending = false;
  // Gathers flags instead of returning at the first hit, so the order of the targets does not
  // matter: "pending", "error" and "ok" together give "error". A status that sets none of the
  // three flags counts as "ok".
  auto take = [&](const std::string& status) {
    any = true;
    attention |= status == "attention";
    error |= status == "error";
    pending |= status.empty() || status == "pending";
  };
  for (const MirrorTarget& t : repo.targets)
    if (!t.paused) take(t.status);
  for (const DriveTarget& d : repo.drive)
    if (!d.paused) take(d.status);
  if (!any) return "paused";
  if (attention) return "attention";
  if (error) return "error";
  if (pending) return "pending";
  return "ok";
}

TargetView build_target_view(const MirrorTarget& t, const std::vector<Account>& accounts) {
  TargetView v;
  v.id = t.id;
  v.account = t.account;
  if (const Account* a = find_account(accounts, t.account)) {
    v.account_label = a->login + " \u00B7 " + forge_display_name(a->forge, a->host);
    v.forge = a->forge;
    v.host = a->host;
  } else {
    // The account is gone from the settings but the target still gets a view. Since forge is
    // filled in either way, the bare account id in the label and the empty host are what mark it
    // as not connected.
    v.account_label = t.account;
    v.forge = ForgeKind::github;
  }
  v.path = t.namespace_ + "/" + t.name;
  v.web_url = "https://" + v.host + "/" + v.path;
  v.paused = t.paused;
  v.status = t.status.empty() ? "pending" : t.status;
  v.status_text = t.status_text;
  v.attention = t.attention;
  v.attention_refs = t.attention_refs;
  v.last_ok = t.last_ok;
  v.last_try = t.last_try;
  v.wiki_note = t.wiki_note;
  // Keeps the end iterator inside the vector: 3 stored entries give 3, 40 give 12. Entries are
  // taken from the front, so the stored history has to be newest first.
  const std::size_t shown = std::min(kTargetHistoryShown, t.history.size());
  v.history.assign(t.history.begin(), t.history.begin() + static_cast<std::ptrdiff_t>(shown));
  v.releases = t.releases.size();
  return v;
}

DriveTargetView build_drive_target_view(const DriveTarget& t, const std::vector<DriveAccount>& accounts) {
  DriveTargetView v;
  v.id = t.id;
  v.account = t.account;
  const DriveAccount* account = nullptr;
  for (const DriveAccount& a : accounts)
    if (a.id == t.account) {
      account = &a;
      break;
    }
  if (account) {
    v.email = account->email;
    v.quota_limit = account->quota_limit;
    v.quota_usage = account->quota_usage;
    v.quota_trash = account->quota_trash;
  } else {
    // No Drive account matches, so the quotas stay none and the address comes from the id. The
    // prefix is removed as often as it repeats: "google:google:x" gives "x". substr shortens
    // itself for ids below seven characters, so those pass unchanged.
    std::string_view email = t.account;
    constexpr std::string_view kPrefix = "google:";
    while (email.substr(0, kPrefix.size()) == kPrefix) email.remove_prefix(kPrefix.size());
    v.email = std::string(email);
  }
  v.keep = t.keep;
  v.releases = t.releases;
  v.paused = t.paused;
  v.status = t.status;
  v.status_text = t.status_text;
  v.last_ok = t.last_ok;
  v.last_try = t.last_try;
  v.bundles = t.bundles;
  v.bytes = t.bytes;
  if (t.folder_id) v.web_url = "https://" + services().drive_web_host + "/drive/folders/" + *t.folder_id;
  v.history = t.history;
  return v;
}

ReleaseView build_release_view(const RelWatch& rel, std::optional<std::filesystem::path> folder) {
  ReleaseView v;
  v.notify = rel.notify;
  v.backup = rel.backup;
  v.keep = rel.keep;
  v.kinds = rel.kinds;
  v.filter = rel.filter;
  v.latest = rel.latest;
  // Needs a latest release and at least one of the two switches. Tags are compared for being
  // different, not for order: seen "v2" and latest "v1" is news too, and so is a latest release
  // when nothing was seen yet.
  v.news = rel.latest && (rel.notify || rel.backup) && (!rel.seen || *rel.seen != rel.latest->tag);

  // Greatest key first: the publication text, else the time it was saved (in
  // UTC, offset written "+00:00" so it compares like a forge's text), else
  // nothing. The map gives tag order, which the stable sort keeps for ties.
  struct Keyed {
    std::string key;
    // Points into rel.saved, as the next field does. That holds because the loop below binds by
    // reference and the map is not changed while the list is in use.
    const std::string* tag;
    const SavedRel* saved;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(rel.saved.size());
  for (const auto& [tag, saved] : rel.saved) {
    std::string key;
    if (saved.published) {
      key = *saved.published;
    } else if (saved.saved_at) {
      key = local_rfc3339(*saved.saved_at, 0);
    }
    keyed.push_back({std::move(key), &tag, &saved});
  }
  // Entries with no time at all have an empty key, which is smaller than any other text, so they
  // end up last, in tag order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.key > b.key; });
  for (const Keyed& k : keyed) {
    v.saved.push_back(
        {*k.tag, k.saved->name, k.saved->kind, k.saved->published, k.saved->files.size(), k.saved->bytes});
    v.saved_bytes += k.saved->bytes;
  }
  v.error = rel.error;
  v.last_check = rel.last_check;
  if (folder) v.folder = path_text(*folder);
  return v;
}

RepoView build_repo_view(const EngineState& state, const RepoEntry& repo, const Settings& settings) {
  RepoView v;
  v.effective_branch = effective_branch(repo);

  std::vector<VersionFile> versions;
  // The folder needs only the backup directory, the versions also a followed branch. Without
  // either the list stays empty, which repo_status reads as "missing" for a repository that should
  // keep copies here and has no remote error.
  if (settings.backup_dir) {
    if (auto folder = repo_backup_folder(*settings.backup_dir, repo.host, repo.owner, repo.name))
      v.folder = path_text(*folder);
    if (v.effective_branch)
      versions =
          list_repo_versions(*settings.backup_dir, repo.host, repo.owner, repo.name, *v.effective_branch);
  }
  // Must stay above the loop that moves the shas out of versions; afterwards the newest sha would
  // no longer be there to compare with the remote head.
  v.status = repo_status(repo, versions);

  v.html_url = repo_web_url(repo);
  v.compare_url = compare_url(repo);
  v.news = v.compare_url.has_value();
  v.key = repo_key(repo);
  v.activity = state.repo_activity(repo.id);

  v.versions.reserve(versions.size());
  for (VersionFile& f : versions) {
    v.local_size += f.size;
    v.versions.push_back({std::move(f.file_name), path_text(f.path), std::move(f.sha), f.created, f.size});
  }

  v.analyzing = state.analyzing.with([&](const auto& ids) { return ids.count(repo.id) > 0; });
  v.mirror_status = mirror_status(repo);

  v.targets.reserve(repo.targets.size());
  for (const MirrorTarget& t : repo.targets) v.targets.push_back(build_target_view(t, settings.accounts));
  if (!repo.drive.empty()) {
    // Copies the Drive accounts so the lock is released before the views are built. Repositories
    // without Drive targets skip the lock and the copy.
    const std::vector<DriveAccount> drive_accounts =
        state.config.with([](const AppConfig& c) { return c.settings.drive_accounts; });
    v.drive.reserve(repo.drive.size());
    for (const DriveTarget& d : repo.drive) v.drive.push_back(build_drive_target_view(d, drive_accounts));
  }
  v.rel = build_release_view(repo.rel, releases_folder(state, repo));

  v.id = repo.id;
  v.owner = repo.owner;
  v.name = repo.name;
  v.branch = repo.branch;
  v.paused = repo.paused;
  v.added_at = repo.added_at;
  v.meta = repo.meta;
  v.remote = repo.remote;
  v.watch_only = repo.watch_only;
  v.seen_at = repo.seen_at;
  v.ai = repo.ai;
  v.host = repo.host;
  v.external = repo.external;
  v.source_account = repo.source_account;
  v.mirror = repo.mirror;
  v.parts = repo.parts;
  v.rule = repo.rule;
  v.local_copy = repo.local_copy;
  v.no_local = repo.no_local;
  return v;
}

// The JsonRecord tables decide what is written, so a field added to a view reaches the page only
// once it is listed in its table as well.
std::string write_repo_view(const RepoView& view) {
  JsonWriter w(JsonWriter::Style::compact);
  write_value(w, view);
  return w.take();
}

}  // namespace kestrin
