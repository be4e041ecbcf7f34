#pragma once
// The X window behind a GTK widget. Apart, because X11's headers define
// macros (Status, None, Bool) that clash with ordinary names.
#include <gtk/gtk.h>

#include <optional>

namespace kestrin {

// None on another window system or before the widget is realised.
std::optional<unsigned long> x11_window_id(GtkWidget* widget);

}  // namespace kestrin
