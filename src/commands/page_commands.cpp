/*
 * Answers the page's small requests: each handler reads its arguments from the CommandContext,
 * acts on the engine state or the desktop, and returns JSON text, the null answer or a failure
 * text. add_page_commands ties the handlers to their names and to the kind that decides where they
 * run. Arguments are read before anything changes, so a bad one leaves no trace. A link reaches
 * the desktop only after is_openable_link accepts it, and clipboard and error texts are cut to
 * fixed limits on the way in.
 */
#include "commands/page_commands.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "commands/page_events.hpp"
#include "engine/engine_state.hpp"
#include "forge/repo_refs.hpp"
#include "model/activity_log.hpp"
#include "model/desktop.hpp"
#include "model/json_writer.hpp"
#include "model/services.hpp"
#include "model/text.hpp"
#include "model/window_geom.hpp"

namespace kestrin {
namespace {

constexpr std::string_view kHttps = "https://";
constexpr std::string_view kDriveFolderPath = "/drive/folders/";

// Blanks of any kind and control characters have no place in a link handed to the browser: they could
// make it read as more than one address or hide where it leads.
bool has_blank_or_control(std::string_view text) {
  bool found = false;
  for_each_code_point(text, [&](int32_t c, std::string_view) {
    // The tests overlap but none replaces the others: u_iscntrl also catches invisible format
    // characters such as U+200B or U+202E, which are not white space, while the space tests catch
    // U+00A0. A negative value counts as forbidden too.
    if (c < 0 || u_iscntrl(c) || u_isUWhiteSpace(c) || u_isspace(c)) found = true;
  });
  return found;
}

// Checks the port part of a link. An empty text fails, so "host:" is refused, and so does "80:90",
// because the second colon is not a digit.
bool all_digits(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// The first "--theme" decides: if its value is missing or unknown the result is none, even when a
// later one would be valid. The value must be the next argument, in any case, so "--theme DARK"
// gives "dark" while "--theme=dark" is not recognised.
std::optional<std::string> theme_arg(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--theme") continue;
    if (i + 1 >= args.size()) return std::nullopt;
    std::string theme = ascii_lower(args[i + 1]);
    if (theme == "dark" || theme == "light") return theme;
    return std::nullopt;
  }
  return std::nullopt;
}

// Keeps "no value" apart from an empty text: the first is answered as null, the second as a JSON
// string.
CommandResult text_or_null_answer(const std::optional<std::string>& text) {
  if (!text) return null_answer();
  return json_answer(*text);
}

// Stores where the main window is by the shell's own rule (nothing while minimized; a maximized window
// keeps the size and place from before), or nothing when there is no window.
void save_window_geom(EngineState& state, Desktop& desktop) {
  const std::optional<WindowGeometry> g = desktop.window_geometry();
  if (!g) return;
  const WindowObservation now{g->maximized, g->minimized, g->width, g->height, g->x, g->y};
  // The stored geometry is read and replaced under one lock. The lambda's result carries out
  // whether anything was stored, so the file is written only then, and only after the lock is
  // released.
  const bool changed = state.config.with([&](AppConfig& c) {
    auto geom = geometry_to_save(c.settings.window, now);
    if (!geom) return false;
    c.settings.window = geom;
    normalize_settings(c.settings);
    return true;
  });
  if (changed) (void)save_config(state);
}

// A repository reads "host:owner/name", an account "@host:owner". A reference that is not a
// repository must be an owner, since that pointer is used without a test.
std::string describe_ref(const RepoRef& ref) {
  if (const RepoRef::Repo* repo = ref.as_repo()) return repo->host + ":" + repo->owner + "/" + repo->name;
  const RepoRef::Owner* owner = ref.as_owner();
  return "@" + owner->host + ":" + owner->owner;
}

CommandResult set_lang(CommandContext& c) {
  auto lang = c.args.text("lang");
  if (!lang) return fail(lang.error());
  const bool english = *lang == "en";
  if (english == ui_english()) return null_answer();
  // Must come before the two tray calls, because the tooltip text is built in the language current
  // at that moment.
  set_ui_english(english);
  (void)c.desktop().rebuild_tray_menu();
  update_tray_tooltip(c.engine());
  return null_answer();
}

CommandResult app_ready(CommandContext& c) {
  EngineState& state = c.engine();
  state.ui_ready.store(true);
  if (!state.started_hidden()) {
    (void)c.desktop().show_window();
    (void)c.desktop().focus_window();
  }
  return null_answer();
}

CommandResult ui_error(CommandContext& c) {
  auto message = c.args.text("message");
  if (!message) return fail(message.error());
  const std::string kept = first_chars(*message, kUiErrorLimit);
  fmt::print(stderr, "[ui-error] {}\n", kept);
  write_log(c.engine(), "warn", "Oberfläche: " + kept);
  return null_answer();
}

CommandResult get_logs(CommandContext& c) {
  const std::vector<LogEntry> entries = c.engine().log().entries();
  std::string out = "[";
  // Each entry is already JSON, so the array is joined by hand and returned as it is; json_answer
  // would wrap it in a string. An empty log gives "[]".
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    out += log_entry_json(entries[i]);
  }
  out += ']';
  return out;
}

CommandResult open_url(CommandContext& c) {
  auto url = c.args.text("url");
  if (!url) return fail(url.error());
  if (!is_openable_link(*url)) {
    return fail(pick_text("Dieser Link wird aus Sicherheitsgründen nicht geöffnet.",
                          "For security reasons, this link won’t be opened."));
  }
  auto opened = c.desktop().open(*url);
  if (!opened) return fail(opened.error());
  return null_answer();
}

CommandResult read_clipboard(CommandContext& c) {
  // Blocks until the desktop answers, which is why this command must not run on the UI thread that
  // delivers the answer.
  std::optional<std::string> text = ask_clipboard(c.desktop()).get();
  if (!text) return null_answer();
  std::string_view view(*text);
  if (auto zero = view.find('\0'); zero != std::string_view::npos) view = view.substr(0, zero);
  // Text that is not UTF-8 cannot be handed on as it stands; like any unreadable clipboard it reads as none.
  if (view.empty() || to_valid_utf8(view) != view) return null_answer();
  return json_answer(first_chars(view, kClipboardReadLimit));
}

CommandResult write_clipboard(CommandContext& c) {
  auto text = c.args.text("text");
  if (!text) return fail(text.error());
  auto written = c.desktop().write_clipboard(*text);
  if (!written) return fail(pick_text("Kopieren nicht möglich", "Couldn’t copy") + ": " + written.error());
  return null_answer();
}

CommandResult detect_repos(CommandContext& c) {
  auto text = c.args.text("text");
  if (!text) return fail(text.error());
  std::vector<std::string> out;
  for (const RepoRef& ref : parse_repo_refs(*text).refs) out.push_back(describe_ref(ref));
  return json_answer(out);
}

CommandResult quit_app(CommandContext& c) {
  // The geometry has to be stored while the window still exists, so this precedes the exit
  // request.
  save_window_geom(c.engine(), c.desktop());
  c.desktop().request_exit(0);
  return null_answer();
}

}  // namespace

bool is_openable_link(std::string_view url) {
  if (!url.starts_with(kHttps) || has_blank_or_control(url)) return false;
  const std::string_view rest = url.substr(kHttps.size());
  // Splits at the first "/", "?" or "#": "host:8443/a?b" gives the authority "host:8443" and the
  // path "/a?b". Without any of them the authority is the whole rest and the path is empty.
  const std::size_t authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  const std::string_view path = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
  // A user part ("user@host") makes the host hard to read for the user; a backslash is a path separator to
  // browsers, so the host they see would differ from the one checked here.
  if (authority.empty() || authority.find_first_of("@\\[]") != std::string_view::npos) return false;

  // Brackets were refused above, so no IPv6 literal gets here and the first colon can only start a
  // port.
  std::string_view host = authority;
  bool has_port = false;
  if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    if (!all_digits(authority.substr(colon + 1))) return false;
    host = authority.substr(0, colon);
    has_port = true;
  }
  if (host.empty()) return false;

  const ServiceAddresses& s = services();
  // The fixed sites count only without a port and with a path, at least "/"; other forms have just
  // the GitLab test below left to pass.
  if (!has_port && path.starts_with("/")) {
    // The fixed sites as written, byte for byte.
    if (host == s.github_host || host == "docs." + s.github_host || host == s.gitlab_host ||
        host == s.ai_console_host) {
      return true;
    }
    // The path must be longer than the prefix, so a link that names no folder is not accepted by
    // this rule.
    if (host == s.drive_web_host && path.starts_with(kDriveFolderPath) &&
        path.size() > kDriveFolderPath.size())
      return true;
  }
  return looks_like_gitlab_host(ascii_lower(host));
}

void add_page_commands(CommandTable& table) {
  table.add("set_lang", CommandKind::ui, set_lang);
  table.add("trevine_lang", CommandKind::ui, [](CommandContext& c) -> CommandResult {
    return text_or_null_answer(read_lang_arg(c.desktop().command_line()));
  });
  table.add("trevine_theme", CommandKind::ui, [](CommandContext& c) -> CommandResult {
    return text_or_null_answer(theme_arg(c.desktop().command_line()));
  });
  table.add("app_ready", CommandKind::ui, app_ready);
  table.add("ui_error", CommandKind::ui, ui_error);
  table.add("get_logs", CommandKind::ui, get_logs);
  table.add("open_url", CommandKind::ui, open_url);
  table.add("read_clipboard", CommandKind::task, read_clipboard);
  table.add("write_clipboard", CommandKind::ui, write_clipboard);
  table.add("detect_repos", CommandKind::ui, detect_repos);
  table.add("quit_app", CommandKind::ui, quit_app);
}

}  // namespace kestrin
