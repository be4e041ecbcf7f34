/*
 * Checks a repository's newest releases, records which are new and, when asked, saves the files of
 * the chosen ones. check_releases looks the repository up at the start and writes its results back
 * by id through update_repo, so one removed meanwhile is passed over. It stores the page's tags
 * first and then calls download_releases, which brings each file in under a ".part" name, records
 * a release once its files are all there, and lets clear_old_releases delete older ones. A failed
 * fetch or download ends up as the repository's stored error.
 */
#include "engine/releases.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <utility>

#include "engine/backup_paths.hpp"
#include "engine/versions.hpp"
#include "forge/forge_accounts.hpp"
#include "forge/release_files.hpp"
#include "model/files.hpp"
#include "model/text.hpp"

namespace kestrin {

namespace fs = std::filesystem;

namespace {

// The forge's newest page; a check never reads more.
constexpr std::uint32_t kCheckPageSize = 30;

// A path can hold bytes that are not valid UTF-8, and this text goes into an error that is logged
// and stored with the repository.
std::string path_text(const fs::path& path) { return to_valid_utf8(path.string()); }

// Applies `change` to the repository `id` under the state lock; nothing happens when it is gone.
template <class F>
void update_repo(EngineState& state, const std::string& id, F&& change) {
  // `change` runs with the lock held, so callers work out values such as the time beforehand and
  // write their log lines afterwards.
  state.config.with([&](AppConfig& config) {
    for (RepoEntry& r : config.repos)
      if (r.id == id) {
        change(r);
        return;
      }
  });
}

// The entries directly in `folder` that are neither folders nor links; 0 when it cannot be listed.
std::uint64_t direct_file_bytes(const fs::path& folder) {
  std::uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A listing that breaks off midway gives the sum so far, and an entry whose status or size
  // cannot be read adds nothing.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    const fs::file_status status = it->symlink_status(entry_ec);
    if (entry_ec || fs::is_directory(status) || fs::is_symlink(status)) continue;
    const std::uintmax_t size = it->file_size(entry_ec);
    if (!entry_ec) total += size;
  }
  return total;
}

// Written beside its final name and moved there only when complete, and never over a "Release.md" that
// appeared meanwhile. Failures are ignored: the notes are a courtesy, not part of the release.
void write_release_notes(const fs::path& folder, const std::string& text) {
  // A unique name keeps overlapping checks of one repository from writing into the same temporary
  // file.
  auto temp = create_unique_file(folder, ".Release.md.", ".tmp");
  if (!temp) return;
  bool written = false;
  if (FILE* f = std::fopen(temp->c_str(), "wb")) {
    // The content is forced to disk before the move, so a crash cannot leave "Release.md" naming a
    // half-written file.
    written = std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0 &&
              ::fsync(::fileno(f)) == 0;
    // fclose stands first in the condition so that the file is closed even when the write has
    // already failed.
    written = std::fclose(f) == 0 && written;
  }
  if (written && move_no_replace(*temp, folder / "Release.md")) {
    sync_folder(folder);
    return;
  }
  std::error_code ignored;
  fs::remove(*temp, ignored);
}

// Keys are compared as text, so newest first holds only for dates written in one format with the
// year in front. A release with neither date has an empty key and sorts last.
std::string sort_key(const SavedRel& saved) {
  if (saved.published) return *saved.published;
  if (saved.saved_at) return format_timestamp(*saved.saved_at);
  return {};
}

// Removes saved releases beyond the newest `keep` of the allowed kinds, but only once that many exist.
void clear_old_releases(EngineState& state, const fs::path& root, const RepoEntry& repo) {
  std::vector<std::pair<std::string, SavedRel>> entries(repo.rel.saved.begin(), repo.rel.saved.end());
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return sort_key(a.second) > sort_key(b.second); });
  const std::size_t keep = std::max<std::uint32_t>(repo.rel.keep, 1);
  std::vector<bool> kept(entries.size(), false);
  std::size_t passing = 0;
  // Only allowed kinds count towards `keep`. With keep 2 and the kinds allowed, not allowed,
  // allowed, allowed from the newest down, entries 0 and 2 are kept, and 1 and 3 go.
  for (std::size_t i = 0; i < entries.size() && passing < keep; ++i) {
    if (!release_kind_allowed(repo.rel.kinds, entries[i].second.kind)) continue;
    kept[i] = true;
    ++passing;
  }
  // Too few allowed releases means nothing is deleted, not even those of kinds that are no longer
  // wanted.
  if (passing < keep) return;

  const std::string label = repo.owner + "/" + repo.name;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (kept[i]) continue;
    const auto& [tag, saved] = entries[i];
    // The folder name comes from the state file: anything but one plain entry of the releases folder
    // could name the repository's own folder or a place outside it.
    if (!is_single_path_component(saved.folder)) continue;
    const fs::path folder = root / saved.folder;
    // A folder that is already gone just loses its record. One that cannot be deleted keeps its
    // record, so a later clean-up tries it again.
    if (path_taken(folder)) {
      std::error_code ec;
      fs::remove_all(folder, ec);
      if (ec) {
        write_log(state, "warn",
                  fmt::format("{}: altes Release {} nicht gelöscht ({})", label, tag, ec.message()), repo.id);
        continue;
      }
    }
    update_repo(state, repo.id, [&](RepoEntry& r) { r.rel.saved.erase(tag); });
    write_log(state, "info", fmt::format("{}: altes Release {} weggeräumt", label, tag), repo.id);
  }
}

}  // namespace

// A file that fails to download is noted and the rest carries on, with all such failures joined
// into one error at the end. A folder that cannot be made, or a move that fails for any reason but
// a taken name, ends the call at once, before old releases are cleared.
Status<> download_releases(EngineState& state, const std::vector<ForgeRelease>& page, const RepoEntry& repo,
                           const ForgeClient& client, bool show_activity) {
  const auto root = releases_folder(state, repo);
  if (!root) return fail(pick_text("Kein Sicherungsordner festgelegt.", "No backup folder set."));
  const RelWatch& watch = repo.rel;
  const std::size_t keep = std::max<std::uint32_t>(watch.keep, 1);

  std::vector<const ForgeRelease*> chosen;
  // Takes the first `keep` releases of an allowed kind in page order; a `keep` of 0 counts as 1.
  for (const ForgeRelease& release : page) {
    if (chosen.size() == keep) break;
    if (release_kind_allowed(watch.kinds, release_kind(release))) chosen.push_back(&release);
  }
  const std::vector<std::string> patterns = split_patterns(watch.filter);
  const std::string label = repo.owner + "/" + repo.name;
  const std::string source = fmt::format("{}/{}", repo.host, label);
  std::vector<std::string> errors;

  for (const ForgeRelease* release : chosen) {
    const auto saved = watch.saved.find(release->tag);
    const bool was_saved = saved != watch.saved.end();
    // A stored folder name is reused only when it is one plain entry; otherwise the release gets the name
    // its tag gives, and its record is corrected with it.
    const std::string folder_name = was_saved && is_single_path_component(saved->second.folder)
                                        ? saved->second.folder
                                        : release_folder_name(release->tag);
    const fs::path folder = *root / folder_name;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(fmt::format("{}: {}", path_text(folder), ec.message()));

    bool complete = true;
    std::vector<std::string> files;
    for (const ReleaseAsset& asset : release->assets) {
      if (!filter_takes(patterns, asset.name)) continue;
      const std::string file = release_file_name(asset.name);
      const fs::path target = folder / file;
      // A taken name counts as saved and is not loaded again, which lets a repeated call fetch
      // only what is missing. This function gives a file its final name only after the checks
      // below.
      if (path_taken(target)) {
        files.push_back(file);
        continue;
      }
      if (show_activity)
        state.set_repo_activity(repo.id,
                                RepoMirroring{fmt::format("Release {} · {}", release->tag, asset.name)});
      const fs::path part = folder / (file + ".part");
      auto received = download_asset_to_file(client, asset, part);
      std::optional<std::string> failure;
      if (!received) {
        failure = fmt::format("{} ({})", asset.name, received.error());
      } else if (asset.size && *received != *asset.size) {
        failure = fmt::format("{} ({} {}/{})", asset.name, pick_text("unvollständig", "incomplete"),
                              *received, *asset.size);
      }
      if (failure) {
        std::error_code ignored;
        fs::remove(part, ignored);
        errors.push_back(std::move(*failure));
        complete = false;
        continue;
      }
      auto moved = move_no_replace(part, target);
      if (!moved) {
        if (moved.error() != std::errc::file_exists) return fail(moved.error().message());
        // An overlapping check of the same repository finished this file first.
        std::error_code ignored;
        fs::remove(part, ignored);
      } else {
        sync_folder(folder);
      }
      files.push_back(file);
    }

    // Written even when some files failed, while notes already in the folder stay as they are.
    if (!path_taken(folder / "Release.md"))
      write_release_notes(folder, release_notes(*release, release_kind(*release), source));

    // An incomplete release gets no new record; an earlier one stays as it was. The files that did
    // arrive remain in the folder for the next attempt.
    if (!complete) continue;
    SavedRel record;
    record.name = release->name;
    record.kind = release_kind(*release);
    record.published = release->published;
    // A release saved before keeps its first time, so repeated checks do not make it look newly
    // saved.
    record.saved_at = was_saved && saved->second.saved_at ? saved->second.saved_at : state.clock().now();
    record.folder = folder_name;
    record.files = std::move(files);
    // Summed from the folder, so it also covers the notes and files the present filter no longer
    // takes, which `files` leaves out.
    record.bytes = direct_file_bytes(folder);
    update_repo(state, repo.id, [&](RepoEntry& r) { r.rel.saved.insert_or_assign(release->tag, record); });
    if (!was_saved)
      write_log(state, "success", fmt::format("{}: Release {} gesichert", label, release->tag), repo.id);
  }

  // Looked up again so that the clean-up sees the records written above. It runs even when some
  // files failed.
  if (auto fresh = state.find_repo(repo.id)) clear_old_releases(state, *root, *fresh);

  if (errors.empty()) return ok_unit;
  return fail(fmt::format("{}: {}", pick_text("Nicht geladen", "Not downloaded"), fmt::join(errors, ", ")));
}

Result<std::optional<RelInfo>> check_releases(EngineState& state, const std::string& id, bool download) {
  const auto found = state.find_repo(id);
  if (!found) return fail(pick_text("Unbekanntes Repository.", "Unknown repository."));
  const RepoEntry& repo = *found;
  const std::string label = repo.owner + "/" + repo.name;

  // A repository busy with other work is checked all the same, but its activity belongs to that work.
  const bool claimed = state.claim_repo(id);
  if (claimed) state.set_repo_activity(id, RepoMirroring{pick_text("Prüfe Releases", "Checking releases")});

  const ForgeClient client = forge_client_for_repo(state.settings_snapshot(), repo);
  // The lambda gathers the early returns, so each of them still passes through the error record,
  // the end of the claim and the save below.
  auto outcome = [&]() -> Result<std::optional<RelInfo>> {
    auto page = fetch_releases(client, label, kCheckPageSize);
    if (!page) return fail(page.error());

    // The first check only sets the starting point. If it finds v3, v2 and v1, all three become
    // known, v3 becomes seen and none is reported; when v4 appears later, only v4 is new and seen
    // stays at v3.
    const bool first = repo.rel.known.empty() && !repo.rel.latest;
    std::vector<const ForgeRelease*> fresh;
    std::vector<std::string> tags;
    for (const ForgeRelease& release : *page) {
      tags.push_back(release.tag);
      if (first) continue;
      const bool known =
          std::find(repo.rel.known.begin(), repo.rel.known.end(), release.tag) != repo.rel.known.end();
      if (!known && release_kind_allowed(repo.rel.kinds, release_kind(release))) fresh.push_back(&release);
    }
    std::optional<RelInfo> latest;
    if (!page->empty()) latest = release_info(page->front());
    const Timestamp now = state.clock().now();
    // Stored before the download, so a failed download does not make the same tags new again at
    // the next check. The error cleared here is set again below if the download fails.
    update_repo(state, id, [&](RepoEntry& r) {
      r.rel.known = tags;
      r.rel.latest = latest;
      r.rel.last_check = now;
      r.rel.error.reset();
      if (first || !r.rel.seen) r.rel.seen = latest ? std::optional<std::string>(latest->tag) : std::nullopt;
    });

    if (!fresh.empty()) {
      std::vector<std::string_view> fresh_tags;
      for (const ForgeRelease* release : fresh) fresh_tags.push_back(release->tag);
      write_log(state, "info", fmt::format("{}: neues Release {}", label, fmt::join(fresh_tags, ", ")), id);
    }

    // Repositories in "Nothing on this PC" mode are checked and reported, but their release files
    // are not saved.
    if (download && repo.rel.backup && !repo.no_local) {
      auto downloaded = download_releases(state, *page, repo, client, claimed);
      if (!downloaded) return fail(downloaded.error());
    }
    if (repo.rel.notify && !fresh.empty()) return std::optional<RelInfo>(release_info(*fresh.front()));
    return std::optional<RelInfo>();
  }();

  if (!outcome) {
    const Timestamp now = state.clock().now();
    // `known` and `latest` are left alone, so after a failed fetch the next check compares with
    // the last page that was read.
    update_repo(state, id, [&](RepoEntry& r) {
      r.rel.error = outcome.error();
      r.rel.last_check = now;
    });
    write_log(state, "warn", fmt::format("Releases {}: {}", label, outcome.error()), id);
  }

  // Reached after success and failure alike; without it a repository claimed here would go on
  // looking busy.
  if (claimed) state.set_repo_activity(id, RepoIdle{});
  (void)save_config(state);
  state.repo_updated(id);
  return outcome;
}

}  // namespace kestrin
