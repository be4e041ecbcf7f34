/*
 * Puts a tray icon on the session bus and tracks whether a panel really displays it. The
 * constructor exports the item and its menu first, then requests a bus name and watches for the
 * watcher. Once both are there, the item registers, and a successful registration leads on to
 * asking whether a host is present. Results of these asynchronous steps pass through set_state,
 * which reports changes, and then, once the outcome is known, through answered, which reports the
 * first result once. The callbacks carry a bare pointer to the object, so the destructor has to
 * stop them before its members go.
 */
#include "shell/status_notifier.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

namespace kestrin {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
// Used twice: the menu server exports the menu here, and the Menu property tells the host to look
// here. The two must stay equal.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// The key under which a menu item carries its entry's id, written in set_menu and read back when
// the item is activated.
constexpr const char* kMenuIdKey = "kestrin-menu-id";

// GDBus checks incoming calls and property reads against this description. A property added here
// also needs a branch in on_property. All are read-only, which is why the vtable has no setter.
constexpr const char* kItemXml = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

// Parsed on the first call and kept for the life of the process; the returned pointer is borrowed
// and must not be freed.
GDBusInterfaceInfo* item_interface() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  return node->interfaces[0];
}

// Returns a floating reference: whoever takes the value in, a container, a sink or GDBus, becomes
// its owner.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// The icon in the sizes panels ask for most, each as ARGB32 in network byte order.
GVariant* icon_pixmaps(GdkPixbuf* icon) {
  // Both returns sink the floating reference, so the caller always gets one it owns and must
  // release, with or without an icon.
  if (!icon) return g_variant_ref_sink(empty_pixmaps());
  GVariantBuilder all;
  g_variant_builder_init(&all, G_VARIANT_TYPE("a(iiay)"));
  for (int size : {22, 32, 48, 64}) {
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(icon, size, size, GDK_INTERP_BILINEAR);
    if (!scaled) continue;
    // Guarantees four channels per pixel, which the x * 4 step below relies on, even when the
    // source image has no alpha.
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(scaled, FALSE, 0, 0, 0);
    g_object_unref(scaled);
    if (!rgba) continue;
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
    std::vector<guchar> argb;
    argb.reserve(static_cast<std::size_t>(size) * size * 4);
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        // Rows may be padded, so the row offset comes from the stride and not from size * 4.
        const guchar* p = pixels + y * stride + x * 4;
        // The pixbuf stores R, G, B, A and the item needs A, R, G, B. Opaque red, 255 0 0 255,
        // becomes 255 255 0 0. Writing single bytes keeps the order independent of the machine's
        // endianness. At size 22 this yields 22 * 22 * 4 = 1936 bytes.
        argb.insert(argb.end(), {p[3], p[0], p[1], p[2]});
      }
    }
    g_object_unref(rgba);
    // Copies the bytes, so the vector may end with this round of the loop.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&all, "(ii@ay)", size, size, bytes);
  }
  return g_variant_ref_sink(g_variant_builder_end(&all));
}

}  // namespace

// Takes its own reference to the bus. The name contains the process id, for example
// org.kde.StatusNotifierItem-4711-1; the last number is fixed, so it tells processes apart, not
// two objects in one process.
StatusNotifier::StatusNotifier(GDBusConnection* bus, GdkPixbuf* icon, std::vector<TrayMenuEntry> menu,
                               Handlers handlers)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
      handlers_(std::move(handlers)),
      name_("org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1"),
      pixmaps_(icon_pixmaps(icon)),
      cancel_(g_cancellable_new()) {
  // Item and menu are exported before the name is requested, so a host that learns of the name
  // finds both already answering.
  static const GDBusInterfaceVTable vtable{on_method, on_property, nullptr, {}};
  object_id_ =
      g_dbus_connection_register_object(bus_, kItemPath, item_interface(), &vtable, this, nullptr, nullptr);
  menu_ = dbusmenu_server_new(kMenuPath);
  set_menu(menu);

  // Name and watcher can turn up in either order. Each callback sets its flag and tries to
  // register; the attempt that finds both flags set goes through.
  name_id_ = g_bus_own_name_on_connection(
      bus_, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection*, const char*, gpointer data) {
        auto* self = static_cast<StatusNotifier*>(data);
        self->name_owned_ = true;
        self->register_with_watcher();
      },
      +[](GDBusConnection*, const char*, gpointer data) {
        static_cast<StatusNotifier*>(data)->name_owned_ = false;
      },
      this, nullptr);
  // The vanished callback also runs at the start when no watcher exists, which is how a desktop
  // without a tray gets its first answer. A watcher that comes back later triggers a new
  // registration.
  watch_id_ = g_bus_watch_name_on_connection(
      bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const char*, const char*, gpointer data) {
        auto* self = static_cast<StatusNotifier*>(data);
        self->watcher_present_ = true;
        self->register_with_watcher();
      },
      +[](GDBusConnection*, const char*, gpointer data) {
        auto* self = static_cast<StatusNotifier*>(data);
        self->watcher_present_ = false;
        self->set_state(false, false);
        self->answered();
      },
      this, nullptr);
  // No member is given, so every signal of the watcher arrives and the callback picks out two. It
  // asks for the property again instead of deducing it from the signal, since another host may
  // remain after one has left.
  host_signal_id_ = g_dbus_connection_signal_subscribe(
      bus_, kWatcherName, kWatcherName, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const char*, const char*, const char*, const char* signal, GVariant*,
          gpointer data) {
        const std::string_view s(signal);
        if (s == "StatusNotifierHostRegistered" || s == "StatusNotifierHostUnregistered")
          static_cast<StatusNotifier*>(data)->read_host_present();
      },
      this, nullptr);
}

// Cancelling comes first: pending calls then finish as cancelled, and their callbacks leave the
// object alone. The ids are zero where a step did not succeed. The bus reference goes last because
// the steps before it still use the connection.
StatusNotifier::~StatusNotifier() {
  g_cancellable_cancel(cancel_);
  g_object_unref(cancel_);
  if (host_signal_id_) g_dbus_connection_signal_unsubscribe(bus_, host_signal_id_);
  if (watch_id_) g_bus_unwatch_name(watch_id_);
  if (name_id_) g_bus_unown_name(name_id_);
  if (object_id_) g_dbus_connection_unregister_object(bus_, object_id_);
  if (menu_) g_object_unref(menu_);
  g_variant_unref(pixmaps_);
  g_object_unref(bus_);
}

// The signal carries no text; it only prompts the host to read the ToolTip property again, so the
// new text must be stored before it is sent. An unchanged text causes no bus traffic.
void StatusNotifier::set_tooltip(const std::string& text) {
  if (text == tooltip_) return;
  tooltip_ = text;
  emit("NewToolTip", nullptr);
}

// Builds a complete new tree and swaps it in as the root, so nothing of the former menu is updated
// in place. An entry with an empty id becomes a separator and cannot be chosen.
void StatusNotifier::set_menu(const std::vector<TrayMenuEntry>& menu) {
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  for (const TrayMenuEntry& entry : menu) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    if (entry.id.empty()) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
    } else {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.text.c_str());
      dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
      // The item keeps its own copy of the id, freed along with it, because the entry belongs to
      // the caller and may be gone by the time of a click.
      g_object_set_data_full(G_OBJECT(item), kMenuIdKey, g_strdup(entry.id.c_str()), g_free);
      g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                       G_CALLBACK(+[](DbusmenuMenuitem* item, guint, gpointer data) {
                         auto* self = static_cast<StatusNotifier*>(data);
                         const auto* id =
                             static_cast<const char*>(g_object_get_data(G_OBJECT(item), kMenuIdKey));
                         if (id && self->handlers_.chosen) self->handlers_.chosen(id);
                       }),
                       this);
    }
    dbusmenu_menuitem_child_append(root, item);
    // The parent holds its own reference after the append, so this one is dropped.
    g_object_unref(item);
  }
  dbusmenu_server_set_root(menu_, root);
  g_object_unref(root);
}

void StatusNotifier::register_with_watcher() {
  if (!name_owned_ || !watcher_present_) return;
  g_dbus_connection_call(
      bus_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
      g_variant_new("(s)", name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancel_,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (!reply) {
          // A cancelled call means the destructor has run, so data may point to a destroyed object
          // and must not be touched.
          const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
          g_error_free(error);
          if (!cancelled) {
            static_cast<StatusNotifier*>(data)->set_state(false, false);
            static_cast<StatusNotifier*>(data)->answered();
          }
          return;
        }
        g_variant_unref(reply);
        auto* self = static_cast<StatusNotifier*>(data);
        // Uses the last known host state until the fresh answer arrives. answered is not called
        // here, because acceptance by the watcher does not yet say whether a host is there.
        self->set_state(true, self->host_present_);
        self->read_host_present();
      },
      this);
}

// Runs after a registration and at each host signal. A failed read counts as no host but leaves
// the registration as it was.
void StatusNotifier::read_host_present() {
  g_dbus_connection_call(
      bus_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, -1, cancel_,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (!reply) {
          const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
          g_error_free(error);
          if (!cancelled) {
            auto* self = static_cast<StatusNotifier*>(data);
            self->set_state(self->registered_, false);
            self->answered();
          }
          return;
        }
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        auto* self = static_cast<StatusNotifier*>(data);
        // A reply of another type counts as no host, since reading it as a boolean would be an
        // error.
        self->set_state(self->registered_,
                        g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value));
        g_variant_unref(value);
        g_variant_unref(reply);
        self->answered();
      },
      this);
}

// Reports only changes of the combined result. Going from neither to registered without a host
// tells nobody; the host then appearing reports true. The new value is stored before the handler
// runs, so a handler that leads back here compares against it.
void StatusNotifier::set_state(bool registered, bool host_present) {
  registered_ = registered;
  host_present_ = host_present;
  if (shown_by_host() == told_shown_) return;
  told_shown_ = shown_by_host();
  if (handlers_.host_changed) handlers_.host_changed(told_shown_);
}

// Callers update the state first, so the handler sees the current result. If that is true,
// host_changed has already been told.
void StatusNotifier::answered() {
  if (answered_) return;
  answered_ = true;
  if (handlers_.first_answer) handlers_.first_answer(shown_by_host());
}

void StatusNotifier::emit(const char* signal, GVariant* params) {
  g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, signal, params, nullptr);
}

// Every declared method gets an empty reply, and Activate alone reaches a handler. The reply goes
// out first, so the host does not wait for the handler's work.
void StatusNotifier::on_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
                               GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<StatusNotifier*>(data);
  const std::string_view m(method);
  // The host shows the exported menu itself on a right click; a middle click and scrolling mean nothing here.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (m == "Activate" && self->handlers_.activate) self->handlers_.activate();
}

GVariant* StatusNotifier::on_property(GDBusConnection*, const char*, const char*, const char*,
                                      const char* name, GError** error, gpointer data) {
  auto* self = static_cast<StatusNotifier*>(data);
  const std::string_view n(name);
  if (n == "Category") return g_variant_new_string("ApplicationStatus");
  if (n == "Id") return g_variant_new_string("kestrin");
  if (n == "Title") return g_variant_new_string("Kestrin");
  if (n == "Status") return g_variant_new_string("Active");
  if (n == "WindowId") return g_variant_new_int32(0);
  if (n == "IconName" || n == "OverlayIconName" || n == "AttentionIconName") return g_variant_new_string("");
  // GDBus releases the value it is given. The extra reference keeps the stored images alive for
  // later reads.
  if (n == "IconPixmap") return g_variant_ref(self->pixmaps_);
  if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return empty_pixmaps();
  if (n == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), self->tooltip_.c_str(), "");
  if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (n == "Menu") return g_variant_new_object_path(kMenuPath);
  // A null return must come with an error set. Every property in the XML has a branch above, so
  // this catches one added there but not here.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
  return nullptr;
}

}  // namespace kestrin
