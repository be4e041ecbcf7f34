/*
 * Checks two rules against tables of cases: when a window position counts as on a monitor, and
 * which plan follows from a saved geometry, the monitors and whether positions are known. Each row
 * runs under its own trace, so a failure names the row. The rows sit on both sides of each limit,
 * so moving a limit means changing rows here.
 */
#include "shell/window_rules.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestrin {
namespace {

constexpr MonitorArea kLeft{0, 0, 1920, 1080};
constexpr MonitorArea kRight{1920, 0, 1280, 1024};

TEST(WindowRulesTest, MonitorFitKeepsTheTitleBarReachable) {
  struct Case {
    double x, y;
    bool fits;
  };
  // x must lie above 0 - 80 and below 1920 - 80 = 1840, both exclusive. For y, -10 still fits and
  // -11 does not, and it must stay below 1080 - 60 = 1020.
  const Case cases[] = {
      {-79, 0, true},    {-80, 0, false},     {1839.9, 0, true},  {1840, 0, false}, {100, -10, true},
      {100, -11, false}, {100, 1019.9, true}, {100, 1020, false}, {0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    EXPECT_EQ(fits_monitor(kLeft, c.x, c.y), c.fits);
  }
}

TEST(WindowRulesTest, PlanUsesASavedGeometryOnlyWhenItIsLargeEnoughAndOnAMonitor) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::optional<WindowGeom> saved;
    std::vector<MonitorArea> monitors;
    bool positions_known;
    WindowPlan plan;
  };
  // A size below 820 by 540, or NaN, drops the whole geometry, even the maximised flag; a bad
  // position drops only x and y. In the 1841 row kRight matches, as 1841 is above 1920 - 80, while
  // kLeft stops at 1840.
  const std::vector<Case> cases = {
      {"first start", std::nullopt, {kLeft}, true, {}},
      {"saved and on the monitor",
       WindowGeom{1200, 800, 100, 50, false},
       {kLeft},
       true,
       {1200, 800, 100, 50, false}},
      {"819.9 wide: nothing of it", WindowGeom{819.9, 800, 100, 50, true}, {kLeft}, true, {}},
      {"too low", WindowGeom{900, 539, 100, 50, false}, {kLeft}, true, {}},
      {"not a number", WindowGeom{nan, 800, 100, 50, false}, {kLeft}, true, {}},
      {"smallest usable, maximised",
       WindowGeom{820, 540, std::nullopt, std::nullopt, true},
       {kLeft},
       true,
       {820, 540, std::nullopt, std::nullopt, true}},
      {"monitor removed: centred",
       WindowGeom{1000, 700, 2000, 100, false},
       {kLeft},
       true,
       {1000, 700, std::nullopt, std::nullopt, false}},
      {"on the second monitor",
       WindowGeom{1000, 700, 2000, 100, false},
       {kLeft, kRight},
       true,
       {1000, 700, 2000, 100, false}},
      {"79 left of the second monitor fits the first",
       WindowGeom{1000, 700, 1841, 100, false},
       {kRight, kLeft},
       true,
       {1000, 700, 1841, 100, false}},
      {"no monitors: centred",
       WindowGeom{1000, 700, 10, 10, false},
       {},
       true,
       {1000, 700, std::nullopt, std::nullopt, false}},
      {"Wayland: size and maximised only",
       WindowGeom{1000, 700, 10, 10, true},
       {kLeft},
       false,
       {1000, 700, std::nullopt, std::nullopt, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(plan_window(c.saved, c.monitors, c.positions_known), c.plan);
  }
}

}  // namespace
}  // namespace kestrin
