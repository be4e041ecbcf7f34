/*
 * Walks the backup folder, turns repository folders that the list does not know into addresses,
 * hands them to the add step as one text and then reconciles the configuration with the outcome.
 * Lower-case keys tie the three sides together: found folders, stored repositories and
 * adoptIgnored. The configuration is visited once before and once after the add step but not
 * during it, so the second visit collects keys afresh instead of relying on the first. A separate
 * walk with the same depth limit deletes leftover partial downloads and asks folder by folder
 * whether a job is active there.
 */
#include "engine/adoption.hpp"

#include <algorithm>
#include <map>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <variant>

#include "engine/engine_state.hpp"
#include "engine/list_job.hpp"
#include "engine/versions.hpp"
#include "forge/repo_links.hpp"
#include "forge/repo_refs.hpp"
#include "model/files.hpp"
#include "model/services.hpp"
#include "model/text.hpp"

namespace kestrin {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kShortcutFile = "Repository.url";
constexpr std::string_view kPartSuffix = ".part";
// Far more than any shortcut holds.
constexpr std::size_t kMaxShortcutSize = 64 * 1024;

// Valid means that the conversion leaves the text unchanged.
bool is_valid_utf8(const std::string& text) { return to_valid_utf8(text) == text; }

// Calls `fn` for each entry the listing gives, stopping where the listing breaks off. False when the folder
// could not be listed at all.
template <class F>
bool for_each_entry(const fs::path& folder, F&& fn) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  // The step takes the error code because the ++ of a range loop would throw on a read error.
  // Entries handled before the error stay handled, and the result is still true.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!fn(*it)) break;
  }
  return true;
}

// The entry's name when it is UTF-8 and not hidden.
std::optional<std::string> visible_name(const fs::directory_entry& entry) {
  std::string name = entry.path().filename().string();
  if (name.empty() || name.front() == '.' || !is_valid_utf8(name)) return std::nullopt;
  return name;
}

// Joins the range with '/': "group" and "sub" give "group/sub", a single element stays as it is.
std::string join(std::vector<std::string>::const_iterator first,
                 std::vector<std::string>::const_iterator last) {
  std::string out;
  for (auto it = first; it != last; ++it) {
    if (!out.empty()) out += '/';
    out += *it;
  }
  return out;
}

// Prefers the address in the folder's shortcut file and builds one when that file cannot be read,
// is not UTF-8 or holds no usable address. Host, owner and name must be set in `backup` before the
// call, since the built address comes from them.
std::string backup_url(const fs::path& folder, const FoundBackup& backup) {
  // Adoption runs before every run claims the run state: a FIFO or a huge file put there must not hold it.
  if (auto text = read_small_file(folder / kShortcutFile, kMaxShortcutSize); text && is_valid_utf8(*text))
    if (auto url = shortcut_url(*text)) return *std::move(url);
  return format_web_url(backup.host, backup.owner, backup.name, std::nullopt);
}

// The key of the repository an address names, when it names exactly one.
std::optional<std::string> url_ref_key(std::string_view url) {
  const ParsedRefs parsed = parse_repo_refs(url);
  if (parsed.refs.size() != 1) return std::nullopt;
  const auto* repo = parsed.refs.front().as_repo();
  if (!repo) return std::nullopt;
  return repo_key_lowercase(repo->host, repo->owner, repo->name);
}

// `level` is 0 for the backup folder and grows by one with each folder, so folders at level
// kMaxBackupDepth are the last ones listed. Each call measures files against the name of its own
// folder: a partial file is deleted only when it lies directly in the folder whose versions its
// name fits.
void remove_part_files_below(const fs::path& folder, std::size_t level,
                             const std::function<bool(const fs::path&)>& in_use) {
  const std::string repo_name = folder.filename().string();
  // Keeps the answer for this one folder, so `in_use` is asked at most once here, however many
  // partial files there are. An empty `in_use` counts as "not in use".
  std::optional<bool> folder_in_use;
  (void)for_each_entry(folder, [&](const fs::directory_entry& entry) {
    std::error_code ec;
    // The entry's own type: a link is neither entered nor deleted, whatever it points at.
    const fs::file_status status = entry.symlink_status(ec);
    // True means "go on with the next entry"; an entry whose type cannot be read is passed over.
    if (ec) return true;
    const std::string name = entry.path().filename().string();
    if (fs::is_directory(status)) {
      if (level < kMaxBackupDepth && !name.starts_with('.') && is_valid_utf8(name))
        remove_part_files_below(entry.path(), level + 1, in_use);
      return true;
    }
    // The backup folder itself belongs to no repository, so files lying directly in it stay.
    if (level == 0 || !fs::is_regular_file(status)) return true;
    // At least one character must stand between the leading '.' and ".part". The suffix has 5
    // characters, so names of up to 6 are passed over, and the subtraction below cannot wrap
    // around.
    if (name.size() <= 1 + kPartSuffix.size() || name.front() != '.' || !name.ends_with(kPartSuffix))
      return true;
    // ".abc.part" has 9 characters; 9 - 1 - 5 leaves 3, which gives "abc".
    const std::string_view version = std::string_view(name).substr(1, name.size() - 1 - kPartSuffix.size());
    if (!parse_version_file_name(repo_name, version)) return true;
    // Asked at the first deletion rather than before the walk, so a job that started meanwhile is seen.
    if (!folder_in_use) folder_in_use = in_use && in_use(folder);
    if (*folder_in_use) return true;
    fs::remove(entry.path(), ec);
    return true;
  });
}

}  // namespace

std::string found_backup_key(const FoundBackup& backup) {
  return repo_key_lowercase(backup.host, backup.owner, backup.name);
}

// The walk stops at the first match, because the callback returns false as soon as `has` is true.
// A folder that cannot be listed gives false, just like one without versions.
bool folder_has_versions(const fs::path& folder, std::string_view name) {
  bool has = false;
  (void)for_each_entry(folder, [&](const fs::directory_entry& entry) {
    const std::string entry_name = entry.path().filename().string();
    has = is_valid_utf8(entry_name) && parse_version_file_name(name, entry_name);
    return !has;
  });
  return has;
}

// `segments` is a stack of the folder names from the backup folder down to `folder`, so its size
// is the depth, 0 at the top. The same names later become host, owner and name.
bool scan_backup_tree(const fs::path& folder, std::vector<std::string>& segments,
                      std::vector<FoundBackup>& found) {
  const std::size_t n = segments.size();
  if (n >= 2 && folder_has_versions(folder, segments.back())) {
    FoundBackup backup;
    // A dot in the first name marks a host folder: "forge.example/group/sub/tool" gives the owner
    // "group/sub" and the name "tool". Without a dot, "alice/tool" gives the GitHub host and the
    // owner "alice".
    if (segments.front().find('.') != std::string::npos) {
      // Host and name alone leave no owner. The result is still true, because it tells whether the
      // folder could be listed, not whether a backup was found.
      if (n == 2) return true;
      backup.host = lowercase(segments.front());
      backup.owner = join(segments.begin() + 1, segments.end() - 1);
    } else {
      if (n != 2) return true;
      backup.host = services().github_host;
      backup.owner = segments.front();
    }
    backup.name = segments.back();
    backup.url = backup_url(folder, backup);
    found.push_back(std::move(backup));
    return true;
  }
  if (n >= kMaxBackupDepth) return true;

  return for_each_entry(folder, [&](const fs::directory_entry& entry) {
    const auto name = visible_name(entry);
    std::error_code ec;
    // This test follows symbolic links, so a linked folder is searched too, unlike in
    // remove_part_files_below. The depth limit also ends the walk when a link leads back up.
    if (!name || !entry.is_directory(ec) || ec) return true;
    // Pushed and popped around the recursion, so the next sibling finds the path as it was. The
    // result of the inner call is dropped: one unreadable subfolder does not spoil the whole scan.
    segments.push_back(*name);
    (void)scan_backup_tree(entry.path(), segments, found);
    segments.pop_back();
    return true;
  });
}

std::optional<std::string> shortcut_url(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    // Without a further line break, find gives npos and min turns that into the end of the text.
    // For "abc" that is 3, `start` becomes 4 and the loop ends after this last line.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = trim_white_space(text.substr(start, end - start));
    start = end + 1;
    if (line.size() < 4 || !line.starts_with("URL=")) continue;
    const std::string_view url = trim_white_space(line.substr(4));
    // One address per found backup: one that the add step would split into several words is not used.
    if (url.size() >= 8 && url.starts_with("https://") && split_ref_tokens(url).size() == 1)
      return std::string(url);
    return std::nullopt;
  }
  return std::nullopt;
}

ImportResult adopt_existing_backups(EngineState& state, bool include_ignored, bool start_jobs) {
  // Working on a copy keeps the long walk below outside any access to the configuration.
  const Settings settings = state.settings_snapshot();
  if (!settings.backup_dir || settings.backup_dir->empty()) return {};
  std::vector<FoundBackup> found;
  std::vector<std::string> segments;
  // A backup folder that is missing or cannot be listed says nothing about which backups are gone, so
  // adoptIgnored stays as it is.
  if (!scan_backup_tree(*settings.backup_dir, segments, found)) return {};
  std::vector<std::pair<std::string, FoundBackup>> keyed;
  keyed.reserve(found.size());
  // The move is only a cast at this point: the key is computed before the pair takes the contents
  // of `b`.
  for (FoundBackup& b : found) keyed.emplace_back(found_backup_key(b), std::move(b));
  // Directory listings come in no fixed order; sorting by key makes the order of the add step's
  // input independent of it. Folders with equal keys, such as two that differ only in case, keep
  // the order in which they were found.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::unordered_set<std::string> found_keys;
  for (const auto& [key, b] : keyed) found_keys.insert(key);

  std::unordered_set<std::string> known_keys, ignored, ids_before;
  state.config.with([&](AppConfig& c) {
    auto& ign = c.settings.adopt_ignored;
    // A remembered backup that is no longer in the folder is forgotten, so it gets a new attempt
    // should it come back.
    std::erase_if(ign, [&](const std::string& k) { return !found_keys.contains(k); });
    for (const RepoEntry& r : c.repos) {
      known_keys.insert(repo_key(r));
      ids_before.insert(r.id);
    }
    ignored.insert(ign.begin(), ign.end());
  });

  // The pointers lead into `keyed`, which must not be changed or moved from here on.
  std::vector<const std::pair<std::string, FoundBackup>*> unlisted;
  for (const auto& entry : keyed)
    if (!known_keys.contains(entry.first) && (include_ignored || !ignored.contains(entry.first)))
      unlisted.push_back(&entry);
  if (unlisted.empty()) return {};

  std::string input;
  for (const auto* entry : unlisted) {
    if (!input.empty()) input += '\n';
    input += entry->second.url;
  }
  // The lookups can take long, and the repository list may have changed when they return. That is
  // why ids and keys are collected again below.
  AddStepOutcome added = run_add_step(state, input, false);

  // A backup whose lookup failed for a passing reason is tried again by the next adoption.
  std::unordered_set<std::string> retry_keys;
  // Failures are filed under the repository the address names, which can differ from the one the
  // folder names suggest. So the address's key is looked up, but the folder's key is what gets
  // remembered.
  for (const auto* entry : unlisted)
    if (auto ref_key = url_ref_key(entry->second.url);
        ref_key && added.passing_failure_keys.contains(*ref_key))
      retry_keys.insert(entry->first);

  const std::unordered_set<std::string> added_ids(added.added_ids.begin(), added.added_ids.end());
  std::vector<std::string> new_ids;
  state.config.with([&](AppConfig& c) {
    std::unordered_set<std::string> keys_now;
    for (RepoEntry& r : c.repos) {
      // Only what this adoption added: a repository someone else added watch-only meanwhile stays so.
      if (added_ids.contains(r.id) && !ids_before.contains(r.id)) {
        r.watch_only = false;
        new_ids.push_back(r.id);
      }
      keys_now.insert(repo_key(r));
    }
    auto& ign = c.settings.adopt_ignored;
    if (!ign.empty() && !c.repos.empty())
      std::erase_if(ign, [&](const std::string& k) { return keys_now.contains(k); });
    for (const auto* entry : unlisted) {
      const std::string& key = entry->first;
      // What passes this line became no repository and did not fail for a passing reason. It also
      // catches a folder whose shortcut led to a repository with another key: the folder's own key
      // stays unknown to the list and would otherwise be looked up again by each automatic
      // adoption.
      if (keys_now.contains(key) || retry_keys.contains(key)) continue;
      if (std::find(ign.begin(), ign.end(), key) == ign.end()) ign.push_back(key);
    }
  });
  (void)save_config(state);

  const std::vector<ImportFailure>& failed = added.result.failed;
  for (std::size_t i = 0; i < failed.size(); ++i) {
    // A backup whose lookup fails for a passing reason is tried by every run; saying so once per start
    // is enough.
    if (auto passing = added.passing_failures.find(i); passing != added.passing_failures.end()) {
      // The insert tells whether the key was new, so asking and marking are one step and two
      // adoptions cannot both count as first.
      const bool first = state.adoption_warned.with(
          [&](std::unordered_set<std::string>& warned) { return warned.insert(passing->second).second; });
      if (!first) continue;
    }
    write_log(state, "warn", "Sicherung im Ordner erkannt, aber nicht aufgenommen: " + failed[i].message,
              failed[i].input);
  }
  // Events and the list job come after the configuration access has ended, from ids gathered
  // during it.
  if (!new_ids.empty()) {
    write_log(state, "info", format_repo_count(new_ids.size()) + " aus dem Backup-Ordner wieder aufgenommen");
    for (const std::string& id : new_ids) state.repo_updated(id);
    if (start_jobs) start_list_job(state, new_ids, ListJobTrigger::adopt);
  }
  return std::move(added.result);
}

void remove_stale_part_files(const fs::path& backup_dir, const std::function<bool(const fs::path&)>& in_use) {
  remove_part_files_below(backup_dir, 0, in_use);
}

void remove_stale_part_files(EngineState& state) {
  std::optional<fs::path> backup_dir;
  // A list per folder, because the paths of several repositories can be equal after normalising.
  // The map is a copy made once; the activity is asked anew during the walk.
  std::map<fs::path, std::vector<std::string>> ids_by_folder;
  state.config.with([&](const AppConfig& c) {
    backup_dir = c.settings.backup_dir;
    if (!backup_dir || backup_dir->empty()) return;
    for (const RepoEntry& r : c.repos)
      if (auto folder = repo_backup_folder(*backup_dir, r.host, r.owner, r.name))
        ids_by_folder[folder->lexically_normal()].push_back(r.id);
  });
  if (!backup_dir || backup_dir->empty()) return;
  remove_stale_part_files(*backup_dir, [&](const fs::path& folder) {
    const auto it = ids_by_folder.find(folder.lexically_normal());
    // A folder that no listed repository owns has no job, so its leftovers may go.
    if (it == ids_by_folder.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(), [&](const std::string& id) {
      return !std::holds_alternative<RepoIdle>(state.repo_activity(id));
    });
  });
}

}  // namespace kestrin
