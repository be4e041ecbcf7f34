#include "engine/local_copies.hpp"

namespace kestrin {

std::filesystem::path copies_folder(const EngineState& state) {
  auto chosen = state.config.with([](const AppConfig& c) { return c.settings.mirror_dir; });
  if (chosen) return *chosen;
  return state.paths().data_folder / "Kopien";
}

}  // namespace kestrin
