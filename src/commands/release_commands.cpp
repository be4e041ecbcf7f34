/*
 * Serves the page's release requests by combining the stored repository entry, the forge's release
 * list and the file system. Listing and downloading both fetch the list anew through a client made
 * for the repository, so the page only passes tags and file names. A download goes into a
 * placeholder file in the chosen folder and is then moved to a free name, so existing files stay
 * untouched. Changes to the watch settings or the seen mark are made under the configuration lock,
 * then saved, then sent to the page, in that order. Only set_release_watch starts work that
 * outlives its command.
 */
#include "commands/release_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "commands/location_dialog.hpp"
#include "commands/page_events.hpp"
#include "engine/backup_paths.hpp"
#include "engine/engine_state.hpp"
#include "engine/releases.hpp"
#include "forge/forge_accounts.hpp"
#include "forge/forge_calls.hpp"
#include "forge/release_files.hpp"
#include "model/app_paths.hpp"
#include "model/files.hpp"
#include "model/text.hpp"

namespace kestrin {

namespace fs = std::filesystem;

// One downloadable file in the list sent to the page; the size has no value when the fetched asset
// carries none.
struct ReleaseListAsset {
  std::string name;
  std::optional<std::uint64_t> size;
};

// The specialisation stands in the named namespace because it cannot be declared inside the
// unnamed one below. The quoted names are the JSON keys, so changing one changes what the page
// receives.
template <>
struct JsonRecord<ReleaseListAsset> {
  static constexpr std::string_view name = "ReleaseListAsset";
  static constexpr auto fields = std::tuple{
      field("name", &ReleaseListAsset::name),
      field("size", &ReleaseListAsset::size),
  };
};

// One row of the releases dialog. All but one field come from the forge's release; `saved` comes
// from the repository's own record of saved tags.
struct ReleaseListEntry {
  std::string tag;
  std::string name;
  std::string body;
  std::string kind;
  std::vector<ReleaseListAsset> assets;
  std::optional<std::string> published;
  bool saved = false;
};

template <>
struct JsonRecord<ReleaseListEntry> {
  static constexpr std::string_view name = "ReleaseListEntry";
  static constexpr auto fields = std::tuple{
      field("tag", &ReleaseListEntry::tag),       field("name", &ReleaseListEntry::name),
      field("body", &ReleaseListEntry::body),     field("kind", &ReleaseListEntry::kind),
      field("assets", &ReleaseListEntry::assets), field("published", &ReleaseListEntry::published),
      field("saved", &ReleaseListEntry::saved),
  };
};

namespace {

const char* const kUnknownRepo = "Repository unbekannt";

// The file name without its extension (the part from the last "." on, unless that is the first character),
// which the temporary file's name starts with.
std::string_view without_extension(std::string_view file) {
  const std::size_t dot = file.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? file : file.substr(0, dot);
}

// The n-th name tried for `name`: its cleaned form first, then "stem (n).ext" from n = 2 on.
std::string candidate_name(std::string_view name, unsigned n) {
  // The number goes before the last dot only: "tool.tar.gz" with n = 2 becomes "tool.tar (2).gz",
  // and "README" becomes "README (2)". Cleaning comes after the number is added, so the finished
  // name is what gets cleaned.
  if (n < 2) return sanitize_name(name);
  const std::size_t dot = name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  const std::string_view extension = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  return sanitize_name(fmt::format("{} ({}){}", stem, n, extension));
}

// Moves the finished download to the first free name. The move itself refuses a taken name, so a file that
// appears meanwhile (another download of the same file) is never replaced.
Result<fs::path> move_to_free_name(const fs::path& temp, const fs::path& folder, std::string_view name) {
  // Counts up until a move succeeds or fails for a reason other than a taken name. On failure the
  // temporary file is still there, and the caller has to remove it.
  for (unsigned n = 1;; ++n) {
    const std::string candidate = candidate_name(name, n);
    // These name the folder itself or its parent, which always "exist".
    if (candidate.empty() || candidate == "." || candidate == "..") continue;
    const fs::path target = folder / candidate;
    // Only saves a pointless attempt. The name can still be taken between this test and the move,
    // so the move's own refusal is what protects the other file.
    if (path_taken(target)) continue;
    auto moved = move_no_replace(temp, target);
    if (moved) {
      sync_folder(folder);
      return target;
    }
    // A name taken in the meantime leads to the next number; any other error would most likely
    // repeat for each name, so it ends the search.
    if (moved.error() != std::errc::file_exists) return fail(moved.error().message());
  }
}

}  // namespace

Result<std::string> list_releases(EngineState& state, const std::string& id) {
  const auto repo = state.find_repo(id);
  if (!repo) return fail(std::string(kUnknownRepo));
  const ForgeClient client = forge_client_for_repo(state.settings_snapshot(), *repo);
  auto releases = fetch_releases(client, repo->owner + "/" + repo->name, std::nullopt);
  if (!releases) return fail(releases.error());
  std::vector<ReleaseListEntry> views;
  views.reserve(releases->size());
  for (const ForgeRelease& r : *releases) {
    // The values follow the field order of ReleaseListEntry. Several neighbours are plain strings,
    // so swapping them would still compile and show the wrong text. The empty braces are the asset
    // list, filled in the next step.
    ReleaseListEntry view{
        r.tag, r.name, r.body, release_kind(r), {}, r.published, repo->rel.saved.contains(r.tag)};
    for (const ReleaseAsset& a : r.assets) view.assets.push_back({a.name, a.size});
    views.push_back(std::move(view));
  }
  return write_json_compact(views);
}

Result<std::optional<fs::path>> download_release_asset(EngineState& state, Desktop& desktop,
                                                       const std::string& id, const std::string& tag,
                                                       const std::string& name) {
  const auto folder = ask_location_dialog(
      desktop, pick_text("Wohin soll die Datei?", "Where should the file go?"), downloads_folder());
  if (!folder) return std::optional<fs::path>();

  // Looked up after the dialog, which may stay open for long: the repository can have been removed
  // or changed by then, and this uses its state at that time.
  const auto repo = state.find_repo(id);
  if (!repo) return fail(std::string(kUnknownRepo));
  const ForgeClient client = forge_client_for_repo(state.settings_snapshot(), *repo);
  auto releases = fetch_releases(client, repo->owner + "/" + repo->name, std::nullopt);
  if (!releases) return fail(releases.error());
  // The tag and the file name are matched exactly, and the first match wins. The list is fresh, so
  // a release or file deleted since the page was filled ends here as not found.
  const auto release =
      std::find_if(releases->begin(), releases->end(), [&](const ForgeRelease& r) { return r.tag == tag; });
  if (release == releases->end()) return fail(std::string("Datei nicht gefunden"));
  const auto asset = std::find_if(release->assets.begin(), release->assets.end(),
                                  [&](const ReleaseAsset& a) { return a.name == name; });
  if (asset == release->assets.end()) return fail(std::string("Datei nicht gefunden"));

  // A name of our own, made exclusively, so no file already in the user's folder is opened, let alone
  // truncated; the download replaces only this placeholder.
  const std::string prefix = fmt::format("{}.", without_extension(sanitize_name(name)));
  auto temp = create_unique_file(*folder, prefix, ".part");
  if (!temp) return fail(temp.error().message());
  // The removal error is dropped so that the caller still reports the failure that led here.
  auto remove_temp = [&] {
    std::error_code ignored;
    fs::remove(*temp, ignored);
  };
  auto received = download_asset_to_file(client, *asset, *temp);
  if (!received) {
    // The download leaves nothing of itself behind; only the empty placeholder remains to go.
    remove_temp();
    return fail(received.error());
  }
  // A successful move leaves nothing under the temporary name, so only the failure branch has to
  // clean up.
  auto target = move_to_free_name(*temp, *folder, name);
  if (!target) {
    remove_temp();
    return fail(target.error());
  }
  write_log(state, "success", fmt::format("Release-Datei geladen: {}", to_valid_utf8(target->string())), id);
  return std::optional<fs::path>(std::move(*target));
}

Status<> set_release_watch(EngineState& state, const std::string& id, const RelSettings& settings) {
  const bool known_kind = settings.kinds == "stable" || settings.kinds == "pre" || settings.kinds == "all";
  const std::string kinds = known_kind ? settings.kinds : "stable";
  if (settings.backup) {
    // Checked before the entry is touched, so a refusal leaves the old choices in place. An empty
    // path counts as not set, and switching on notifications alone needs no folder.
    const bool has_backup_dir = state.config.with(
        [](const AppConfig& c) { return c.settings.backup_dir && !c.settings.backup_dir->empty(); });
    if (!has_backup_dir)
      return fail(pick_text("Bitte zuerst einen Sicherungsordner festlegen (Einstellungen → Speicher).",
                            "Please choose a backup folder first (Settings → Storage)."));
  }
  // Everything is written under one lock, so no reader sees half of the new choices. The result
  // tells whether an entry matched; without one, nothing is saved or sent.
  const bool found = state.config.with([&](AppConfig& c) {
    for (RepoEntry& r : c.repos) {
      if (r.id != id) continue;
      RelWatch& rel = r.rel;
      rel.notify = settings.notify;
      rel.backup = settings.backup;
      // 0 becomes 1 and 250 becomes 100, so at least one release is always kept.
      rel.keep = settings.keep == 0 ? 1 : std::min<std::uint32_t>(settings.keep, 100);
      rel.kinds = kinds;
      rel.filter = std::string(trim_white_space(settings.filter));
      if (!settings.notify && !settings.backup) rel.error.reset();
      return true;
    }
    return false;
  });
  if (!found) return fail(pick_text("Unbekanntes Repository.", "Unknown repository."));
  (void)save_config(state);
  emit_repo_updated(state, id);
  if (settings.notify || settings.backup) {
    const bool save_files = settings.backup;
    // The task can run after this function has returned, so the id and the switch are captured by
    // value; `settings` belongs to the caller and must not be captured. The state is held by
    // reference and has to outlive the task.
    state.tasks().spawn([&state, id, save_files] { release_watch_task(state, id, save_files); });
  }
  return ok_unit;
}

void release_watch_task(EngineState& state, const std::string& id, bool save_files) {
  (void)check_releases(state, id, save_files);
}

Status<> open_release_dir(EngineState& state, Desktop& desktop, const std::string& id,
                          const std::optional<std::string>& tag) {
  const auto repo = state.find_repo(id);
  if (!repo) return fail(pick_text("Unbekanntes Repository.", "Unknown repository."));
  auto folder = releases_folder(state, *repo);
  // Without a tag, or with one that has no saved folder, this releases folder itself is what gets
  // opened.
  if (!folder) return fail(pick_text("Kein Sicherungsordner festgelegt.", "No backup folder set."));
  if (tag) {
    // The stored folder name came from the state file; only a plain name may be joined, so "../x" or an
    // absolute path never leads out of the releases folder.
    auto saved = repo->rel.saved.find(*tag);
    if (saved != repo->rel.saved.end() && is_single_path_component(saved->second.folder))
      *folder /= saved->second.folder;
  }
  std::error_code ignored;
  fs::create_directories(*folder, ignored);
  (void)desktop.open(folder->string());
  return ok_unit;
}

void mark_releases_seen(EngineState& state, const std::string& id) {
  state.config.with([&](AppConfig& c) {
    for (RepoEntry& r : c.repos) {
      if (r.id != id) continue;
      // Copies only the tag. With no known latest release the seen mark is cleared, so an older
      // tag does not stay behind.
      r.rel.seen = r.rel.latest ? std::optional<std::string>(r.rel.latest->tag) : std::nullopt;
      return;
    }
  });
  (void)save_config(state);
  emit_repo_updated(state, id);
}

void add_release_commands(CommandTable& table) {
  table.add("release_now", CommandKind::task, [](CommandContext& c) -> CommandResult {
    auto id = c.args.text("id");
    if (!id) return fail(id.error());
    // The fixed true asks for files to be saved, whatever the stored backup switch says; the
    // background check passes the switch's value instead.
    auto checked = check_releases(c.engine(), *id, true);
    if (!checked) return fail(checked.error());
    return null_answer();
  });
  table.add("open_release_dir", CommandKind::ui, [](CommandContext& c) -> CommandResult {
    auto id = c.args.text("id");
    if (!id) return fail(id.error());
    // A null tag is valid and selects the whole releases folder, so there are two layers: the
    // outer one reports a bad argument, the inner one may be empty.
    auto tag = c.args.text_or_null("tag");
    if (!tag) return fail(tag.error());
    auto opened = open_release_dir(c.engine(), c.desktop(), *id, *tag);
    if (!opened) return fail(opened.error());
    return null_answer();
  });
  table.add("mark_releases_seen", CommandKind::ui, [](CommandContext& c) -> CommandResult {
    auto id = c.args.text("id");
    if (!id) return fail(id.error());
    mark_releases_seen(c.engine(), *id);
    return null_answer();
  });
  table.add("set_release_watch", CommandKind::ui_task, [](CommandContext& c) -> CommandResult {
    auto id = c.args.text("id");
    if (!id) return fail(id.error());
    auto settings = c.args.record<RelSettings>("settings");
    if (!settings) return fail(settings.error());
    auto stored = set_release_watch(c.engine(), *id, *settings);
    if (!stored) return fail(stored.error());
    return null_answer();
  });
  table.add("list_releases", CommandKind::task, [](CommandContext& c) -> CommandResult {
    auto id = c.args.text("id");
    if (!id) return fail(id.error());
    // The result is already a JSON array and is passed on unchanged; json_answer would turn it
    // into a quoted string.
    return list_releases(c.engine(), *id);
  });
  table.add("download_release_asset", CommandKind::task, [](CommandContext& c) -> CommandResult {
    auto id = c.args.text("id");
    if (!id) return fail(id.error());
    auto tag = c.args.text("tag");
    if (!tag) return fail(tag.error());
    auto name = c.args.text("name");
    if (!name) return fail(name.error());
    auto stored = download_release_asset(c.engine(), c.desktop(), *id, *tag, *name);
    if (!stored) return fail(stored.error());
    // A cancelled dialog is a success without a path: the page gets null and no error. The path
    // text is made valid UTF-8 below, since file names on disk need not be.
    if (!*stored) return null_answer();
    return json_answer(to_valid_utf8((*stored)->string()));
  });
}

}  // namespace kestrin
