#pragma once
// What of the main window is kept between runs. The shell stores it when the window closes and the quit
// command stores it before the program ends; both go through this one rule.
#include <optional>

#include "model/settings.hpp"

namespace kestrin {

// The smallest inner size of the main window, in logical pixels.
inline constexpr double kMinWindowWidth = 820;
inline constexpr double kMinWindowHeight = 540;

// What the window system says of the window now; a question it could not
// answer is none.
struct WindowObservation {
  bool maximized = false;
  bool minimized = false;
  std::optional<double> width, height;  // inner size
  std::optional<double> x, y;           // outer top-left corner
};

// The geometry to store, or none when nothing is to be stored (minimised).
// While maximised, the size and place from before stay, so that the next
// start restores them under the maximised window.
std::optional<WindowGeom> geometry_to_save(const std::optional<WindowGeom>& previous,
                                           const WindowObservation& now);

}  // namespace kestrin
