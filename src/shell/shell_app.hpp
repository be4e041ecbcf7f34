#pragma once
// The desktop program: start switches, single instance, the start-up around
// the core's, the main window with its page, and every way the program ends.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

typedef struct _WebKitWebView WebKitWebView;

namespace kestrin {

class CommandTable;
class EngineState;
class EventSink;

// What a test program changes in the shell. The program itself passes none
// of it: nothing here is reachable from the page or the command line.
struct ShellHooks {
  // The identifier a running instance is found by: the maker's domain
  // reversed, then the product's short name. Tests running side by side on
  // one session bus each take their own.
  std::string application_id = "de.feldrune.kestrin";
  // The GResource folder the page is served from.
  std::string page_resource_root = "/kestrin/page";
  // Told of the moments a test waits for ("window-shown", "page-loaded", …).
  std::function<void(std::string_view)> trace;
  // Adds commands to the page's table before the dispatcher is built.
  std::function<void(CommandTable&, EngineState&, EventSink&)> extra_commands;
  // The body of an async script function run in the page once it has loaded;
  // its result is reported through `script_done` as JSON text (or an error
  // text starting with "error: ").
  std::optional<std::string> page_script;
  std::function<void(const std::string&)> script_done;
  // Stands in for the user at every file dialog (main thread): given the
  // dialog's kind ("open", "save" or "folder") and title, the URI chosen, or
  // none for a cancelled dialog. The dialog is prepared but never shown.
  std::function<std::optional<std::string>(std::string_view kind, const std::string& title)> answer_dialog;
  // Told of the page's web view once it exists (main thread).
  std::function<void(WebKitWebView*)> view_created;
};

// Runs the program and ends the process with its exit code; never returns.
[[noreturn]] void run_shell(int argc, char** argv, ShellHooks hooks = {});

}  // namespace kestrin
