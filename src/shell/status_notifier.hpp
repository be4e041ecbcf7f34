#pragma once
// The tray icon as a StatusNotifierItem on the session bus, its menu exported
// through libdbusmenu. The panel's tray host finds the item through the
// StatusNotifierWatcher; the item registers again whenever a watcher appears.
#include <gio/gio.h>

#include <functional>
#include <string>
#include <vector>

#include "shell/tray_menu.hpp"

typedef struct _GdkPixbuf GdkPixbuf;
typedef struct _DbusmenuServer DbusmenuServer;

namespace kestrin {

class StatusNotifier {
 public:
  struct Handlers {
    std::function<void()> activate;                     // a left click on the icon
    std::function<void(const std::string& id)> chosen;  // a menu item
    std::function<void(bool shown)> host_changed;       // whether a tray host shows the item now
    // Once, as soon as the bus has answered whether a tray host shows the item (no watcher, a refused
    // registration, or the watcher's word on its host).
    std::function<void(bool shown)> first_answer;
  };

  // Main thread, as is every other call. `icon` may be null: the item then has no image.
  StatusNotifier(GDBusConnection* bus, GdkPixbuf* icon, std::vector<TrayMenuEntry> menu, Handlers handlers);
  ~StatusNotifier();
  StatusNotifier(const StatusNotifier&) = delete;
  StatusNotifier& operator=(const StatusNotifier&) = delete;

  void set_tooltip(const std::string& text);
  void set_menu(const std::vector<TrayMenuEntry>& menu);
  // Whether a tray host shows the item: a watcher holds it and says a host is there.
  bool shown_by_host() const { return registered_ && host_present_; }

 private:
  static void on_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                               GError** error, gpointer self);
  void register_with_watcher();
  void read_host_present();
  void emit(const char* signal, GVariant* params);
  void set_state(bool registered, bool host_present);
  void answered();

  GDBusConnection* bus_;
  Handlers handlers_;
  std::string name_;
  std::string tooltip_ = "Kestrin";
  GVariant* pixmaps_ = nullptr;  // a(iiay), owned
  DbusmenuServer* menu_ = nullptr;
  unsigned object_id_ = 0, name_id_ = 0, watch_id_ = 0, host_signal_id_ = 0;
  bool name_owned_ = false, watcher_present_ = false, registered_ = false, host_present_ = false;
  bool told_shown_ = false;
  bool answered_ = false;
  GCancellable* cancel_ = nullptr;
};

}  // namespace kestrin
