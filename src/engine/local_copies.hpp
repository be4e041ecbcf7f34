#pragma once
// Where the full local copies of the repositories live.
#include <filesystem>

#include "engine/engine_state.hpp"

namespace kestrin {

// The setting mirrorDir when set, else "Kopien" in the data folder. Nothing is created.
std::filesystem::path copies_folder(const EngineState& state);

}  // namespace kestrin
