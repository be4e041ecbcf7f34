// 10,000 core events into a page that counts them, through the shell's event
// sink (emitted on a worker thread, carried to the GTK main thread, batched
// in emission order and taken by the page from the page's own scheme), against
// a baseline of one evaluate_javascript call per event from the main thread.
// Also the web process's memory before and after. Needs a display:
//   xvfb-run -a build/bench/bench_events
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "shell/js_text.hpp"
#include "shell/page_bridge.hpp"

namespace {

using namespace kestrin;
using Clock = std::chrono::steady_clock;

constexpr int kEvents = 10000;

constexpr const char* kCountingPage = R"(<!doctype html><html><body><script>
window.count = 0;
window.kestrin.listen('repo-progress', (p) => { if (p.id) window.count++; });
</script></body></html>)";

std::string payload(int i) {
  return "{\"id\":\"owner/repo-" + std::to_string(i % 50) +
         "\",\"activity\":{\"kind\":\"downloading\",\"received\":" + std::to_string(i * 4096) +
         ",\"total\":40960000,\"speed\":1048576}}";
}

// The resident memory of our WebKitWebProcess child, in KiB.
std::optional<long> web_process_rss_kib() {
  namespace fs = std::filesystem;
  const std::string me = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream status(entry.path() / "status");
    std::string line, name;
    long ppid = -1, rss = -1;
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0) name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.rfind("PPid:", 0) == 0) ppid = std::stol(line.substr(5));
      if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
    }
    if (name.rfind("WebKitWebProces", 0) == 0 && std::to_string(ppid) == me && rss >= 0) return rss;
  }
  return std::nullopt;
}

int page_count(WebKitWebView* view) {
  int result = -1;
  bool done = false;
  struct Ask {
    int* result;
    bool* done;
  } ask{&result, &done};
  webkit_web_view_evaluate_javascript(
      view, "window.count", -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* a = static_cast<Ask*>(data);
        if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, nullptr)) {
          *a->result = jsc_value_to_int32(v);
          g_object_unref(v);
        }
        *a->done = true;
      },
      &ask);
  while (!done) g_main_context_iteration(nullptr, TRUE);
  return result;
}

double wait_for_count(WebKitWebView* view, int target, Clock::time_point start) {
  while (page_count(view) < target) {
    const auto until = Clock::now() + std::chrono::milliseconds(5);
    while (Clock::now() < until) g_main_context_iteration(nullptr, FALSE);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "bench_events needs a display (run it under xvfb-run -a)\n");
    return 1;
  }
  PageEventSink sink;
  // The page takes the sink's batches from the page's own scheme; it has no files here.
  register_page_scheme(webkit_web_context_get_default(), "/kestrin/bench-none", &sink);
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  install_bridge(view, sink,
                 BridgeHandlers{
                     .command = [](std::string, nlohmann::json,
                                   std::function<void(CommandResult)> reply) { reply(null_answer()); },
                     .window = [](const std::string&) { return null_answer(); },
                 });
  GtkWidget* window = gtk_offscreen_window_new();
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  bool loaded = false;
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer data) {
                     if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
                   }),
                   &loaded);
  // The bridge's script runs only in documents of the program's own page.
  webkit_web_view_load_html(view, kCountingPage, "kestrin://app/index.html");
  while (!loaded) g_main_context_iteration(nullptr, TRUE);
  while (page_count(view) != 0) g_main_context_iteration(nullptr, TRUE);
  const auto rss_before = web_process_rss_kib();

  // Baseline: one script call per event, made on the main thread.
  auto start = Clock::now();
  for (int i = 0; i < kEvents; ++i) {
    const std::string script =
        "window.__kestrinDeliver([[\"repo-progress\"," + js_string_literal(payload(i)) + "]])";
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
  const double baseline_s = wait_for_count(view, kEvents, start);

  // The shell's sink, emitting from a worker thread as the core does.
  sink.attach(view);
  start = Clock::now();
  std::thread worker([&] {
    for (int i = 0; i < kEvents; ++i) sink.emit("repo-progress", payload(i));
  });
  const double sink_s = wait_for_count(view, 2 * kEvents, start);
  worker.join();
  const auto rss_after = web_process_rss_kib();

  std::printf("events: %d per run\n", kEvents);
  std::printf("baseline, one evaluate_javascript per event: %.0f events/s (%.3f s)\n", kEvents / baseline_s,
              baseline_s);
  std::printf("event sink from a worker thread:            %.0f events/s (%.3f s)\n", kEvents / sink_s,
              sink_s);
  std::printf("ratio sink / baseline: %.2f\n", baseline_s / sink_s);
  std::printf("web process memory: %ld KiB before, %ld KiB after (%+ld KiB)\n", rss_before.value_or(-1),
              rss_after.value_or(-1), rss_after && rss_before ? *rss_after - *rss_before : 0);
  sink.detach();
  gtk_widget_destroy(window);
  return 0;
}
