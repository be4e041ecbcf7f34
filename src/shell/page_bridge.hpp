#pragma once
// The page's way to the core and back, and the page's files.
//
// A user script, run before any page script and only in documents of the
// program's own page, defines `window.kestrin`. `invoke` posts the command
// with a call number of the page's own to a script message handler, which
// acknowledges the message at once; the answer, the JSON text of {ok, value}
// or {ok: false, error}, comes back later among the events under that number,
// and the script turns it into a fulfilled promise or a rejection with the
// plain error text. Events and answers go to the page in batches, in the
// order they were emitted, so an answer always follows the events sent before
// it: the shell tells the page that batches wait, and the page takes them one
// after the other from the page's own scheme.
//
// Every WebKit, JavaScriptCore and GLib object of the bridge is made, used and
// released on the main thread, and nothing of a page message outlives its
// handler: WebKit lets the message's script engine go after some seconds
// without messages, and an engine that ends on a reference of ours breaks
// JavaScriptCore. Nor is anything built in a script engine of our own: its
// values would be copied across the two engines' heaps, which a garbage
// collection in either can hang or break. What crosses from a worker is
// plain text.
#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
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

// Pushes core events and the answers to the page's commands into the page. emit and answer may be called
// from any thread.
class PageEventSink final : public EventSink {
 public:
  // Main thread. Events emitted while no view is attached are dropped: the
  // page asks for the whole state when it starts.
  void attach(WebKitWebView* view);
  void detach();

  void emit(const std::string& event, std::string payload_json) override;
  // The answer to the page's call `call`, the JSON text of {ok, value} or {ok: false, error}.
  void answer(std::string call, std::string reply_json);

  // Main thread: the batch after the page's batch `after`, the JSON text of [its number, [[name or call,
  // text(, 1 for an answer)], …]], or "[]" when none waits. Batches up to `after` are dropped: the page
  // has them.
  std::string take_batch(std::uint64_t after);

 private:
  struct Item {
    std::string key;  // the event's name, or the call's number
    std::string text;
    bool answer;
  };
  void push(Item item);
  void flush();

  std::mutex mu_;
  std::vector<Item> queue_;
  bool flush_scheduled_ = false;
  WebKitWebView* view_ = nullptr;  // main thread only
  struct Batch {
    std::uint64_t number;
    std::string text;
    bool given;  // handed to the page at least once: it no longer grows
  };
  std::deque<Batch> ready_;     // main thread only: batches made, in order, the page not known to have
  std::uint64_t numbered_ = 0;  // main thread only: the last batch's number
};

struct BridgeHandlers {
  // A page command, on the main thread. `reply` may be called from any thread, once, however late.
  std::function<void(std::string command, nlohmann::json args, std::function<void(CommandResult)> reply)>
      command;
  // One of the page's six window calls ("minimize", "toggleMaximize", "close",
  // "isMaximized", "startDragging"), on the main thread; answers a JSON value.
  std::function<CommandResult(const std::string& op)> window;
};

// The script that defines `window.kestrin`.
const std::string& bridge_script();

// Registers the bridge's script and handlers on the view's content manager;
// the commands' answers go to the page through `sink`, which must outlive
// every command. The handlers answer only documents of the program's own page.
void install_bridge(WebKitWebView* view, PageEventSink& sink, BridgeHandlers handlers);

// Serves "kestrin://app/…" from the GResource folder `resource_root` (such as
// "/kestrin/page") with its content type and the content security policy, and
// the batches of `events` (main thread; it must outlive the context) to the
// page's bridge.
void register_page_scheme(WebKitWebContext* context, std::string resource_root, PageEventSink* events);

// Refuses navigation anywhere but the program's own page, new windows, and
// downloads; a dropped file or link never replaces the page.
void keep_page_in_place(WebKitWebView* view);

}  // namespace kestrin
