#pragma once
// Where the main window opens and what of it is kept, free of any window
// system so that the rules can be tested without a display. All values are
// logical pixels.
#include <optional>
#include <vector>

#include "model/settings.hpp"
#include "model/window_geom.hpp"

namespace kestrin {

inline constexpr double kDefaultWindowWidth = 1120;
inline constexpr double kDefaultWindowHeight = 760;

struct MonitorArea {
  double x = 0, y = 0, width = 0, height = 0;
};

struct WindowPlan {
  double width = kDefaultWindowWidth;
  double height = kDefaultWindowHeight;
  // The outer top-left corner; none: centred.
  std::optional<double> x, y;
  bool maximize = false;
  bool operator==(const WindowPlan&) const = default;
};

// At least the minimum size; a value that is not a number is not.
bool saved_size_usable(const std::optional<WindowGeom>& saved);

// A title bar that can still be grabbed: the corner may lie up to 79 pixels
// left of the monitor and 10 above it, and must leave 80 pixels to the right
// and 60 below.
bool fits_monitor(const MonitorArea& monitor, double x, double y);

// `positions_known` is false where the window system neither tells nor takes
// a window's position (Wayland): then only the size and maximised state are
// restored.
WindowPlan plan_window(const std::optional<WindowGeom>& saved, const std::vector<MonitorArea>& monitors,
                       bool positions_known);

}  // namespace kestrin
