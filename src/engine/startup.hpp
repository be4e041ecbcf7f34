#pragma once
// The start of the core without a window: the data folder, the state file
// and its secrets, the engine state, the activity log's rotation, the first
// save of a new state file and the start line. The shell adds its window,
// tray and autostart around it.
#include <functional>
#include <memory>

#include "engine/engine_state.hpp"

namespace kestrin {

// Where the shell joins the start.
struct StartSteps {
  // Once the data folder is fixed and before the state file is read.
  std::function<void(const AppPaths&)> paths_fixed;
};

// Everything up to and including the first save of a new state file; the
// start line is left to the caller, which writes it once its own start is done.
std::shared_ptr<EngineState> load_engine(EngineServices services, const StartSteps& steps = {});

// "Kestrin 2.1.0 gestartet", marked when the program was started hidden.
void write_start_line(EngineState& state);

// load_engine and the start line. Whether the program was started hidden
// comes from `services.desktop`.
std::shared_ptr<EngineState> start_headless(EngineServices services);

}  // namespace kestrin
