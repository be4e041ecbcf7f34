#pragma once
// The start of the core without a window: the data folder, the state file
// and its secrets, the engine state, the activity log's rotation, the first
// save of a new state file and the start line. The shell adds its window,
// tray and autostart around it.
#include <memory>

#include "engine/engine_state.hpp"

namespace kestrin {

// Whether the program was started hidden comes from `services.desktop`.
std::shared_ptr<EngineState> start_headless(EngineServices services);

}  // namespace kestrin
