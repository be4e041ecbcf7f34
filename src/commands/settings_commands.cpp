/*
 * Takes the settings form and the import switches from the page, applies them to the stored
 * settings and answers with a fresh snapshot. Each command reads its whole input first, so a form
 * that cannot be read changes nothing. The change and normalize_settings then run together inside
 * one config.with call; saving and the snapshot follow outside it. save_settings also brings the
 * desktop's autostart registration in line before it answers.
 */
#include "commands/settings_commands.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "commands/snapshot.hpp"
#include "model/json_record.hpp"
#include "model/mirror_records.hpp"
#include "model/secret.hpp"
#include "model/settings.hpp"
#include "model/text.hpp"

namespace kestrin {
namespace {

// The form's "mirrorParts", read by the same rules as every other command's parts value.
struct MirrorPartsInput {
  // None when the form has no such key; apply_settings then leaves the stored parts alone.
  std::optional<Parts> value;
};

// The settings form. Required keys have plain types; optional ones are none when missing or null.
struct SettingsInput {
  // The defaults of required keys never reach the settings, because a form without one of those
  // keys is refused.
  bool auto_check = false;
  std::uint32_t interval_hours = 0;
  bool auto_download = false;
  bool check_on_startup = false;
  std::uint32_t keep_versions = 0;
  std::uint32_t parallel_downloads = 0;
  bool autostart = false;
  bool close_to_tray = false;
  bool notifications = false;
  bool watch_by_default = false;  // missing counts as off
  std::optional<bool> auto_adopt;
  std::optional<std::string> github_token;  // read, never applied: the token follows the accounts
  std::string theme;
  std::optional<std::string> ai_api_key;
  std::optional<std::string> ai_model;
  std::optional<std::string> ai_effort;
  std::optional<bool> ai_auto;
  std::optional<bool> mirror_prune;
  std::optional<bool> mirror_private;
  std::optional<std::uint32_t> shrink_guard_percent;
  std::optional<std::uint32_t> rescue_days;
  std::optional<std::uint32_t> parallel_mirrors;
  MirrorPartsInput mirror_parts;
};

// All three switches are required, so the page sends the full set each time; a missing one refuses
// the command instead of counting as off.
struct ImportOptions {
  bool auto_import = false;
  bool orgs = false;
  bool forks = false;
};

}  // namespace

// The wrapper type exists so that this key gets a reader of its own. It rebuilds the value as
// nlohmann JSON, one level deep, and leaves the judgement to parts_from_value.
template <>
struct JsonCodec<MirrorPartsInput> {
  // The value at the reader as a JSON value for parts_from_value: scalars as they are, a container with its
  // scalar members; a container inside it keeps only its kind, which is all a parts value may be told by.
  static nlohmann::json take_value(JsonReader& r) {
    const JsonToken& t = r.peek();
    switch (t.type) {
      case JsonTok::null:
        r.next();
        return nullptr;
      case JsonTok::boolean:
        r.next();
        return t.flag;
      case JsonTok::integer:
        r.next();
        return t.i;
      case JsonTok::unsigned_:
        r.next();
        return t.u;
      case JsonTok::floating:
        r.next();
        return t.d;
      case JsonTok::string: {
        std::string text(r.text(t));
        r.next();
        return text;
      }
      case JsonTok::begin_object:
        r.skip();
        return nlohmann::json::object();
      default:
        r.skip();
        return nlohmann::json::array();
    }
  }

  // Opens the outer container itself and hands each member to take_value, which flattens what lies
  // deeper: {"a":true,"b":{"c":1}} becomes {"a":true,"b":{}}, and [1,[2]] becomes [1,[]].
  static bool read(JsonReader& r, MirrorPartsInput& v) {
    nlohmann::json value;
    const JsonTok kind = r.peek().type;
    if (kind == JsonTok::begin_object) {
      // Set explicitly because a fresh nlohmann value is null: without this an empty {} would
      // arrive as null. The array branch does the same for [].
      value = nlohmann::json::object();
      r.next();
      while (r.peek().type != JsonTok::end_object) {
        std::string key(r.text(r.peek()));
        r.next();
        // If a key appears twice, the later value replaces the earlier one.
        value[key] = take_value(r);
      }
      r.next();
    } else if (kind == JsonTok::begin_array) {
      value = nlohmann::json::array();
      r.next();
      while (r.peek().type != JsonTok::end_array) value.push_back(take_value(r));
      r.next();
    } else {
      value = take_value(r);
    }
    auto parts = parts_from_value(value);
    // Passing the error to the reader makes the whole form fail, so a bad parts value does not let
    // the other settings through.
    if (!parts) return r.fail(std::move(parts.error()));
    v.value = *parts;
    return true;
  }
  // Writes the bare parts value, with no object around it for the wrapper.
  static void write(JsonWriter& w, const MirrorPartsInput& v) { write_value(w, v.value); }
};

template <>
struct JsonRecord<SettingsInput> {
  static constexpr std::string_view name = "SettingsInput";
  // A new form setting needs three places: a member in SettingsInput, an entry here and a line in
  // apply_settings. Without the entry the member keeps its default whatever the page sends.
  static constexpr auto fields = std::tuple{
      field("autoCheck", &SettingsInput::auto_check).required(),
      field("intervalHours", &SettingsInput::interval_hours).required(),
      field("autoDownload", &SettingsInput::auto_download).required(),
      field("checkOnStartup", &SettingsInput::check_on_startup).required(),
      field("keepVersions", &SettingsInput::keep_versions).required(),
      field("parallelDownloads", &SettingsInput::parallel_downloads).required(),
      field("autostart", &SettingsInput::autostart).required(),
      field("closeToTray", &SettingsInput::close_to_tray).required(),
      field("notifications", &SettingsInput::notifications).required(),
      field("watchByDefault", &SettingsInput::watch_by_default),
      field("autoAdopt", &SettingsInput::auto_adopt),
      field("githubToken", &SettingsInput::github_token),
      field("theme", &SettingsInput::theme).required(),
      field("aiApiKey", &SettingsInput::ai_api_key),
      field("aiModel", &SettingsInput::ai_model),
      field("aiEffort", &SettingsInput::ai_effort),
      field("aiAuto", &SettingsInput::ai_auto),
      field("mirrorPrune", &SettingsInput::mirror_prune),
      field("mirrorPrivate", &SettingsInput::mirror_private),
      field("shrinkGuardPercent", &SettingsInput::shrink_guard_percent),
      field("rescueDays", &SettingsInput::rescue_days),
      field("parallelMirrors", &SettingsInput::parallel_mirrors),
      field("mirrorParts", &SettingsInput::mirror_parts),
  };
};

template <>
struct JsonRecord<ImportOptions> {
  static constexpr std::string_view name = "ImportOptions";
  static constexpr auto fields = std::tuple{
      field("autoImport", &ImportOptions::auto_import).required(),
      field("orgs", &ImportOptions::orgs).required(),
      field("forks", &ImportOptions::forks).required(),
  };
};

namespace {

// Keeps the stored value when the form left the key out: without "rescueDays" the old number of
// days stays.
template <class T>
void set_if(T& target, const std::optional<T>& value) {
  if (value) target = *value;
}

// The page is shown the mask in place of a set key and sends it back unchanged when the user did not touch
// the field; only a different text is a new key.
void apply_ai_key(Settings& s, const std::string& sent) {
  // Trimmed first, so white space pasted around a key neither makes it a different one nor hides
  // the mask.
  const std::string key(trim_white_space(sent));
  // The mask means "unchanged" only while a key is stored; with none stored it is handled like any
  // other text.
  if (key == kSecretMask && !s.ai_api_key.is_absent()) return;
  // A view of the stored key, so it has to be compared before the key is replaced below. The model
  // list goes with the key: sending the stored key again in plain text keeps the list, another key
  // or none clears it.
  const std::optional<std::string_view> stored = s.ai_api_key.get();
  if (!stored || *stored != key) s.ai_models.clear();
  // An empty text, or one of white space only, removes the stored key.
  s.ai_api_key = key.empty() ? Secret::absent() : Secret::of(key);
}

void apply_settings(Settings& s, const SettingsInput& in) {
  s.auto_check = in.auto_check;
  s.interval_hours = in.interval_hours;
  s.auto_download = in.auto_download;
  s.check_on_startup = in.check_on_startup;
  s.keep_versions = in.keep_versions;
  s.parallel_downloads = in.parallel_downloads;
  s.autostart = in.autostart;
  s.close_to_tray = in.close_to_tray;
  s.notifications = in.notifications;
  s.watch_by_default = in.watch_by_default;
  set_if(s.auto_adopt, in.auto_adopt);
  s.theme = in.theme;
  // A key that was not sent leaves the stored one alone, while an empty one removes it, so the two
  // cases must stay apart.
  if (in.ai_api_key) apply_ai_key(s, *in.ai_api_key);
  set_if(s.ai_model, in.ai_model);
  set_if(s.ai_effort, in.ai_effort);
  set_if(s.ai_auto, in.ai_auto);
  set_if(s.mirror_prune, in.mirror_prune);
  set_if(s.mirror_private, in.mirror_private);
  set_if(s.shrink_guard_percent, in.shrink_guard_percent);
  set_if(s.rescue_days, in.rescue_days);
  set_if(s.parallel_mirrors, in.parallel_mirrors);
  if (in.mirror_parts.value) s.mirror_parts = *in.mirror_parts.value;
  // Nothing above checks a range, so this has to come last, when all the form's values are in
  // place.
  normalize_settings(s);
}

CommandResult save_settings(CommandContext& c) {
  auto input = c.args.record<SettingsInput>("settings");
  if (!input) return fail(input.error());
  EngineState& state = c.engine();
  state.config.with([&](AppConfig& config) { apply_settings(config.settings, *input); });
  (void)save_config(state);
  // Runs after config.with has returned, so the desktop calls are not made from inside it.
  sync_autostart(state, c.desktop(), input->autostart);
  // Taken last, so the page gets the settings as normalize_settings left them, which may differ
  // from what it sent.
  return write_snapshot(get_snapshot(state));
}

CommandResult set_import_options(CommandContext& c) {
  auto options = c.args.record<ImportOptions>("options");
  if (!options) return fail(options.error());
  EngineState& state = c.engine();
  state.config.with([&](AppConfig& config) {
    Settings& s = config.settings;
    // Switching the import on again starts afresh: repositories skipped before are offered once more.
    if (options->auto_import && !s.github_auto_import) s.github_import_ignored.clear();
    // Must follow the comparison above, which needs the old value: off to on clears the ignored
    // list, on to on keeps it.
    s.github_auto_import = options->auto_import;
    s.github_import_orgs = options->orgs;
    s.github_import_forks = options->forks;
    normalize_settings(s);
  });
  (void)save_config(state);
  return write_snapshot(get_snapshot(state));
}

}  // namespace

void sync_autostart(EngineState& state, Desktop& desktop, bool on) {
  auto registered = desktop.autostart_enabled();
  // With a readable registration, nothing is done when it already matches. When it cannot be read,
  // switching off is left alone and switching on is still tried.
  if (registered ? *registered == on : !on) return;
  auto changed = desktop.set_autostart(on);
  // A failure is only logged; the autostart setting in the config keeps the value the user chose.
  if (!changed) write_log(state, "error", "Autostart konnte nicht geändert werden: " + changed.error());
}

void add_settings_commands(CommandTable& table) {
  table.add("save_settings", CommandKind::ui, save_settings);
  table.add("set_import_options", CommandKind::ui, set_import_options);
}

}  // namespace kestrin
