#include "shell/page_bridge.hpp"

#include <libsoup/soup.h>

#include <charconv>

#include "shell/js_text.hpp"
#include "shell/page_policy.hpp"

namespace kestrin {

namespace {

// One batch carries at most this much event text; more waits for the next
// batch, in order. Small enough that parsing one holds the page a few
// milliseconds only.
constexpr std::size_t kBatchBytes = 256 << 10;

constexpr std::string_view kEventsPath = "/__events";
constexpr const char* kCommandChannel = "kestrin";
// Tells the page's bridge that events or answers wait for it.
constexpr const char* kNudgeScript = "window.__kestrinNudge&&window.__kestrinNudge()";
constexpr const char* kWindowChannel = "kestrinWindow";

gboolean run_queued(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_queued(gpointer data) { delete static_cast<std::function<void()>*>(data); }

bool shows_own_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri && is_own_page_uri(uri);
}

}  // namespace

void run_on_main(std::function<void()> fn) {
  // Asked whether this thread owns the main context, not whether it could take
  // it: g_main_context_invoke would run `fn` on a worker that manages to
  // acquire the context while the main loop is between iterations.
  if (g_main_context_is_owner(g_main_context_default())) {
    fn();
    return;
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, run_queued, new std::function<void()>(std::move(fn)), delete_queued);
}

// ---- events ----

void PageEventSink::attach(WebKitWebView* view) { view_ = view; }

void PageEventSink::detach() {
  view_ = nullptr;
  ready_.clear();
  std::lock_guard lock(mu_);
  queue_.clear();
}

void PageEventSink::emit(const std::string& event, std::string payload_json) {
  push(Item{event, std::move(payload_json), false});
}

void PageEventSink::answer(std::string call, std::string reply_json) {
  push(Item{std::move(call), std::move(reply_json), true});
}

void PageEventSink::push(Item item) {
  bool schedule = false;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(item));
    schedule = !flush_scheduled_;
    flush_scheduled_ = true;
  }
  // Scheduled from the main loop also when pushed on the main thread, so that nothing ever overtakes what
  // another thread pushed before it.
  if (schedule)
    g_idle_add_full(G_PRIORITY_DEFAULT, run_queued, new std::function<void()>([this] { flush(); }),
                    delete_queued);
}

void PageEventSink::flush() {
  std::vector<Item> items;
  {
    std::lock_guard lock(mu_);
    items.swap(queue_);
    flush_scheduled_ = false;
  }
  if (!view_ || items.empty()) return;
  // What comes while the page has not yet asked for the newest batch joins it: however fast the core
  // emits, the page takes everything that waits with one request. A batch the page was given stays as it
  // was, so that asking for it again gives it again.
  const bool joins = !ready_.empty() && !ready_.back().given && ready_.back().text.size() < kBatchBytes;
  if (joins) ready_.back().text.resize(ready_.back().text.size() - 2);  // reopens its list: drops "]]"
  std::string* batch = joins ? &ready_.back().text : nullptr;
  bool made = false;
  for (const Item& item : items) {
    if (!batch) {
      ++numbered_;
      ready_.push_back(Batch{numbered_, '[' + std::to_string(numbered_) + ",[", false});
      batch = &ready_.back().text;
      made = true;
    } else if (batch->back() != '[') {
      *batch += ',';
    }
    *batch += '[';
    *batch += js_string_literal(item.key);
    *batch += ',';
    *batch += js_string_literal(item.text);
    if (item.answer) *batch += ",1";
    *batch += ']';
    if (batch->size() >= kBatchBytes) {
      *batch += "]]";
      batch = nullptr;
    }
  }
  if (batch) *batch += "]]";
  // Only a word that there is something to take, and only for a new batch: the page comes back for one
  // that grew. The same short script every time: a script that carried the batch would be kept, source
  // and code, until a full garbage collection, which the page's engine makes rarely (megabytes per batch,
  // hundreds over a few runs).
  if (made)
    webkit_web_view_evaluate_javascript(view_, kNudgeScript, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

std::string PageEventSink::take_batch(std::uint64_t after) {
  while (!ready_.empty() && ready_.front().number <= after) ready_.pop_front();
  if (ready_.empty()) return "[]";
  ready_.front().given = true;
  return ready_.front().text;
}

// ---- page to core ----

const std::string& bridge_script() {
  static const std::string script = std::string("(() => {\n  'use strict';\n  const EVENTS_PATH = '") +
                                    std::string(kEventsPath) + "';" + R"JS(
  const handlers = window.webkit.messageHandlers;
  const commandChannel = handlers.kestrin;
  const windowChannel = handlers.kestrinWindow;
  const postCommand = commandChannel.postMessage.bind(commandChannel);
  const postWindow = windowChannel.postMessage.bind(windowChannel);
  const listeners = new Map();
  const unexpected = 'The command failed unexpectedly.';

  // The answer comes as the JSON text of {ok, value} or {ok: false, error}.
  const settle = (text) => {
    let reply = null;
    try { reply = JSON.parse(text); } catch (e) { reply = null; }
    if (reply && reply.ok === true) return reply.value;
    throw (reply && typeof reply.error === 'string') ? reply.error : unexpected;
  };
  // A call carries a number of its own; its answer comes back among the events under that number, in the
  // order the core sent them. The document's own prefix keeps a later document (after a reload) from taking
  // an answer meant for an earlier one.
  const prefix = Date.now().toString(36) + Math.random().toString(36).slice(2) + ':';
  let calls = 0;
  const pending = new Map();
  const invoke = (cmd, args) =>
    new Promise((resolve, reject) => {
      const call = prefix + (calls += 1);
      const refused = () => { if (pending.delete(call)) reject(unexpected); };
      pending.set(call, resolve);
      try {
        postCommand({ cmd: String(cmd), args: args === undefined ? {} : args, call }).catch(refused);
      } catch (e) {
        refused();
      }
    }).then(settle);
  const listen = (name, handler) => {
    const key = String(name);
    let entries = listeners.get(key);
    if (!entries) listeners.set(key, (entries = new Set()));
    const entry = { handler };
    entries.add(entry);
    return Promise.resolve(() => { entries.delete(entry); });
  };
  const dispatch = (name, text) => {
    const entries = listeners.get(name);
    if (!entries || entries.size === 0) return;
    let payload;
    try { payload = JSON.parse(text); } catch (e) { return; }
    for (const entry of [...entries]) {
      try { entry.handler(payload); } catch (e) { setTimeout(() => { throw e; }); }
    }
  };
  // Events are taken in a few milliseconds at a time, so that a burst of thousands lets the page draw in
  // between. An answer ends its slice: the caller goes on with the state the events before the answer made,
  // before any event that came after it, so whichever came last sets the page's state.
  const queue = [];
  let next = 0;
  const yieldTask = new MessageChannel();
  const drain = () => {
    const until = performance.now() + 8;
    while (next < queue.length && performance.now() < until) {
      const item = queue[next];
      queue[next++] = null;
      if (item.length < 3) {
        dispatch(item[0], item[1]);
        continue;
      }
      const resolve = pending.get(item[0]);
      if (!resolve) continue;
      pending.delete(item[0]);
      resolve(item[1]);
      break;
    }
    if (next < queue.length) return yieldTask.port2.postMessage(0);
    queue.length = 0;
    next = 0;
  };
  yieldTask.port1.onmessage = drain;
  const deliver = (batch) => {
    const idle = next === queue.length;
    for (const item of batch) queue.push(item);
    if (idle) drain();
  };
  // The shell keeps what it sends, in numbered batches, until the page asks for what follows; it only tells
  // the page that something waits. A batch whose answer got lost is asked for again, so nothing is lost or
  // taken twice, and a word that comes while a batch is on its way asks for one more.
  // Every request has an address of its own besides: no cache on the way can answer one with another's.
  let taken = 0;
  let asked = 0;
  let taking = false;
  let again = false;
  const take = () => {
    again = false;
    asked += 1;
    fetch(EVENTS_PATH + '?after=' + taken + '&ask=' + asked, { cache: 'no-store' })
      .then((r) => (r.ok ? r.json() : Promise.reject(new Error(String(r.status)))))
      .then((got) => {
        const batch = Array.isArray(got) && got.length === 2 && got[0] > taken;
        if (batch) {
          taken = got[0];
          deliver(got[1]);
        }
        if (batch || again) take();
        else taking = false;
      })
      .catch(() => {
        taking = false;
        setTimeout(nudge, 250);
      });
  };
  const nudge = () => {
    again = true;
    if (taking) return;
    taking = true;
    take();
  };
  const windowCall = (op) => postWindow({ op }).then(settle);
  const appWindow = Object.freeze({
    minimize: () => windowCall('minimize'),
    toggleMaximize: () => windowCall('toggleMaximize'),
    close: () => windowCall('close'),
    isMaximized: () => windowCall('isMaximized'),
    onResized: (handler) => listen('kestrin:window-resized', handler),
    startDragging: () => windowCall('startDragging'),
  });
  Object.defineProperty(window, 'kestrin', { value: Object.freeze({ invoke, listen, appWindow }), enumerable: true });
  Object.defineProperty(window, '__kestrinDeliver', { value: deliver });
  Object.defineProperty(window, '__kestrinNudge', { value: nudge });
  // What waited before this document could hear a word: the core may have sent it while the page loaded.
  nudge();
})();
)JS";
  return script;
}

namespace {

struct Bridge {
  WebKitWebView* view;
  PageEventSink* sink;  // the command channel's: answers go back among the events
  BridgeHandlers handlers;
};

std::string reply_text(const CommandResult& result) {
  if (result && nlohmann::json::accept(result.value()))
    return "{\"ok\":true,\"value\":" + result.value() + "}";
  // An answer that is not JSON: the page gets the generic failure instead.
  return nlohmann::json{{"ok", false}, {"error", result ? unexpected_failure_text() : result.error()}}.dump();
}

// Main thread, inside the message's handler only: WebKit keeps the message's script engine alive while the
// handler runs and may let it go at any time after it returns. A reference of ours held past the handler
// would leave the engine's end to us, on whatever the main loop runs then, and that end breaks
// JavaScriptCore. The answer travels as one string, which the page parses.
void send_reply(JSCContext* context, WebKitScriptMessageReply* reply, const CommandResult& result) {
  const std::string text = reply_text(result);
  // JSON text holds no NUL: control characters in it are always escaped.
  JSCValue* value = jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

std::optional<nlohmann::json> read_message(JSCValue* value) {
  if (!jsc_value_is_object(value)) return std::nullopt;
  char* text = jsc_value_to_json(value, 0);
  if (!text) return std::nullopt;
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  g_free(text);
  if (message.is_discarded() || !message.is_object()) return std::nullopt;
  return message;
}

// The page's own call number: short text that goes back into a script only as a string literal.
constexpr std::size_t kMaxCallBytes = 64;

// The message is acknowledged at once, and the command's answer, made on whatever thread and however late,
// goes back among the events under the call's number: no WebKit or JavaScriptCore object of the message is
// kept past this handler.
gboolean on_command(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* bridge = static_cast<Bridge*>(data);
  if (!shows_own_page(bridge->view)) {
    webkit_script_message_reply_return_error_message(reply, "refused");
    return TRUE;
  }
  auto message = read_message(value);
  const nlohmann::json* call = message ? &(*message)["call"] : nullptr;
  if (!call || !call->is_string() || call->get_ref<const std::string&>().size() > kMaxCallBytes) {
    webkit_script_message_reply_return_error_message(reply, "no call number");
    return TRUE;
  }
  std::string call_id = call->get<std::string>();
  send_reply(jsc_value_get_context(value), reply, null_answer());
  PageEventSink* sink = bridge->sink;
  if (!(*message)["cmd"].is_string()) {
    sink->answer(std::move(call_id), reply_text(fail(unexpected_failure_text())));
    return TRUE;
  }
  std::string command = (*message)["cmd"].get<std::string>();
  nlohmann::json args = message->contains("args") ? (*message)["args"] : nlohmann::json();
  bridge->handlers.command(std::move(command), std::move(args),
                           [sink, call_id = std::move(call_id)](CommandResult result) mutable {
                             sink->answer(std::move(call_id), reply_text(result));
                           });
  return TRUE;
}

gboolean on_window_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                        gpointer data) {
  auto* bridge = static_cast<Bridge*>(data);
  if (!shows_own_page(bridge->view)) {
    webkit_script_message_reply_return_error_message(reply, "refused");
    return TRUE;
  }
  auto message = read_message(value);
  std::string op = message && (*message)["op"].is_string() ? (*message)["op"].get<std::string>() : "";
  send_reply(jsc_value_get_context(value), reply, bridge->handlers.window(op));
  return TRUE;
}

void free_bridge(gpointer data, GClosure*) { delete static_cast<Bridge*>(data); }

}  // namespace

void install_bridge(WebKitWebView* view, PageEventSink& sink, BridgeHandlers handlers) {
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
  const std::string allow = std::string(kPageOrigin) + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);

  auto* commands = new Bridge{view, &sink, handlers};
  auto* window = new Bridge{view, nullptr, std::move(handlers)};
  g_signal_connect_data(manager, "script-message-with-reply-received::kestrin", G_CALLBACK(on_command),
                        commands, free_bridge, GConnectFlags(0));
  g_signal_connect_data(manager, "script-message-with-reply-received::kestrinWindow",
                        G_CALLBACK(on_window_call), window, free_bridge, GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kCommandChannel, nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kWindowChannel, nullptr);
}

// ---- the page's files ----

namespace {

struct PageScheme {
  std::string resource_root;
  PageEventSink* events;  // what the page takes at kEventsPath, if anything
};

// The number of the last batch the page has, from "…?after=N&…"; 0 when there is none.
std::uint64_t batches_after(std::string_view uri) {
  constexpr std::string_view kAfter = "?after=";
  const std::size_t at = uri.find(kAfter);
  if (at == std::string_view::npos) return 0;
  const std::string_view rest = uri.substr(at + kAfter.size());
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
  return error == std::errc() && (end == rest.data() + rest.size() || *end == '&') ? number : 0;
}

// An answer of the page's own scheme: `bytes` as `type` with the page's headers.
void respond(WebKitURISchemeRequest* request, GBytes* bytes, const std::string& type, bool keep) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  const std::string policy(kContentSecurityPolicy);
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (!keep) soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void serve_page_file(WebKitURISchemeRequest* request, gpointer data) {
  const auto* scheme = static_cast<const PageScheme*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const bool own = uri && is_own_page_uri(uri);
  const char* asked = webkit_uri_scheme_request_get_path(request);
  if (own && scheme->events && asked && kEventsPath == asked) {
    // Only for the program's own page in its own view: the batches hold everything the core tells it.
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    if (view && shows_own_page(view)) {
      auto* text = new std::string(scheme->events->take_batch(batches_after(uri)));
      GBytes* bytes = g_bytes_new_with_free_func(
          text->data(), text->size(), +[](gpointer held) { delete static_cast<std::string*>(held); }, text);
      respond(request, bytes, "application/json", false);
      g_bytes_unref(bytes);
      return;
    }
  }
  std::string path = own ? page_file_path(asked ? asked : "") : std::string();
  GBytes* bytes = nullptr;
  if (!path.empty())
    bytes = g_resources_lookup_data((scheme->resource_root + path).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE,
                                    nullptr);
  if (!bytes) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found: %s", uri ? uri : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  respond(request, bytes, std::string(content_type_for(path)), true);
  g_bytes_unref(bytes);
}

void free_scheme(gpointer data) { delete static_cast<PageScheme*>(data); }

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri && is_own_page_uri(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_ignore(decision);  // never a download
        return TRUE;
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

GtkWidget* refuse_new_window(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

}  // namespace

void register_page_scheme(WebKitWebContext* context, std::string resource_root, PageEventSink* events) {
  webkit_web_context_register_uri_scheme(context, std::string(kPageScheme).c_str(), serve_page_file,
                                         new PageScheme{std::move(resource_root), events}, free_scheme);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPageScheme).c_str());
}

void keep_page_in_place(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(refuse_new_window), nullptr);
}

}  // namespace kestrin
