/*
 * Turns the page's Google Drive calls into changes of the shared configuration and into backup
 * jobs. A handler reads its arguments first and returns at the first unreadable one, before
 * anything has changed. Changes are made inside state.config.with and saved right after it; the
 * result of that save is dropped, so a failed save does not fail the command. The client secret
 * and the accounts' tokens go through the secret store instead of the settings changed here.
 * add_drive_commands at the end decides which handlers run on the UI thread and which on a task.
 */
#include "commands/drive_commands.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "cloud/drive_backup.hpp"
#include "cloud/drive_job.hpp"
#include "cloud/drive_targets.hpp"
#include "cloud/google_client.hpp"
#include "cloud/google_sign_in.hpp"
#include "commands/location_dialog.hpp"
#include "commands/page_events.hpp"
#include "model/app_paths.hpp"
#include "model/files.hpp"
#include "model/secret_store.hpp"
#include "model/services.hpp"
#include "model/settings.hpp"
#include "model/state_file.hpp"
#include "model/text.hpp"

namespace kestrin {

namespace fs = std::filesystem;

// Gives the keys under which the page receives the answer, so own_id goes out as "ownId". The
// specialization has to stand before the first use of json_answer with a GoogleInfo, which would
// otherwise instantiate the general template.
template <>
struct JsonRecord<GoogleInfo> {
  static constexpr std::string_view name = "GoogleInfo";
  static constexpr auto fields = std::tuple{
      field("builtin", &GoogleInfo::builtin),
      field("ownId", &GoogleInfo::own_id),
      field("ownComplete", &GoogleInfo::own_complete),
  };
};

namespace {

std::string not_a_google_file_text() { return "Das ist keine gültige JSON-Datei von Google."; }

// A deletion no later save will try again is worth a warning of its own.
void remove_secret(EngineState& state, const std::string& key) {
  const SecretChange removed = store_secret(state.secrets(), key, std::nullopt);
  if (!succeeded(removed)) write_log(state, "warn", secret_removal_warning(key, removed));
}

CommandResult drive_connect(CommandContext& c) {
  EngineState& state = c.engine();
  auto account = google_sign_in(state);
  // The page's dialog waits for this also when the sign-in failed.
  emit_snapshot(state);
  // On success the account itself is the answer; the snapshot has already gone out by then in both
  // cases.
  if (!account) return fail(std::move(account.error()));
  return json_answer(*account);
}

CommandResult drive_remove(CommandContext& c) {
  auto id = c.args.text("id");
  if (!id) return fail(id.error());
  auto removed = remove_drive_account(c.engine(), *id);
  if (!removed) return fail(std::move(removed.error()));
  return null_answer();
}

// Runs the backup within the command's own task, so the page gets its answer, null or the error
// text, only once the job has ended.
CommandResult drive_now(CommandContext& c) {
  auto id = c.args.text("id");
  if (!id) return fail(id.error());
  EngineState& state = c.engine();
  // A job of its own: a run's cancel does not reach it, only quitting does.
  auto done = drive_backup_repo(state, *id, DriveJobOptions{.standalone = true}, state.quit_token());
  if (!done) return fail(std::move(done.error().text));
  return null_answer();
}

// What a new target is made with: the Drive account, keep and releases.
struct NewDriveTarget {
  std::string account;
  std::uint32_t keep = 0;
  bool releases = false;
};

// Reads the three arguments both add commands share. The callers read their "id" or "ids" before
// calling this, so the first unreadable argument in the order id, account, keep, releases is the
// one reported.
Result<NewDriveTarget> new_drive_target_args(CommandContext& c) {
  auto account = c.args.text("account");
  if (!account) return fail(account.error());
  auto keep = c.args.number("keep");
  if (!keep) return fail(keep.error());
  auto releases = c.args.flag("releases");
  if (!releases) return fail(releases.error());
  return NewDriveTarget{std::move(*account), *keep, *releases};
}

// A null answer means only that the target is recorded. The first backup into it runs detached,
// and its result does not come back through this call.
CommandResult add_drive_target(CommandContext& c) {
  auto id = c.args.text("id");
  if (!id) return fail(id.error());
  auto made = new_drive_target_args(c);
  if (!made) return fail(made.error());
  EngineState& state = c.engine();
  auto added = insert_drive_target(state, *id, made->account, made->keep, made->releases);
  if (!added) return fail(std::move(added.error()));
  // The id is moved into the closure because this function has returned by the time the task may
  // run. The state is held by reference and must outlive the task.
  state.tasks().spawn([&state, id = std::move(*id)] {
    (void)drive_backup_repo(state, id, DriveJobOptions{.standalone = true}, state.quit_token());
  });
  return null_answer();
}

// Answers how many targets were added, as a JSON number. With three ids of which one is refused,
// the answer is 2 and the job receives the two accepted ids in the order the page sent them.
CommandResult add_drive_bulk(CommandContext& c) {
  auto ids = c.args.texts("ids");
  if (!ids) return fail(ids.error());
  auto made = new_drive_target_args(c);
  if (!made) return fail(made.error());
  EngineState& state = c.engine();
  // A refused id (no such repository or account, a target there already) is dropped without a word.
  std::vector<std::string> added;
  for (const std::string& id : *ids)
    if (insert_drive_target(state, id, made->account, made->keep, made->releases)) added.push_back(id);
  // Counted before the move below, which leaves the vector without dependable contents. At zero no
  // task is started and the answer is 0.
  const std::size_t count = added.size();
  if (count > 0) state.tasks().spawn([&state, added = std::move(added)] { bulk_targets_job(state, added); });
  return std::to_string(count);
}

// All five arguments are read before the update, so an unreadable "paused" leaves the target as it
// was, even though the others were fine.
CommandResult set_drive_target(CommandContext& c) {
  auto id = c.args.text("id");
  if (!id) return fail(id.error());
  auto target = c.args.text("target");
  if (!target) return fail(target.error());
  auto keep = c.args.number("keep");
  if (!keep) return fail(keep.error());
  auto releases = c.args.flag("releases");
  if (!releases) return fail(releases.error());
  auto paused = c.args.flag("paused");
  if (!paused) return fail(paused.error());
  update_drive_target(c.engine(), *id, *target, *keep, *releases, *paused);
  return null_answer();
}

CommandResult remove_drive_target(CommandContext& c) {
  auto id = c.args.text("id");
  if (!id) return fail(id.error());
  auto target = c.args.text("target");
  if (!target) return fail(target.error());
  EngineState& state = c.engine();
  // The folder in Drive and its files stay.
  state.config.with([&](AppConfig& config) {
    for (RepoEntry& r : config.repos) {
      // The search ends at the first repository with this id. An unknown repository or target
      // removes nothing, and the command still saves and answers null.
      if (r.id != *id) continue;
      std::erase_if(r.drive, [&](const DriveTarget& t) { return t.id == *target; });
      break;
    }
  });
  (void)save_config(state);
  emit_repo_updated(state, *id);
  return null_answer();
}

// Answers true once a client is stored and false when the dialog was closed without a choice;
// every other outcome is a failure text. It waits for the dialog, so it belongs on a task and not
// on the UI thread.
CommandResult google_client_from_file(CommandContext& c) {
  FileDialog dialog;
  dialog.title = pick_text("Datei von Google wählen (client_secret_….json)",
                           "Choose the file from Google (client_secret_….json)");
  dialog.start_folder = downloads_folder();
  dialog.filters = {FileFilter{pick_text("Google-Zugang (JSON)", "Google client (JSON)"), {"*.json"}}};
  auto chosen = await_dialog(ask_open_file(c.desktop(), std::move(dialog)));
  if (!chosen) return fail(std::move(chosen.error()));
  // Two layers are unpacked here: the outer result tells whether the dialog worked, the inner
  // value whether a file was chosen.
  if (!*chosen) return std::string("false");

  auto client = read_google_client_file(**chosen);
  if (!client) return fail(std::move(client.error()));
  EngineState& state = c.engine();
  // The secret goes first. If the keyring refuses it, the function returns before the settings are
  // touched, so no new identifier is recorded without its secret.
  if (!succeeded(store_secret(state.secrets(), std::string(kGoogleClientSecretKey), client->client_secret)))
    return fail(pick_text("Der Schlüsselbund des Systems hat das Geheimnis nicht angenommen.",
                          "The system keyring did not accept the secret."));
  state.config.with([&](AppConfig& config) {
    config.settings.google_client_id = client->client_id;
    normalize_settings(config.settings);
  });
  (void)save_config(state);
  write_log(state, "info", "Eigener Google-Zugang hinterlegt");
  return std::string("true");
}

CommandResult google_client_clear(CommandContext& c) {
  EngineState& state = c.engine();
  // A failed deletion only logs a warning and the identifier is cleared regardless. Without an
  // identifier google_info does not report the user's client as complete, even if the secret is
  // still stored.
  remove_secret(state, std::string(kGoogleClientSecretKey));
  state.config.with([](AppConfig& config) {
    config.settings.google_client_id.reset();
    normalize_settings(config.settings);
  });
  (void)save_config(state);
  return null_answer();
}

}  // namespace

Result<GoogleClientFile> read_google_client_file(const fs::path& path) {
  auto read = read_small_regular_file(path, kMaxGoogleClientFileBytes);
  if (!read) {
    const SmallFileError& e = read.error();
    // Only a failed open or read is shown with the path and the system's own message; every other
    // kind gets the general text below.
    if (e.kind == SmallFileError::Kind::open_failed || e.kind == SmallFileError::Kind::read_failed)
      return fail(
          fmt::format("{}: {}", to_valid_utf8(path.string()), std::system_category().message(e.error)));
    // A FIFO would hang the read, a device fill memory; neither is a file from Google.
    return fail(not_a_google_file_text());
  }
  // The last argument switches exceptions off: malformed text yields a discarded value, which the
  // next line checks.
  const nlohmann::json file = nlohmann::json::parse(read.value(), nullptr, false);
  if (file.is_discarded()) return fail(not_a_google_file_text());
  const nlohmann::json* section = nullptr;
  if (file.is_object()) {
    // "installed" wins when both sections are present. A root that is not an object leaves the
    // section null and ends in the failure below.
    if (auto it = file.find("installed"); it != file.end())
      section = &*it;
    else if (auto web = file.find("web"); web != file.end())
      section = &*web;
  }
  if (!section)
    return fail(
        std::string("In der Datei fehlt der Abschnitt „installed“ (Client-Typ „Desktop-App“ wählen)."));
  // Falls back to an empty text instead of failing, so the check below covers all such cases at
  // once. For {"installed": 5} the section is found but is no object, both texts are empty, and
  // the empty secret makes the file be refused.
  auto text = [&](const char* key) {
    if (!section->is_object()) return std::string();
    auto it = section->find(key);
    return it == section->end() ? std::string() : json_string_value(*it).value_or("");
  };
  GoogleClientFile client{text("client_id"), text("client_secret")};
  const std::string& suffix = services().google_desktop_client_suffix;
  if (client.client_id.size() < suffix.size() || !client.client_id.ends_with(suffix) ||
      client.client_secret.empty())
    return fail(std::string("Client-ID oder Geheimnis fehlen in der Datei."));
  return client;
}

// Works on a copy of the settings. The identifier is reported as stored, even when blank: two
// spaces come back as own_id while own_complete stays false, and the secret store is not asked.
GoogleInfo google_info(EngineState& state) {
  const Settings settings = state.settings_snapshot();
  GoogleInfo info;
  info.builtin = has_builtin_google_client();
  info.own_id = settings.google_client_id;
  // Complete exactly when the sign-in would take it: a blank identifier counts as none there.
  if (settings.google_client_id && !trim_white_space(*settings.google_client_id).empty())
    info.own_complete = read_secret(state.secrets(), kGoogleClientSecretKey).found();
  return info;
}

Status<> remove_drive_account(EngineState& state, const std::string& id) {
  const std::string key = drive_secret_key(id);
  const SecretRead stored = read_secret(state.secrets(), key);
  // Must come before every change below, since a refusal promises that nothing was altered. A
  // store that answers but holds no token is no obstacle: only the revocation is skipped.
  if (stored.unavailable()) return fail(keyring_locked_text());
  // Its outcome changes nothing: the account goes either way.
  if (stored.found()) revoke_google_token(stored.value);
  remove_secret(state, key);
  access_token_cache().remove(id);

  // The account and the targets on it go in two separate changes, each followed by a save. Between
  // them a reader can meet a target whose account is no longer listed; the page gets its snapshot
  // only after both.
  state.config.with([&](AppConfig& config) {
    std::erase_if(config.settings.drive_accounts, [&](const DriveAccount& a) { return a.id == id; });
    normalize_settings(config.settings);
  });
  (void)save_config(state);
  state.config.with([&](AppConfig& config) {
    for (RepoEntry& r : config.repos)
      std::erase_if(r.drive, [&](const DriveTarget& t) { return t.account == id; });
  });
  (void)save_config(state);
  emit_snapshot(state);
  write_log(state, "info", fmt::format("Google-Drive-Konto entfernt: {}", id));
  return ok_unit;
}

void add_drive_commands(CommandTable& table) {
  table.add("drive_connect", CommandKind::task, drive_connect);
  // Sets the flag and answers at once. As a UI command it needs no task and gets through while
  // drive_connect is still busy on its own.
  table.add("drive_cancel", CommandKind::ui, [](CommandContext&) -> CommandResult {
    drive_login_cancel().exchange(true);
    return null_answer();
  });
  table.add("drive_remove", CommandKind::task, drive_remove);
  table.add("drive_now", CommandKind::task, drive_now);
  // For both add commands the targets are inserted before dispatch returns; only the backups run
  // on tasks.
  table.add("add_drive_target", CommandKind::ui_task, add_drive_target);
  table.add("add_drive_bulk", CommandKind::ui_task, add_drive_bulk);
  table.add("set_drive_target", CommandKind::ui, set_drive_target);
  table.add("remove_drive_target", CommandKind::ui, remove_drive_target);
  table.add("google_info", CommandKind::ui,
            [](CommandContext& c) -> CommandResult { return json_answer(google_info(c.engine())); });
  table.add("google_client_from_file", CommandKind::task, google_client_from_file);
  table.add("google_client_clear", CommandKind::ui, google_client_clear);
}

}  // namespace kestrin
