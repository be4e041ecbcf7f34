/*
 * Runs the desktop program: a GTK window around a web view, a tray item and the engine behind
 * both. run_shell reads the switches, settles which process is the first and enters the GLib loop,
 * whose activation makes Shell build engine, dispatcher, window and tray in that order. Commands
 * from the page reach the dispatcher through the bridge; what they ask of the desktop goes to
 * GtkDesktop, which hands GTK work to Shell on the main thread. Events return to the page through
 * the sink. The process ends by a hard exit, not by taking Shell apart.
 */
#include "shell/shell_app.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "ai/analysis.hpp"
#include "cloud/drive_backup.hpp"
#include "commands/command_table.hpp"
#include "commands/dispatcher.hpp"
#include "commands/page_events.hpp"
#include "commands/snapshot.hpp"
#include "engine/scheduler.hpp"
#include "engine/startup.hpp"
#include "engine/task_runner.hpp"
#include "mirror/mirror_job.hpp"
#include "model/clock.hpp"
#include "model/desktop.hpp"
#include "model/files.hpp"
#include "model/secret_service.hpp"
#include "model/text.hpp"
#include "shell/autostart.hpp"
#include "shell/desktop_entry.hpp"
#include "shell/instance_lock.hpp"
#include "shell/page_bridge.hpp"
#include "shell/page_policy.hpp"
#include "shell/status_notifier.hpp"
#include "shell/switches.hpp"
#include "shell/tray_menu.hpp"
#include "shell/window_rules.hpp"
#include "shell/x11_window.hpp"

namespace kestrin {
namespace fs = std::filesystem;

namespace {

constexpr const char* kResizedEvent = "kestrin:window-resized";
// How long a hidden start waits for the tray to say whether a host shows it, when the bus gives no answer.
constexpr guint kTrayAnswerWait = 10'000;

// Flushes the open stdio streams by hand because _Exit does not. It runs neither destructors nor
// atexit handlers, so threads that are still working never see objects destroyed under them.
// Anything that must survive has to be saved before the call.
[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

class Shell;

// The engine's and the commands' view of the desktop. Methods that touch GTK queue a lambda with
// run_on_main and return ok_unit at once, so their status says that the request was passed on, not
// that it worked. Methods without GTK work, such as open and the autostart pair, run on the
// calling thread and report real failures.
class GtkDesktop final : public Desktop {
 public:
  // Shell passes itself in while it is still being constructed, so the constructor may only keep
  // the reference and must not call into it.
  GtkDesktop(Shell& shell, std::vector<std::string> args, bool hidden)
      : shell_(shell), args_(std::move(args)), hidden_(hidden) {}

  void open_file(FileDialog dialog, Answer<DialogAnswer> answer) override {
    run_dialog(GTK_FILE_CHOOSER_ACTION_OPEN, std::move(dialog), std::move(answer));
  }
  void save_file(FileDialog dialog, Answer<DialogAnswer> answer) override {
    run_dialog(GTK_FILE_CHOOSER_ACTION_SAVE, std::move(dialog), std::move(answer));
  }
  void pick_folder(FileDialog dialog, Answer<DialogAnswer> answer) override {
    run_dialog(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, std::move(dialog), std::move(answer));
  }
  Status<> open(const std::string& link_or_path) override;
  Status<> reveal(const fs::path& item) override;
  void read_clipboard(Answer<std::optional<std::string>> answer) override;
  Status<> write_clipboard(const std::string& text) override;
  Status<> notify(const std::string& title, const std::string& body) override;
  Status<> set_tray_tooltip(const std::string& text) override;
  Status<> rebuild_tray_menu() override;

  Status<> show_window() override;
  Status<> focus_window() override;
  Status<> hide_window() override;
  std::optional<WindowGeometry> window_geometry() override;
  void set_window_geometry(const WindowGeometry& geometry) override;
  void request_exit(int code) override;

  Result<bool> autostart_enabled() override;
  Status<> set_autostart(bool on) override;

  std::vector<std::string> command_line() const override { return args_; }
  bool started_hidden() const override { return hidden_; }

 private:
  void run_dialog(GtkFileChooserAction action, FileDialog dialog, Answer<DialogAnswer> answer);

  Shell& shell_;
  const std::vector<std::string> args_;
  const bool hidden_;
};

std::string no_autostart_folder_text() {
  return pick_text("Kein Ordner für den Autostart gefunden (weder XDG_CONFIG_HOME noch HOME ist gesetzt).",
                   "No autostart folder found (neither XDG_CONFIG_HOME nor HOME is set).");
}

// Takes over the error and frees it; the caller must not touch it afterwards. A null error gives
// the general failure text, so the result can be shown either way.
std::string gerror_text(GError* error) {
  std::string text = error ? error->message : unexpected_failure_text();
  if (error) g_error_free(error);
  return text;
}

// Relative values are skipped as if unset: with XDG_DATA_HOME "share" and HOME "/home/a" the
// result is "/home/a/.local/share". With neither usable there is no result, and register_identity
// then writes no desktop entry.
std::optional<fs::path> data_home() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg == '/') return fs::path(xdg);
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return fs::path(home) / ".local" / "share";
  return std::nullopt;
}

// Holds the program's state for the whole life of the process. run_shell keeps it on its stack and
// gives its address to callbacks, timers and lambdas; they may hold it freely because the process
// ends before the object would be destroyed. GTK objects are touched on the main thread, while
// geometry_ has a lock and loop_running_ is atomic for the other threads.
class Shell {
 public:
  Shell(ShellHooks hooks, std::vector<std::string> args, StartSwitches switches)
      : hooks_(std::move(hooks)),
        switches_(switches),
        desktop_(*this, std::move(args), switches.started_hidden) {}

  GtkApplication* app = nullptr;
  InstanceLock instance_lock;
  int exit_code = 0;

  // Serves the first start and each later one. With an engine present the call means a second
  // start and brings the window forward; before that it runs the setup, once.
  void activate() {
    if (engine_) {
      on_second_instance();
      return;
    }
    // An activation that arrives while the setup is still under way finds no engine yet; without
    // this flag it would begin a second setup.
    if (setup_started_) return;
    setup_started_ = true;
    // The call comes out of a C callback in GLib, and an exception must not unwind through its
    // frames. A half-built Shell is of no use either, so the process ends here.
    try {
      setup_app();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Kestrin konnte nicht gestartet werden: %s\n", e.what());
      end_process(1);
    }
  }

  void on_second_instance() {
    trace("second-instance");
    show_main_window();
  }

  // Main thread.
  void show_main_window() {
    if (!window_) return;
    // From here on the tray's first answer and the hidden start's timer find nothing to do;
    // otherwise a late "no host" would minimise a window the user has just opened.
    hidden_start_pending_ = false;
    // The view must have moved before the window is shown, or the window would come up empty.
    put_view_into_window();
    gtk_window_deiconify(window_);
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_present(window_);
  }

  // Main thread. A hidden start leaves the window to the tray; where no tray host shows the item, the
  // program could then be reached only by starting it again, so the window comes up minimised instead.
  void hidden_start_without_tray() {
    // Up to two callers can arrive here for one start, the tray's answer and the timer. The flag
    // lets the first act and makes the other return, and so does a window that was already shown.
    if (!window_ || !hidden_start_pending_) return;
    hidden_start_pending_ = false;
    trace("start-minimized");
    put_view_into_window();
    // Asked for before the window is shown, so that it appears minimised instead of opening and
    // then shrinking.
    gtk_window_iconify(window_);
    gtk_widget_show(GTK_WIDGET(window_));
  }

  // Main thread. The view waits in an offscreen window, where it still paints, until the window is first
  // shown.
  void put_view_into_window() {
    if (!offscreen_) return;
    GtkWidget* view = GTK_WIDGET(view_);
    // Removing the view from its container drops the container's reference, which may be the last
    // one. Our own reference keeps the view, and the page in it, alive until the window has taken
    // it over.
    g_object_ref(view);
    gtk_container_remove(GTK_CONTAINER(offscreen_), view);
    gtk_container_add(GTK_CONTAINER(window_), view);
    g_object_unref(view);
    gtk_widget_destroy(offscreen_);
    // A null offscreen_ marks the move as done, so each later show returns at the top of this
    // method.
    offscreen_ = nullptr;
  }
  void focus_main_window() {
    if (window_) gtk_window_present(window_);
  }
  void hide_main_window() {
    if (window_) gtk_widget_hide(GTK_WIDGET(window_));
  }

  // Main thread. Nothing is stored while the window is minimised.
  void save_window_geom() {
    // The window is null once destroyed and the engine is null until loaded; in both cases there
    // is nothing to read or nowhere to store it.
    if (!window_ || !engine_) return;
    const WindowGeometry g = current_geometry();
    WindowObservation now;
    now.maximized = g.maximized;
    now.minimized = g.minimized;
    // A hidden window's size is not its own any more; only its state counts then.
    if (gtk_widget_get_visible(GTK_WIDGET(window_))) {
      now.width = g.width;
      now.height = g.height;
      now.x = g.x;
      now.y = g.y;
    }
    // geometry_to_save weighs the stored geometry against the present one. When it yields nothing
    // the lambda returns false, the settings stay as they are and no file is written.
    const bool changed = engine_->config.with([&](AppConfig& config) {
      auto geom = geometry_to_save(config.settings.window, now);
      if (!geom) return false;
      config.settings.window = geom;
      normalize_settings(config.settings);
      return true;
    });
    if (changed) (void)save_config(*engine_);
  }

  // Any thread.
  void request_exit(int code) {
    // Before the loop starts and after it has ended nobody would pick up a queued lambda, so the
    // process ends directly and the geometry is not saved.
    if (!loop_running_) end_process(code);
    run_on_main([this, code] {
      // The code is set before the loop is told to quit, because run_shell reads it once
      // g_application_run has returned.
      exit_code = code;
      save_window_geom();
      g_application_quit(G_APPLICATION(app));
    });
  }

  // GTK may be asked for the window's size on the main thread only. Other threads therefore get
  // the copy that remember_geometry keeps, which is empty until the first window event has come
  // in.
  std::optional<WindowGeometry> cached_geometry() {
    std::lock_guard lock(geometry_mu_);
    return geometry_;
  }

  // Takes over the parts that are usable and leaves the rest: with width 900, height 0, x 40 and
  // no y, size and place stay as they are and only the maximised state is applied.
  void apply_geometry(const WindowGeometry& g) {
    if (!window_) return;
    if (g.width > 0 && g.height > 0)
      gtk_window_resize(window_, static_cast<int>(g.width), static_cast<int>(g.height));
    // A position counts only as a pair, and only where the display lets a program place its
    // windows.
    if (positions_known_ && g.x && g.y)
      gtk_window_move(window_, static_cast<int>(*g.x), static_cast<int>(*g.y));
    if (g.maximized) {
      gtk_window_maximize(window_);
    } else {
      gtk_window_unmaximize(window_);
    }
  }

  // run_shell brackets the event loop with this; request_exit reads the flag from other threads.
  void set_loop_running(bool running) { loop_running_ = running; }

  // Main thread. The answer is given once: with the chosen place, none when
  // the dialog was cancelled or closed, or a text when the place is no local path.
  void show_dialog(GtkFileChooserAction action, const FileDialog& dialog, Answer<DialogAnswer> answer) {
    const std::string accept = action == GTK_FILE_CHOOSER_ACTION_SAVE ? pick_text("_Speichern", "_Save")
                               : action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                   ? pick_text("_Auswählen", "_Select")
                                   : pick_text("_Öffnen", "_Open");
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        dialog.title.c_str(), window_, action, accept.c_str(), pick_text("_Abbrechen", "_Cancel").c_str());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    // With an error code is_directory does not throw. A start folder that is gone or unreadable is
    // passed over, and the chooser opens where it would by itself.
    std::error_code ec;
    if (dialog.start_folder && fs::is_directory(*dialog.start_folder, ec))
      gtk_file_chooser_set_current_folder(chooser, dialog.start_folder->c_str());
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (!dialog.suggested_name.empty())
        gtk_file_chooser_set_current_name(chooser, dialog.suggested_name.c_str());
    }
    for (const FileFilter& f : dialog.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const std::string& pattern : f.patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
    // A C callback can carry just one pointer, so the answer moves to the heap. finish_dialog
    // takes it back and frees it, and each path below must reach finish_dialog exactly once.
    auto* pending = new Answer<DialogAnswer>(std::move(answer));
    // With this hook set no dialog appears: the hook supplies an address, or none for a cancelled
    // dialog. The answer still comes in a later turn of the loop, after show_dialog has returned,
    // as it would from a real dialog.
    if (hooks_.answer_dialog) {
      const char* kind = action == GTK_FILE_CHOOSER_ACTION_SAVE            ? "save"
                         : action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "folder"
                                                                           : "open";
      std::optional<std::string> uri = hooks_.answer_dialog(kind, dialog.title);
      g_object_unref(native);
      run_on_main_later([pending, uri] {
        GFile* file = uri ? g_file_new_for_uri(uri->c_str()) : nullptr;
        finish_dialog(pending, file);
        if (file) g_object_unref(file);
      });
      return;
    }
    // The response can come long after this method has returned, so the dialog's reference is kept
    // until then and dropped as the handler's last step. A response other than accept passes a
    // null file, which finish_dialog reports as no choice.
    g_signal_connect(
        native, "response", G_CALLBACK(+[](GtkNativeDialog* native, int response, gpointer data) {
          // The chooser hands over its own reference to the file; finish_dialog only reads it, so
          // it is released here.
          GFile* file =
              response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_file(GTK_FILE_CHOOSER(native)) : nullptr;
          finish_dialog(static_cast<Answer<DialogAnswer>*>(data), file);
          if (file) g_object_unref(file);
          g_object_unref(native);
        }),
        pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  }

  // Main thread. Failures are ignored: a notification is a courtesy.
  void show_notification(const std::string& title, const std::string& body) {
    // register_identity has tried notify_init at the start already. If that failed, each
    // notification tries again before giving up.
    if (!notify_is_initted() && !notify_init("Kestrin")) return;
    NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(),
                                                    icon_file_.empty() ? nullptr : icon_file_.c_str());
    // The value is the name of the "kestrin.desktop" file that register_identity writes, without
    // its ending; a notification server uses it to find the program's name and icon.
    notify_notification_set_hint_string(n, "desktop-entry", "kestrin");
    GError* error = nullptr;
    if (!notify_notification_show(n, &error)) {
      std::fprintf(stderr, "kestrin: notification not shown: %s\n", gerror_text(error).c_str());
    }
    g_object_unref(n);
  }

  // Null until create_tray has run and for good where there is no session bus, so callers must
  // check. To be asked on the main thread.
  StatusNotifier* tray() { return tray_.get(); }

 private:
  void trace(std::string_view what) {
    if (hooks_.trace) hooks_.trace(what);
  }

  // Builds the program in a fixed order: the engine first, since the rest reads its paths and
  // settings, then the dispatcher, the window and the tray. The scheduler starts after them, when
  // its work can already be shown. A failed engine load ends the process with code 1.
  void setup_app() {
    StartSteps steps;
    // Handed to load_engine as a step because the icon lies in the data folder, which is not known
    // to Shell before the engine's paths are fixed.
    steps.paths_fixed = [this](const AppPaths& paths) { register_identity(paths); };
    auto engine = load_engine(EngineServices{sink_, desktop_, secrets_, clock_, sleeper_}, {}, steps);
    if (!engine) {
      std::fprintf(stderr, "%s\n", engine.error().c_str());
      end_process(1);
    }
    // From this line on activate treats each further call as a second start.
    engine_ = std::move(engine).value();
    connect_page_events(*engine_);
    connect_mirror_steps(*engine_);
    connect_drive_steps(*engine_);
    engine_->set_auto_analysis(automatic_analysis());

    const Settings settings = engine_->settings_snapshot();
    // Writes the autostart file anew at each start, with the program's present path from
    // /proc/self/exe, so a moved program corrects its entry. A failure is dropped and does not
    // stop the start.
    if (settings.autostart) (void)desktop_.set_autostart(true);

    // Must come before create_window: the bridge's command handler uses dispatcher_ without
    // checking it, and the page begins to load at the end of create_window.
    build_dispatcher();
    create_window(settings);
    // Set before the tray is created, so that the tray's first answer finds the flag already up.
    hidden_start_pending_ = switches_.started_hidden;
    create_tray();
    write_start_line(*engine_);
    start_scheduler();
    if (!switches_.started_hidden) {
      // A visible start does not show the window during setup. If ui_ready is still unset after 4
      // s the window is shown regardless, so a page that is slow or fails to load cannot leave a
      // running program without a window.
      g_timeout_add(
          4000,
          [](gpointer data) -> gboolean {
            auto* self = static_cast<Shell*>(data);
            if (!self->engine_->ui_ready.load()) self->show_main_window();
            return G_SOURCE_REMOVE;
          },
          this);
    } else if (!tray_) {
      // There is no tray item that could ever answer, so the window comes up minimised right away.
      hidden_start_without_tray();
    } else {
      // The tray answers within moments; a bus that never does must not leave the window lost either.
      g_timeout_add(
          kTrayAnswerWait,
          [](gpointer data) -> gboolean {
            auto* self = static_cast<Shell*>(data);
            // Does nothing when the tray has answered in the meantime. If "no host" came after 200
            // ms, the window was minimised then and the flag cleared, and this call at 10 s
            // returns at once.
            if (!self->tray_->shown_by_host()) self->hidden_start_without_tray();
            return G_SOURCE_REMOVE;
          },
          this);
    }
    // The window and tray keep the program running; nothing else would while
    // the window is hidden.
    g_application_hold(G_APPLICATION(app));
    // The hold above is never released; the loop ends through g_application_quit, which does not
    // wait for holds.
    trace("setup-done");
  }

  // The scheduler: first pass after 4 s, then every 30 s. It lives as long as the
  // process; the process ends with the event loop, so it is never joined.
  void start_scheduler() {
    // The thread gets its own share of the engine, not a pointer into Shell. The stop source is
    // never triggered, but it has to live as long as the loop that holds its token, so both stand
    // in the same lambda.
    tasks_.spawn([engine = engine_] {
      ThreadSleeper sleeper;
      std::stop_source never;
      scheduler_loop(*engine, sleeper, never.get_token());
    });
  }

  // The icon file and the desktop entry that name the program in its
  // notifications. Rewritten at every start, so a moved program or data
  // folder corrects them; the icon file is never replaced.
  void register_identity(const AppPaths& paths) {
    const fs::path icon = paths.data_folder / "kestrin-icon.png";
    icon_file_ = icon.string();
    notify_init("Kestrin");
    std::error_code ec;
    // Looks at the link itself rather than its target: a link the user put there counts as present
    // even when its target is missing, and is left alone.
    if (!fs::exists(fs::symlink_status(icon, ec))) {
      const std::string resource = hooks_.page_resource_root + "/icon.png";
      if (GBytes* bytes = g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr)) {
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        (void)write_file_durably(icon, icon.string() + ".tmp", std::string_view(data, size));
        // The lookup returned a reference of our own, and data points into these bytes, so they
        // are released only after the file is written.
        g_bytes_unref(bytes);
      }
    }
    auto home = data_home();
    std::error_code exe_ec;
    // The link names the running program's real path, whatever name or relative path it was
    // started by.
    const fs::path exe = fs::read_symlink("/proc/self/exe", exe_ec);
    // Without a data home or a program path no desktop entry is written. icon_file_ is set by
    // then, so notifications can still name their icon.
    if (!home || exe_ec) return;
    // The icon is checked again because the write above may have failed; the entry then does
    // without one instead of naming a missing file.
    auto entry = desktop_entry_text(exe, fs::exists(icon, ec) ? std::optional<fs::path>(icon) : std::nullopt);
    if (!entry) return;
    const fs::path folder = *home / "applications";
    fs::create_directories(folder, ec);
    (void)write_file_durably(folder / "kestrin.desktop", folder / "kestrin.desktop.tmp", *entry);
  }

  void build_dispatcher() {
    CommandTable table = make_command_table();
    // The hook has to add its commands here: the table moves into the dispatcher in the next
    // statement and is out of reach afterwards.
    if (hooks_.extra_commands) hooks_.extra_commands(table, *engine_, sink_);
    dispatcher_ = std::make_unique<Dispatcher>(std::move(table),
                                               CommandServices{engine_.get(), &desktop_, &sink_, &tasks_});
  }

  void create_window(const Settings& settings) {
    GdkDisplay* display = gdk_display_get_default();
    // Wayland does not tell a program where its windows are. There positions_known_ turns false,
    // and positions are neither read into the geometry nor applied from it.
    positions_known_ = g_strcmp0(G_OBJECT_TYPE_NAME(display), "GdkWaylandDisplay") != 0;
    std::vector<MonitorArea> monitors;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      GdkRectangle r;
      gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
      monitors.push_back({double(r.x), double(r.y), double(r.width), double(r.height)});
    }
    const WindowPlan plan = plan_window(settings.window, monitors, positions_known_);

    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", (engine_->paths().webview_folder / "data").c_str(), "base-cache-directory",
        (engine_->paths().webview_folder / "cache").c_str(), nullptr);
    // The context keeps its own reference to the data manager, so ours can go; the same holds
    // below for the context once the view has it.
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    // One local document that never navigates: no memory caches for pages and resources one could go back to.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // The scheme has to be known to the context before the view loads kPageStart, which is served
    // through it.
    register_page_scheme(context, hooks_.page_resource_root, &sink_);

    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    g_object_unref(context);
    WebKitSettings* web = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(web, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(web, FALSE);
    // The page is a list and a few panels: drawn by the CPU it needs no compositing through OpenGL, which
    // where GL is software (virtual machines, remote desktops) held the page for a second or more at a time
    // under a run's events and cost the web process over 200 MiB.
    webkit_settings_set_hardware_acceleration_policy(web, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    keep_page_in_place(view_);
    install_bridge(
        view_, sink_,
        BridgeHandlers{
            .command =
                [this](std::string command, nlohmann::json args, std::function<void(CommandResult)> reply) {
                  // Traced before the dispatch, so the mark comes ahead of whatever the command
                  // sets off, such as "window-shown".
                  if (command == "app_ready") trace("page-ready");
                  dispatcher_->dispatch(command, std::move(args), Responder(std::move(reply)));
                },
            .window = [this](const std::string& op) { return window_call(op); },
        });
    sink_.attach(view_);

    window_ = GTK_WINDOW(gtk_application_window_new(app));
    gtk_window_set_title(window_, "Kestrin");
    // An empty title bar of our own: no native frame, but GTK keeps drawing
    // the resize edges, which an undecorated window would lose.
    gtk_window_set_titlebar(window_, gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));
    gtk_window_set_default_size(window_, static_cast<int>(plan.width), static_cast<int>(plan.height));
    // The request sits on the view, and a GTK window cannot become smaller than its content asks
    // for, so this turns into the window's minimum size once the view is inside it.
    gtk_widget_set_size_request(GTK_WIDGET(view_), static_cast<int>(kMinWindowWidth),
                                static_cast<int>(kMinWindowHeight));
    // A place with just one coordinate counts as none, and the window is centred.
    if (plan.x && plan.y) {
      gtk_window_move(window_, static_cast<int>(*plan.x), static_cast<int>(*plan.y));
    } else {
      gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    }
    if (plan.maximize) gtk_window_maximize(window_);
    const std::string icon = hooks_.page_resource_root + "/icon.png";
    if (GdkPixbuf* pixbuf = gdk_pixbuf_new_from_resource(icon.c_str(), nullptr)) {
      gtk_window_set_icon(window_, pixbuf);
      g_object_unref(pixbuf);
    }
    // Until the window is first shown the page lives in an offscreen window:
    // a view in a hidden window gets no animation frames, and the page waits
    // for frames before it reports ready.
    offscreen_ = gtk_offscreen_window_new();
    gtk_window_set_default_size(GTK_WINDOW(offscreen_), static_cast<int>(plan.width),
                                static_cast<int>(plan.height));
    gtk_container_add(GTK_CONTAINER(offscreen_), GTK_WIDGET(view_));
    // Shows the offscreen window and the view in it, while the real window stays unshown until one
    // of the show methods runs.
    gtk_widget_show_all(offscreen_);

    // The handler's result decides the window's fate: TRUE keeps it, FALSE lets GTK go on and
    // destroy it.
    g_signal_connect(window_, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       return static_cast<Shell*>(data)->on_close_request();
                     }),
                     this);
    // GTK destroys the view along with the window. The sink is detached first and both pointers
    // are cleared, so later calls see null instead of a dead widget; this is what the checks of
    // window_ elsewhere rely on.
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* self = static_cast<Shell*>(data);
                       self->sink_.detach();
                       self->window_ = nullptr;
                       self->view_ = nullptr;
                     }),
                     this);
    g_signal_connect(window_, "window-state-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer data) -> gboolean {
                       auto* self = static_cast<Shell*>(data);
                       // GtkWindow can be asked whether it is maximised but not whether it is
                       // minimised, so this event is the source for minimized_.
                       self->minimized_ = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
                       self->remember_geometry();
                       return FALSE;
                     }),
                     this);
    // Comes for moves as well as for size changes; remember_geometry sorts out which of them the
    // page hears about. FALSE lets GTK handle the event as usual.
    g_signal_connect(window_, "configure-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       static_cast<Shell*>(data)->remember_geometry();
                       return FALSE;
                     }),
                     this);
    g_signal_connect(window_, "show", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                       auto* self = static_cast<Shell*>(data);
                       // There is a number only when the window is an X11 window; elsewhere just
                       // the second mark is traced.
                       if (auto id = x11_window_id(widget)) self->trace("window-xid " + std::to_string(*id));
                       self->trace("window-shown");
                     }),
                     this);
    g_signal_connect(window_, "hide", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       static_cast<Shell*>(data)->trace("window-hidden");
                     }),
                     this);
    // Notes the press for a later startDragging and returns FALSE, so the web view still receives
    // the click.
    g_signal_connect(view_, "button-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer data) -> gboolean {
                       static_cast<Shell*>(data)->remember_press(e);
                       return FALSE;
                     }),
                     this);
    g_signal_connect(view_, "load-changed",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                       if (event == WEBKIT_LOAD_FINISHED) static_cast<Shell*>(data)->on_page_loaded(view);
                     }),
                     this);
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
                       std::fprintf(stderr, "kestrin: the page's web process ended (%d)\n", int(reason));
                     }),
                     nullptr);
    // Runs after the signals are connected and before the load begins, so the hook can add to the
    // view and miss no part of the load.
    if (hooks_.view_created) hooks_.view_created(view_);
    webkit_web_view_load_uri(view_, std::string(kPageStart).c_str());
  }

  // Decides what closing means. Without close_to_tray the program quits; with it the window is
  // hidden when a tray host shows the item and minimised when none does. TRUE keeps the window,
  // FALSE lets GTK destroy it.
  gboolean on_close_request() {
    // Saved first, while the window is still visible and its size counts. By the time a queued
    // request_exit runs, the window may be destroyed, and saving there would return without
    // effect.
    save_window_geom();
    if (!engine_) {
      g_application_quit(G_APPLICATION(app));
      return FALSE;
    }
    if (!engine_->settings_snapshot().close_to_tray) {
      desktop_.request_exit(0);
      return FALSE;
    }
    // Hidden with no tray host to bring it back, the window would be lost to the user.
    const bool tray_shown = tray_ && tray_->shown_by_host();
    if (tray_shown) {
      hide_main_window();
    } else {
      trace("window-minimized");
      gtk_window_iconify(window_);
    }
    // The explanation is given once. The flag is stored before the notification is sent, so one
    // that cannot be shown is not tried again at the next close.
    if (engine_->settings_snapshot().tray_hint_shown) return TRUE;
    engine_->config.with([](AppConfig& config) {
      config.settings.tray_hint_shown = true;
      normalize_settings(config.settings);
    });
    (void)save_config(*engine_);
    (void)desktop_.notify(
        pick_text("Kestrin läuft im Hintergrund weiter", "Kestrin keeps running in the background"),
        tray_shown
            ? pick_text("Deine Repositories werden weiterhin automatisch gesichert. Über das Symbol in "
                        "der Leiste kommst du jederzeit zurück.",
                        "Your repositories are still backed up automatically. Click the icon in the "
                        "panel to come back any time.")
            : pick_text("Deine Repositories werden weiterhin automatisch gesichert. Die Leiste zeigt "
                        "kein Symbol für Kestrin, darum ist das Fenster nur minimiert.",
                        "Your repositories are still backed up automatically. The panel shows no icon "
                        "for Kestrin, so the window was only minimised."));
    return TRUE;
  }

  // Carries out the page's own title bar buttons, as the window has no native ones. "isMaximized"
  // answers with true or false, the other known operations with a null answer; an unknown name
  // fails, and so does any call after the window is destroyed.
  CommandResult window_call(const std::string& op) {
    if (!window_) return fail(unexpected_failure_text());
    if (op == "minimize") {
      gtk_window_iconify(window_);
    } else if (op == "toggleMaximize") {
      if (gtk_window_is_maximized(window_)) {
        gtk_window_unmaximize(window_);
      } else {
        gtk_window_maximize(window_);
      }
    } else if (op == "close") {
      // Goes through "delete-event", so the page's close button follows the same rules in
      // on_close_request as a close from the window manager.
      gtk_window_close(window_);
    } else if (op == "isMaximized") {
      return std::string(gtk_window_is_maximized(window_) ? "true" : "false");
    } else if (op == "startDragging") {
      // The page's request arrives through the bridge, when the mouse event itself is over. The
      // window manager needs that event's button, place and time to take over the drag, so without
      // a remembered press there is no drag.
      if (!last_press_) return fail(unexpected_failure_text());
      gtk_window_begin_move_drag(window_, last_press_->button, last_press_->x, last_press_->y,
                                 last_press_->time);
    } else {
      return fail(unknown_command_text(op));
    }
    return null_answer();
  }

  // Main thread: the window's size, place (when the display tells it) and state as they are now.
  WindowGeometry current_geometry() const {
    // The window must not be null; both callers check that first. Where positions are unknown x
    // and y stay unset, which tells later readers to leave the place alone.
    WindowGeometry g;
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    g.width = w;
    g.height = h;
    if (positions_known_) {
      int x = 0, y = 0;
      gtk_window_get_position(window_, &x, &y);
      g.x = x;
      g.y = y;
    }
    g.maximized = gtk_window_is_maximized(window_);
    g.minimized = minimized_;
    return g;
  }

  // Refreshes the copy other threads read and tells the page about new sizes. A move from 10,10 to
  // 20,10 only updates the copy; a change from 1000 to 1010 wide at height 700 also sends
  // {"height":700,"width":1010}.
  void remember_geometry() {
    if (!window_) return;
    const WindowGeometry g = current_geometry();
    const int w = static_cast<int>(g.width), h = static_cast<int>(g.height);
    bool resized = false;
    {
      std::lock_guard lock(geometry_mu_);
      // The first call has nothing to compare with and counts as a change, so the page learns the
      // size from the start.
      resized = !geometry_ || geometry_->width != g.width || geometry_->height != g.height;
      geometry_ = g;
    }
    // Sent after the lock is released, so whatever the event sets off can call cached_geometry
    // without waiting on this thread.
    if (resized) sink_.emit(kResizedEvent, nlohmann::json{{"width", w}, {"height", h}}.dump());
  }

  void on_page_loaded(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    // Other addresses, or none at all, must not get the page script.
    if (!uri || !is_own_page_uri(uri)) return;
    trace("page-loaded");
    if (!hooks_.page_script || script_started_) return;
    // Set before the call, so a page that loads a second time does not run the script again.
    script_started_ = true;
    webkit_web_view_call_async_javascript_function(
        view, hooks_.page_script->c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* self = static_cast<Shell*>(data);
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          std::string text;
          // A null value means the script failed, and the text then begins with "error: ".
          // Otherwise the text is JSON; an undefined result has no JSON form and is reported as
          // "null".
          if (!value) {
            text = std::string("error: ") + (error ? error->message : "no result");
            if (error) g_error_free(error);
          } else {
            char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
            text = json ? json : "null";
            g_free(json);
            g_object_unref(value);
          }
          if (self->hooks_.script_done) self->hooks_.script_done(text);
        },
        this);
  }

  // The last mouse press in the view, in screen coordinates, as gtk_window_begin_move_drag expects
  // them; coordinates within the view would put the drag in the wrong place.
  struct Press {
    int button, x, y;
    guint32 time;
  };
  void remember_press(const GdkEventButton* e) {
    last_press_ =
        Press{static_cast<int>(e->button), static_cast<int>(e->x_root), static_cast<int>(e->y_root), e->time};
  }

  // Runs fn in a later turn of the main loop, even when called on the main thread. The copy on the
  // heap is deleted by the source's destroy callback, so it is freed after the call and also if
  // the source is removed without having run.
  static void run_on_main_later(std::function<void()> fn) {
    auto* held = new std::function<void()>(std::move(fn));
    // The default priority puts the call level with ordinary events; as a normal idle source it
    // would wait until nothing else was pending.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        held, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  // Owns pending and frees it on each path; file stays the caller's. A null file becomes an empty
  // optional, which means cancelled, while a place without a local path becomes a failure, so the
  // two can be told apart.
  static void finish_dialog(Answer<DialogAnswer>* pending, GFile* file) {
    std::unique_ptr<Answer<DialogAnswer>> answer(pending);
    if (!file) {
      (*answer)(std::optional<fs::path>());
      return;
    }
    // Gives null for a place that has no path in the file system, for example an address on a
    // server that is not mounted.
    char* path = g_file_get_path(file);
    if (!path) {
      (*answer)(fail(pick_text("Der gewählte Ort liegt nicht auf diesem Rechner.",
                               "The chosen place is not on this computer.")));
      return;
    }
    fs::path chosen(path);
    g_free(path);
    (*answer)(std::optional<fs::path>(std::move(chosen)));
  }

  // The tray comes after the window. Without a session bus there is no tray;
  // closing then minimises the window.
  void create_tray() {
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app));
    // tray_ stays null then. setup_app, on_close_request and tray's callers each check for that.
    if (!bus) return;
    const std::string icon = hooks_.page_resource_root + "/icon.png";
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_resource(icon.c_str(), nullptr);
    tray_ = std::make_unique<StatusNotifier>(
        bus, pixbuf, tray_menu_entries(),
        StatusNotifier::Handlers{
            .activate =
                [this] {
                  trace("tray-activated");
                  show_main_window();
                },
            .chosen = [this](const std::string& id) { on_tray_menu_event(id); },
            .host_changed = [this](bool shown) { trace(shown ? "tray-host shown" : "tray-host none"); },
            .first_answer =
                [this](bool shown) {
                  // A host that shows the item ends the wait: the window stays hidden and the
                  // timer in setup_app finds the flag down. Without a host the window comes up
                  // minimised now instead of after the full wait.
                  if (shown)
                    hidden_start_pending_ = false;
                  else
                    hidden_start_without_tray();
                },
        });
    if (pixbuf) g_object_unref(pixbuf);
    update_tray_tooltip(*engine_);
  }

  // Acts on the identifier of the chosen menu entry; one that is not listed here is traced and
  // otherwise ignored.
  void on_tray_menu_event(const std::string& id) {
    trace("tray-menu " + id);
    if (id == "open") {
      show_main_window();
    } else if (id == "check") {
      // The run itself refuses to start twice; its answer is for nobody.
      if (dispatcher_)
        dispatcher_->dispatch("update_all", nlohmann::json{{"checkOnly", false}},
                              Responder([](CommandResult) {}));
    } else if (id == "folder") {
      if (!engine_) return;
      const auto folder = engine_->settings_snapshot().backup_dir;
      // With no backup folder set there is nothing to open, so the window comes up, where one can
      // be chosen.
      if (!folder) {
        show_main_window();
        return;
      }
      (void)desktop_.open(folder->string());
    } else if (id == "quit") {
      save_window_geom();
      desktop_.request_exit(0);
    }
  }

  ShellHooks hooks_;
  const StartSwitches switches_;
  SystemClock clock_;
  ThreadSleeper sleeper_;
  SecretServiceStore secrets_;
  PageEventSink sink_;
  // Refers back to this Shell and is in turn passed to the engine and the dispatcher, so it lives
  // here as a plain member at a fixed address.
  GtkDesktop desktop_;
  TaskRunner tasks_;
  // Shared with the scheduler's thread. Null until load_engine has succeeded, which activate uses
  // to tell a first start from a later one.
  std::shared_ptr<EngineState> engine_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<StatusNotifier> tray_;
  std::string icon_file_;  // the icon in the data folder, which notifications show

  // Owned by GTK and cleared by the "destroy" handler, together with view_.
  GtkWindow* window_ = nullptr;
  GtkWidget* offscreen_ = nullptr;  // holds the view until the window is first shown
  // A hidden start that waits for the tray's answer.
  bool hidden_start_pending_ = false;
  WebKitWebView* view_ = nullptr;
  bool positions_known_ = true;
  // Follows the window-state events; false until the first one has come.
  bool minimized_ = false;
  std::optional<Press> last_press_;
  bool setup_started_ = false;
  bool script_started_ = false;
  // Atomic because request_exit reads it from any thread while the main thread sets it.
  std::atomic<bool> loop_running_{false};

  // Guards geometry_ only; the other window members are left to the main thread.
  std::mutex geometry_mu_;
  std::optional<WindowGeometry> geometry_;
};

Status<> GtkDesktop::show_window() {
  run_on_main([this] { shell_.show_main_window(); });
  return ok_unit;
}
Status<> GtkDesktop::focus_window() {
  run_on_main([this] { shell_.focus_main_window(); });
  return ok_unit;
}
Status<> GtkDesktop::hide_window() {
  run_on_main([this] { shell_.hide_main_window(); });
  return ok_unit;
}
std::optional<WindowGeometry> GtkDesktop::window_geometry() { return shell_.cached_geometry(); }
void GtkDesktop::set_window_geometry(const WindowGeometry& geometry) {
  run_on_main([this, geometry] { shell_.apply_geometry(geometry); });
}
// No run_on_main here: Shell's method must first decide whether there is a loop to queue on.
void GtkDesktop::request_exit(int code) { shell_.request_exit(code); }

void GtkDesktop::run_dialog(GtkFileChooserAction action, FileDialog dialog, Answer<DialogAnswer> answer) {
  // The lambda owns the dialog and the answer, since the caller's are gone when it runs. It is
  // mutable because the answer is moved out of it.
  run_on_main([this, action, dialog = std::move(dialog), answer = std::move(answer)]() mutable {
    shell_.show_dialog(action, dialog, std::move(answer));
  });
}

Status<> GtkDesktop::open(const std::string& link_or_path) {
  std::string uri;
  if (link_or_path.starts_with("/")) {
    GError* error = nullptr;
    char* file_uri = g_filename_to_uri(link_or_path.c_str(), nullptr, &error);
    if (!file_uri) return fail(gerror_text(error));
    uri = file_uri;
    g_free(file_uri);
  } else if (link_or_path.starts_with("https://") || link_or_path.starts_with("http://")) {
    uri = link_or_path;
  } else {
    // Other schemes could start any program registered for them.
    return fail(
        pick_text("Nur Web-Links und Ordner werden geöffnet.", "Only web links and folders are opened."));
  }
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return fail(gerror_text(error));
  return ok_unit;
}

// Asks the desktop's file manager to select the item and falls back to opening its folder. The bus
// call blocks the calling thread for up to 5 s.
Status<> GtkDesktop::reveal(const fs::path& given) {
  std::error_code ec;
  // g_filename_to_uri refuses relative paths, so the path is made absolute first. That does not
  // require the item to exist.
  const fs::path item = fs::absolute(given, ec);
  if (ec) return fail(given.string() + ": " + ec.message());
  GError* error = nullptr;
  char* uri = g_filename_to_uri(item.c_str(), nullptr, &error);
  if (!uri) return fail(gerror_text(error));
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  bool shown = false;
  if (bus) {
    // The "^as" in the format reads this array up to its null entry; the plain "s" after it takes
    // the empty string.
    const char* uris[] = {uri, nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        nullptr);
    if (reply) {
      // Any reply counts as done. No bus, an error or the timeout leaves shown false and leads to
      // the folder instead.
      shown = true;
      g_variant_unref(reply);
    }
    g_object_unref(bus);
  }
  g_free(uri);
  if (shown) return ok_unit;
  // No file manager that selects items: its folder, then.
  return open(item.parent_path().string());
}

void GtkDesktop::read_clipboard(Answer<std::optional<std::string>> answer) {
  run_on_main([answer = std::move(answer)]() mutable {
    // The clipboard's owner may be another program that answers later, so the answer waits on the
    // heap and the callback frees it. A clipboard without text gives an empty optional, not a
    // failure.
    auto* pending = new Answer<std::optional<std::string>>(std::move(answer));
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        +[](GtkClipboard*, const char* text, gpointer data) {
          std::unique_ptr<Answer<std::optional<std::string>>> answer(
              static_cast<Answer<std::optional<std::string>>*>(data));
          (*answer)(text ? std::optional<std::string>(text) : std::nullopt);
        },
        pending);
  });
}

Status<> GtkDesktop::write_clipboard(const std::string& text) {
  // Copies the text into the lambda, since the caller's string may be gone when it runs. The
  // length is passed along, and GTK makes its own copy.
  run_on_main([text] {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(),
                           static_cast<int>(text.size()));
  });
  return ok_unit;
}

Status<> GtkDesktop::notify(const std::string& title, const std::string& body) {
  run_on_main([this, title, body] { shell_.show_notification(title, body); });
  return ok_unit;
}

Status<> GtkDesktop::set_tray_tooltip(const std::string& text) {
  run_on_main([this, text] {
    // The tray is looked up on the main thread when the lambda runs, not when it is queued.
    // Without a tray the call does nothing and still reports success.
    if (StatusNotifier* tray = shell_.tray()) tray->set_tooltip(text);
  });
  return ok_unit;
}

Status<> GtkDesktop::rebuild_tray_menu() {
  // The entries are built when the lambda runs, so the menu shows the texts that hold at that
  // moment.
  run_on_main([this] {
    if (StatusNotifier* tray = shell_.tray()) tray->set_menu(tray_menu_entries());
  });
  return ok_unit;
}

Result<bool> GtkDesktop::autostart_enabled() {
  auto file = autostart_file();
  if (!file) return fail(no_autostart_folder_text());
  return autostart_registered(*file);
}

// Turning it off needs just the file's place. Turning it on also needs the program's path, and
// fails without touching the file when that cannot be read.
Status<> GtkDesktop::set_autostart(bool on) {
  auto file = autostart_file();
  if (!file) return fail(no_autostart_folder_text());
  if (!on) return remove_autostart(*file);
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("/proc/self/exe: " + ec.message());
  return write_autostart(*file, program);
}

// Called by the loop when another start knocks on the instance socket. It counts as an activation
// only if accept_request confirms it; the source stays in place for the next one.
gboolean on_instance_request(gint, GIOCondition, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (shell->instance_lock.accept_request()) shell->activate();
  return G_SOURCE_CONTINUE;
}

}  // namespace

// Runs the program from its arguments to its end and does not return: each way out goes through
// end_process. Switches that only want a printed answer are served first, then the first process
// is settled, and last the loop runs.
void run_shell(int argc, char** argv, ShellHooks hooks) {
  // Leaves out the program's name. With argc 0 both ends are argv and the list is empty, where a
  // fixed step of 1 would start beyond the end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const StartSwitches switches = read_switches(args);
  std::vector<std::string> locale_vars;
  // An unset variable goes in as an empty string, so each value keeps its position in the list.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    locale_vars.emplace_back(value ? value : "");
  }
  // Comes before GTK is touched, so these answers work without a display too. The exit code is 1
  // when the text could not be written out, for example to a full disk.
  if (auto answer =
          command_line_answer(args, std::string(kProgramVersion), answer_in_english(switches, locale_vars))) {
    std::fputs(answer->c_str(), stdout);
    end_process(std::fflush(stdout) == 0 ? 0 : 1);
  }
  set_ui_english(switches.lang == "en");

  // Copied before hooks is moved into the Shell, because the application needs it afterwards.
  const std::string hooks_application_id = hooks.application_id;
  Shell shell(std::move(hooks), args, switches);
  // GLib would refuse our switches as unknown options: it gets the name only.
  char* name_only[] = {argc > 0 ? argv[0] : const_cast<char*>("kestrin"), nullptr};
  shell.app = gtk_application_new(hooks_application_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  GError* error = nullptr;
  // g_application_run would register by itself, but only then is it known whether another process
  // is the first and whether there is a bus, and both are needed before the loop starts.
  if (!g_application_register(G_APPLICATION(shell.app), nullptr, &error)) {
    std::fprintf(stderr, "Kestrin konnte nicht gestartet werden: %s\n", error ? error->message : "");
    if (error) g_error_free(error);
    end_process(1);
  }
  // A remote application already has its first process on the bus, and the run below just passes
  // the activation on. The lock is for the case where there is no bus connection at all.
  if (!g_application_get_is_remote(G_APPLICATION(shell.app)) &&
      !g_application_get_dbus_connection(G_APPLICATION(shell.app))) {
    // No session bus, so no uniqueness through it: the lock and socket stand in.
    const fs::path folder = instance_folder(resolve_app_paths().data_folder);
    // handed_over means the running process took the request, so this one ends with 0. end_process
    // does not return, so the first two cases cannot fall through into the next.
    switch (shell.instance_lock.claim(folder)) {
      case InstanceLock::Claim::handed_over:
        end_process(0);
      case InstanceLock::Claim::failed:
        std::fprintf(stderr, "Kestrin läuft schon, antwortet aber nicht.\n");
        end_process(1);
      case InstanceLock::Claim::primary:
        // A negative descriptor means there is no socket to listen on; the program then runs as
        // the first without hearing of later starts.
        if (shell.instance_lock.listen_fd() >= 0)
          g_unix_fd_add(shell.instance_lock.listen_fd(), G_IO_IN, on_instance_request, &shell);
        break;
    }
  }
  // Emitted by the run below for this process's own start, and again for each later start that
  // reaches it over the bus.
  g_signal_connect(shell.app, "activate",
                   G_CALLBACK(+[](GApplication*, gpointer data) { static_cast<Shell*>(data)->activate(); }),
                   &shell);
  // A session that ends, or Ctrl+C in a terminal, stops the program like its
  // own quit, geometry saved.
  for (int signal_number : {SIGTERM, SIGINT}) {
    // GLib calls the handler from the main loop rather than inside the signal itself, so it may
    // take locks and write files. It stays installed, so a second Ctrl+C does not kill the process
    // while the geometry is being saved.
    g_unix_signal_add(
        signal_number,
        +[](gpointer data) -> gboolean {
          static_cast<Shell*>(data)->request_exit(0);
          return G_SOURCE_CONTINUE;
        },
        &shell);
  }
  // Set before the run because the setup happens inside it: an exit requested from then on is
  // queued and saves the geometry.
  shell.set_loop_running(true);
  // A second start is handed to the first here: GLib sends it the activation and returns 0.
  const int status = g_application_run(G_APPLICATION(shell.app), 1, name_only);
  // From here on a request_exit from another thread ends the process itself, as no loop would run
  // its lambda any more.
  shell.set_loop_running(false);
  // Work still running on other threads (a check, a download) ends with the
  // process instead of meeting a shell torn down under it; every change of
  // state was saved when it was made.
  end_process(status != 0 ? status : shell.exit_code);
}

}  // namespace kestrin
