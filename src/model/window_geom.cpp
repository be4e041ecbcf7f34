/*
 * Merges the window's present state into the stored geometry, so that values which are unknown or
 * belong to a maximised window do not overwrite good ones.
 */
#include "model/window_geom.hpp"

#include <algorithm>

namespace kestrin {

std::optional<WindowGeom> geometry_to_save(const std::optional<WindowGeom>& previous,
                                           const WindowObservation& now) {
  if (now.minimized) return std::nullopt;
  WindowGeom geom = previous.value_or(WindowGeom{});
  if (!now.maximized && now.width && now.height) {
    // A position counts only as a pair; without it the size is still updated and the old place
    // stays.
    if (now.x && now.y) {
      geom.x = now.x;
      geom.y = now.y;
    }
    geom.width = std::max(*now.width, kMinWindowWidth);
    geom.height = std::max(*now.height, kMinWindowHeight);
  }
  geom.maximized = now.maximized;
  return geom;
}

}  // namespace kestrin
