#pragma once
// The commands that serve the page itself rather than the backups: the language and theme handshake at
// start, the ready signal, the page's error reports, the activity log, web links, the clipboard, finding
// repository links in text, and quitting.
#include <string_view>

#include "commands/dispatcher.hpp"

namespace kestrin {

// Whether the page may have `url` opened in the browser: an "https" link without a user part, blanks or
// control characters, to the GitHub site or its documentation, the GitLab site, the AI vendor's console, a
// GitLab-looking host (a port allowed), or a Drive folder.
bool is_openable_link(std::string_view url);

// The characters the clipboard read keeps at most.
inline constexpr std::size_t kClipboardReadLimit = 20'000;
// The characters of a page error report that are kept.
inline constexpr std::size_t kUiErrorLimit = 500;

// Registers set_lang, trevine_lang, trevine_theme, app_ready, ui_error, get_logs, open_url, read_clipboard
// (a task: the desktop answers clipboard reads later, on the UI thread), write_clipboard, detect_repos and
// quit_app.
void add_page_commands(CommandTable& table);

}  // namespace kestrin
