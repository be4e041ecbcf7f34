/*
 * Turns a saved geometry into a window plan: an unusable size discards the whole record, while a
 * usable one is kept even when its position fits no monitor.
 */
#include "shell/window_rules.hpp"

#include <algorithm>

namespace kestrin {

bool saved_size_usable(const std::optional<WindowGeom>& saved) {
  // Written so that NaN compares false and fails.
  return saved && saved->width >= kMinWindowWidth && saved->height >= kMinWindowHeight;
}

bool fits_monitor(const MonitorArea& m, double x, double y) {
  // On a 1920 by 1080 monitor at 0, 0, whole pixels pass from -79 to 1839 for x and from -10 to
  // 1019 for y.
  return m.x - 80 < x && x < m.x + m.width - 80 && m.y - 10 <= y && y < m.y + m.height - 60;
}

WindowPlan plan_window(const std::optional<WindowGeom>& saved, const std::vector<MonitorArea>& monitors,
                       bool positions_known) {
  WindowPlan plan;
  if (!saved_size_usable(saved)) return plan;
  plan.width = saved->width;
  plan.height = saved->height;
  plan.maximize = saved->maximized;
  if (positions_known && saved->x && saved->y) {
    for (const MonitorArea& m : monitors) {
      if (fits_monitor(m, *saved->x, *saved->y)) {
        plan.x = saved->x;
        plan.y = saved->y;
        break;
      }
    }
  }
  return plan;
}

}  // namespace kestrin
