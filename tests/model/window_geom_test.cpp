/*
 * Feeds geometry_to_save the previously saved geometry and what is observed now, and compares the
 * result with the expected one. No result means that nothing is to be saved.
 */
#include "model/window_geom.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kestrin {
namespace {

// Minimised wins over maximised. A maximised window keeps the previous size and place and only
// sets the flag, so 1920 × 1080 is not taken as the restored size; with nothing saved before, size
// 0 and no place are stored. Otherwise 700 × 500 is raised to 820 × 540.
TEST(WindowGeomTest, SaveKeepsTheRestoredSizeWhileMaximisedAndNothingWhileMinimised) {
  struct Case {
    const char* what;
    std::optional<WindowGeom> previous;
    // The values are in the order maximised, minimised, width, height, x, y.
    WindowObservation now;
    std::optional<WindowGeom> saved;
  };
  const WindowGeom before{1200, 800, 40, 30, false};
  const std::vector<Case> cases = {
      {"normal", before, {false, false, 1300, 900, 5, 6}, WindowGeom{1300, 900, 5, 6, false}},
      {"smaller than the minimum is raised",
       std::nullopt,
       {false, false, 700, 500, 5, 6},
       WindowGeom{820, 540, 5, 6, false}},
      {"maximised keeps the size before",
       before,
       {true, false, 1920, 1080, 0, 0},
       WindowGeom{1200, 800, 40, 30, true}},
      {"first save while maximised",
       std::nullopt,
       {true, false, 1920, 1080, 0, 0},
       WindowGeom{0, 0, std::nullopt, std::nullopt, true}},
      {"minimised saves nothing", before, {false, true, 1300, 900, 5, 6}, std::nullopt},
      {"minimised and maximised saves nothing", before, {true, true, 1920, 1080, 0, 0}, std::nullopt},
      {"size unknown keeps the values",
       before,
       {false, false, std::nullopt, std::nullopt, 5, 6},
       WindowGeom{1200, 800, 40, 30, false}},
      {"no position (Wayland) keeps the place",
       before,
       {false, false, 1000, 700, std::nullopt, std::nullopt},
       WindowGeom{1000, 700, 40, 30, false}},
      {"fractional sizes stay unrounded",
       std::nullopt,
       {false, false, 1200.5, 800.25, 1.5, 2.5},
       WindowGeom{1200.5, 800.25, 1.5, 2.5, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(geometry_to_save(c.previous, c.now), c.saved);
  }
}

}  // namespace
}  // namespace kestrin
