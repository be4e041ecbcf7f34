#include "commands/list_commands.hpp"

#include <fmt/format.h>

#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "commands/location_dialog.hpp"
#include "commands/page_events.hpp"
#include "engine/list_job.hpp"
#include "forge/repo_links.hpp"
#include "model/files.hpp"
#include "model/import_list.hpp"
#include "model/local_time.hpp"
#include "model/text.hpp"

namespace kestrin {

namespace fs = std::filesystem;

namespace {

std::string system_text(int err) { return std::system_category().message(err); }

std::string write_error_text(std::string_view reason) {
  return pick_text("Die Datei konnte nicht geschrieben werden", "Couldn\u2019t write the file") + ": " +
         std::string(reason);
}

std::string too_large_text() {
  return pick_text("Die Datei ist zu groß für eine Liste.", "The file is too large to be a list.");
}

FileFilter list_filter(std::vector<std::string> patterns) { return {"Kestrin", std::move(patterns)}; }

std::string proposed_file_name(Timestamp now) {
  const CivilTime today = wall_clock(to_local_date_time(now));
  return fmt::format("kestrin-liste-{:04}-{:02}-{:02}.json", today.year, today.month, today.day);
}

ExportedRepo exported_repo(const RepoEntry& r) {
  ExportedRepo out;
  out.branch = r.branch;
  out.host = r.host;
  out.name = r.name;
  out.owner = r.owner;
  out.paused = r.paused;
  if (r.ai) out.title = r.ai->title;
  out.url = repo_web_url(r);
  out.watch_only = r.watch_only;
  return out;
}

// Written beside the target and moved over it in one step, so a failure leaves the old file whole and no
// part of the new one. The move replaces a link at the path rather than the file it points to.
Status<> write_list_file(const fs::path& path, std::string_view text) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (!ec && fs::exists(status) && !fs::is_regular_file(status) && !fs::is_symlink(status))
    return fail(write_error_text(pick_text("keine gewöhnliche Datei", "not a regular file")));
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  auto temp = create_unique_file(folder, ".kestrin-liste-", ".tmp");
  if (!temp) return fail(write_error_text(temp.error().message()));
  auto written = write_file_durably(path, *temp, text);
  if (!written) {
    fs::remove(*temp, ec);
    return fail(write_error_text(written.error()));
  }
  return ok_unit;
}

// The text of the file the user chose, refused unless it is a regular file within the limit.
Result<std::string> read_list_text(const fs::path& path) {
  auto read = read_small_regular_file(path, kMaxListFileBytes);
  if (!read) {
    const SmallFileError& e = read.error();
    switch (e.kind) {
      case SmallFileError::Kind::open_failed:
        return fail(system_text(e.error));
      case SmallFileError::Kind::not_regular:
        return file_read_error_text(fail(pick_text("keine gewöhnliche Datei", "not a regular file")));
      case SmallFileError::Kind::too_large:
        return fail(too_large_text());
      case SmallFileError::Kind::read_failed:
        return file_read_error_text(fail(system_text(e.error)));
    }
  }
  std::string text = std::move(read).value();
  if (!is_valid_utf8(text))
    return file_read_error_text(fail(pick_text("kein gültiger UTF-8-Text", "not valid UTF-8 text")));
  return text;
}

// The flags of a list's entries by their link in lower case; the first entry of a link wins.
class EntryFlags {
 public:
  explicit EntryFlags(const std::vector<Item>& entries) {
    for (const Item& e : entries) by_link_.try_emplace(lowercase(e.url), e);
  }
  bool empty() const { return by_link_.empty(); }
  // Sets both flags (false included) from the entry whose link is the repository's own web link.
  void apply(RepoEntry& r) const {
    auto it = by_link_.find(lowercase(repo_web_url(r)));
    if (it == by_link_.end()) return;
    r.watch_only = it->second.watch_only;
    r.paused = it->second.paused;
  }

 private:
  std::unordered_map<std::string, Item> by_link_;
};

}  // namespace

Result<std::string> file_read_error_text(Result<std::string> read) {
  if (read) return read;
  return fail(pick_text("Die Datei konnte nicht gelesen werden", "Couldn\u2019t read the file") + ": " +
              read.error());
}

Result<std::optional<fs::path>> export_list(EngineState& state, Desktop& desktop) {
  FileDialog dialog;
  dialog.title = pick_text("Liste exportieren", "Export list");
  dialog.suggested_name = proposed_file_name(state.clock().now());
  dialog.filters = {list_filter({"*.json"})};
  auto chosen = await_dialog(ask_save_file(desktop, std::move(dialog)));
  if (!chosen) return fail(chosen.error());
  if (!*chosen) return std::optional<fs::path>();
  const fs::path path = std::move(**chosen);

  const Timestamp now = state.clock().now();
  // One moment of the list: built and turned into text under one hold of the lock.
  auto text = state.config.with([&](const AppConfig& c) {
    ExportedList list;
    list.exported = now;
    list.repos.reserve(c.repos.size());
    for (const RepoEntry& r : c.repos) list.repos.push_back(exported_repo(r));
    return write_json_pretty(list);
  });
  if (!text) return fail(write_error_text(text.error()));

  auto written = write_list_file(path, *text);
  if (!written) return fail(written.error());
  write_log(state, "info", fmt::format("Liste exportiert: {}", to_valid_utf8(path.string())));
  return std::optional<fs::path>(path);
}

Result<std::optional<ImportResult>> import_list(EngineState& state, Desktop& desktop) {
  FileDialog dialog;
  dialog.title = pick_text("Liste importieren", "Import list");
  dialog.filters = {list_filter({"*.json", "*.txt"})};
  auto chosen = await_dialog(ask_open_file(desktop, std::move(dialog)));
  if (!chosen) return fail(chosen.error());
  if (!*chosen) return std::optional<ImportResult>();

  auto text = read_list_text(**chosen);
  if (!text) return fail(text.error());

  // A list gives its links one per line; any other text goes to the add step as it is, which finds the
  // links anywhere in it.
  auto entries = read_import_list(*text);
  std::string to_add;
  std::vector<Item> items;
  if (entries) {
    items = std::move(*entries);
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) to_add.push_back('\n');
      to_add += items[i].url;
    }
  } else {
    to_add = std::move(*text);
  }
  const EntryFlags flags(items);

  const std::unordered_set<std::string> known = state.config.with([](const AppConfig& c) {
    std::unordered_set<std::string> ids;
    for (const RepoEntry& r : c.repos) ids.insert(r.id);
    return ids;
  });

  // The flags go in with the record itself, so not even the add step's own save and events show an
  // imported repository without them.
  AddedRecordAdjustment adjust;
  if (!flags.empty()) adjust = [&flags](RepoEntry& r) { flags.apply(r); };
  AddStepOutcome outcome = run_add_step(state, to_add, false, adjust);

  // Also what another task added meanwhile counts as new here, and gets flags when an entry names it.
  const std::vector<std::string> fresh = state.config.with([&](AppConfig& c) {
    std::vector<std::string> ids;
    for (RepoEntry& r : c.repos) {
      if (known.contains(r.id)) continue;
      ids.push_back(r.id);
      flags.apply(r);
    }
    return ids;
  });
  if (!fresh.empty()) {
    (void)save_config(state);
    write_log(state, "info", fmt::format("{} aus einer Liste importiert", format_repo_count(fresh.size())));
    for (const std::string& id : fresh) emit_repo_updated(state, id);
    const bool has_backup_dir = state.config.with(
        [](const AppConfig& c) { return c.settings.backup_dir && !c.settings.backup_dir->empty(); });
    if (has_backup_dir) start_list_job(state, fresh, ListJobTrigger::import);
  }
  return std::optional<ImportResult>(std::move(outcome.result));
}

void add_list_commands(CommandTable& table) {
  table.add("export_list", CommandKind::task, [](CommandContext& c) -> CommandResult {
    auto written = export_list(c.engine(), c.desktop());
    if (!written) return fail(written.error());
    if (!*written) return null_answer();
    return json_answer(to_valid_utf8((*written)->string()));
  });
  table.add("import_list", CommandKind::task, [](CommandContext& c) -> CommandResult {
    auto imported = import_list(c.engine(), c.desktop());
    if (!imported) return fail(imported.error());
    if (!*imported) return null_answer();
    return json_answer(**imported);
  });
}

}  // namespace kestrin
