// The desktop program as the GUI tests run it: the real shell with the test
// page, a data folder of the test's own, a page script the test hands in,
// and a few commands that only tests have.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "close_click.hpp"
#include "commands/dispatcher.hpp"
#include "model/app_paths.hpp"
#include "model/desktop.hpp"
#include "model/events.hpp"
#include "model/text.hpp"
#include "shell/shell_app.hpp"
#include "support/fake_server.hpp"
#include "support/stress_run.hpp"

namespace {

WebKitWebView* page_view = nullptr;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestrin;
  const int watchdog = std::atoi(env("KESTRIN_TEST_WATCHDOG_S").value_or("40").c_str());
  std::thread([watchdog] {
    std::this_thread::sleep_for(std::chrono::seconds(watchdog));
    say("WATCHDOG");
    ::_exit(124);
  }).detach();

  if (auto folder = env("KESTRIN_TEST_PROGRAM_FOLDER"))
    set_program_folder_override(std::filesystem::path(*folder));

  // Every forge host sent to this loopback port, where the test keeps nothing that answers.
  if (auto port = env("KESTRIN_TEST_FORGE_PORT"))
    test::route_fake_hosts_to(static_cast<std::uint16_t>(std::atoi(port->c_str())));
  // Or every host sent to a stand-in AI service whose answers fail and are retried; the forges get 404.
  std::optional<test::StressAiService> ai_service;
  if (env("KESTRIN_TEST_STRESS_AI")) ai_service.emplace();

  ShellHooks hooks;
  // "silent": a page that never tells the shell it is ready; "real": the program's own page.
  const auto page = env("KESTRIN_TEST_PAGE");
  hooks.page_resource_root = page == "silent" ? "/kestrin/test-page-silent"
                             : page == "real" ? "/kestrin/page"
                                              : "/kestrin/test-page";
  if (auto id = env("KESTRIN_TEST_APP_ID")) hooks.application_id = *id;
  hooks.trace = [](std::string_view what) { say("TRACE " + std::string(what)); };
  hooks.view_created = [](WebKitWebView* view) {
    page_view = view;
    // What a click on the window's close button asks of the window.
    g_unix_signal_add(
        test::kCloseClickSignal,
        +[](gpointer) -> gboolean {
          GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(page_view));
          if (GTK_IS_WINDOW(top) && !GTK_IS_OFFSCREEN_WINDOW(top)) gtk_window_close(GTK_WINDOW(top));
          return G_SOURCE_CONTINUE;
        },
        nullptr);
  };
  // The test's dialogs are titled with the answer: a URI, or "cancel".
  hooks.answer_dialog = [](std::string_view kind, const std::string& title) -> std::optional<std::string> {
    say("DIALOG " + std::string(kind) + " " + title);
    if (title == "cancel") return std::nullopt;
    return title;
  };
  if (auto file = env("KESTRIN_TEST_SCRIPT")) {
    std::ifstream in(*file);
    std::stringstream text;
    text << in.rdbuf();
    hooks.page_script = text.str();
  }
  const bool quit_after = env("KESTRIN_TEST_QUIT_AFTER_SCRIPT").has_value();
  hooks.script_done = [quit_after](const std::string& result) {
    say("SCRIPT " + result);
    if (quit_after) std::raise(SIGTERM);
  };
  hooks.extra_commands = [](CommandTable& table, EngineState&, EventSink& events) {
    // Emits `count` events named `name` from a worker thread, payload {"n": i}.
    table.add("test_emit", CommandKind::task, [&events](CommandContext& c) -> CommandResult {
      auto name = c.args.text("name");
      if (!name) return fail(name.error());
      auto count = c.args.number("count");
      if (!count) return fail(count.error());
      for (std::uint32_t i = 0; i < count.value(); ++i)
        events.emit(name.value(), "{\"n\":" + std::to_string(i) + "}");
      return null_answer();
    });
    // Answers on a worker thread after `ms` milliseconds, as a command waiting on a slow service does, with
    // a text of `bytes` characters.
    table.add("test_answer_later", CommandKind::task, [](CommandContext& c) -> CommandResult {
      auto ms = c.args.number("ms");
      if (!ms) return fail(ms.error());
      auto bytes = c.args.number("bytes");
      if (!bytes) return fail(bytes.error());
      std::this_thread::sleep_for(std::chrono::milliseconds(ms.value()));
      return json_answer(std::string(bytes.value(), 'k'));
    });
    // Asks the desktop for a file or folder as the core's commands do, from a worker thread.
    table.add("test_dialog", CommandKind::task, [](CommandContext& c) -> CommandResult {
      auto kind = c.args.text("kind");
      if (!kind) return fail(kind.error());
      auto title = c.args.text("title");
      if (!title) return fail(title.error());
      FileDialog dialog{.title = *title, .suggested_name = "kestrin.zip", .filters = {{"ZIP", {"*.zip"}}}};
      DialogAnswer answer = *kind == "save"     ? ask_save_file(c.desktop(), dialog).get()
                            : *kind == "folder" ? ask_folder(c.desktop(), dialog).get()
                                                : ask_open_file(c.desktop(), dialog).get();
      if (!answer) return fail(answer.error());
      if (!*answer) return null_answer();
      return json_answer((*answer)->string());
    });
    // Shows a file in the file manager, from a worker thread.
    table.add("test_reveal", CommandKind::task, [](CommandContext& c) -> CommandResult {
      auto path = c.args.text("path");
      if (!path) return fail(path.error());
      auto shown = c.desktop().reveal(*path);
      if (!shown) return fail(shown.error());
      return null_answer();
    });
    // What a dropped file asks of the web view: to show that file instead.
    table.add("test_load_uri", CommandKind::ui, [](CommandContext& c) -> CommandResult {
      auto uri = c.args.text("uri");
      if (!uri) return fail(uri.error());
      webkit_web_view_load_uri(page_view, uri.value().c_str());
      return null_answer();
    });
  };
  run_shell(argc, argv, std::move(hooks));
}
