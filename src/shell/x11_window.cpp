/*
 * Reads a widget's X window id, checking the window's backend before the call that needs X11.
 */
#include "shell/x11_window.hpp"

#include <gdk/gdkx.h>

namespace kestrin {

std::optional<unsigned long> x11_window_id(GtkWidget* widget) {
  GdkWindow* native = gtk_widget_get_window(widget);
  if (!native || !GDK_IS_X11_WINDOW(native)) return std::nullopt;
  return gdk_x11_window_get_xid(native);
}

}  // namespace kestrin
