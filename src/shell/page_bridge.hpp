#pragma once
// The page's way to the core and back, and the page's files.
//
// A user script, run before any page script and only in documents of the
// program's own page, defines `window.kestrin`: `invoke` posts to a script
// message handler that answers through the reply's return value, the JSON
// text of {ok, value} or {ok: false, error}, which the script turns into a
// fulfilled promise or a rejection with the plain error text. Events go the
// other way through webkit_web_view_evaluate_javascript on the GTK main
// thread, in the order they were emitted.
//
// Every WebKit, JavaScriptCore and GLib object of the bridge is made, used and
// released on the main thread; what crosses from a worker is plain text. The
// reply is a string made in the context WebKit handed in with the message: a
// value built in a JavaScript engine of our own would be copied across the
// two engines' heaps, which a garbage collection in either can hang or break.
#include <webkit2/webkit2.h>

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "commands/dispatcher.hpp"
#include "model/events.hpp"

namespace kestrin {

// Runs `fn` on the GTK main thread: at once when called there, else from the
// main loop.
void run_on_main(std::function<void()> fn);

// Pushes core events into the page. emit may be called from any thread.
class PageEventSink final : public EventSink {
 public:
  // Main thread. Events emitted while no view is attached are dropped: the
  // page asks for the whole state when it starts.
  void attach(WebKitWebView* view);
  void detach();

  void emit(const std::string& event, std::string payload_json) override;

 private:
  void flush();

  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> queue_;
  bool flush_scheduled_ = false;
  WebKitWebView* view_ = nullptr;  // main thread only
};

struct BridgeHandlers {
  // A page command, on the main thread. `reply` may be called from any thread, once; it carries only the
  // answer's text and leaves the call's WebKit objects to the main thread.
  std::function<void(std::string command, nlohmann::json args, std::function<void(CommandResult)> reply)>
      command;
  // One of the page's six window calls ("minimize", "toggleMaximize", "close",
  // "isMaximized", "startDragging"), on the main thread; answers a JSON value.
  std::function<CommandResult(const std::string& op)> window;
};

// The script that defines `window.kestrin`.
const std::string& bridge_script();

// Registers the bridge's script and handlers on the view's content manager.
// The handlers answer only documents of the program's own page.
void install_bridge(WebKitWebView* view, BridgeHandlers handlers);

// Serves "kestrin://app/…" from the GResource folder `resource_root` (such as
// "/kestrin/page") with its content type and the content security policy.
void register_page_scheme(WebKitWebContext* context, std::string resource_root);

// Refuses navigation anywhere but the program's own page, new windows, and
// downloads; a dropped file or link never replaces the page.
void keep_page_in_place(WebKitWebView* view);

}  // namespace kestrin
