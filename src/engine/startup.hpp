#pragma once
// The start of the core without a window: the shared HTTP client, the data
// folder, the state file and its secrets, the engine state, the activity log's
// rotation, the first save of a new state file, the removal of partial downloads
// a stopped program left in the backup folder and of its interim mirror copies,
// and the start line. The shell
// adds its window, tray and autostart around it.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/engine_state.hpp"

namespace kestrin {

// Why the start stopped when the shared client could not be built.
inline constexpr std::string_view kHttpClientFailedText = "HTTP-Client konnte nicht erstellt werden";

using HttpClientFactory = std::function<Result<std::shared_ptr<HttpClient>, std::string>()>;

// Where the shell joins the start.
struct StartSteps {
  // Once the data folder is fixed and before the state file is read.
  std::function<void(const AppPaths&)> paths_fixed;
};

// Everything up to and including the first save of a new state file; the
// start line is left to the caller, which writes it once its own start is
// done. The client comes from `make_client`, by default one with the engine's
// options; when it cannot be built the start stops before anything is read or
// written.
Result<std::shared_ptr<EngineState>> load_engine(EngineServices services,
                                                 const HttpClientFactory& make_client = {},
                                                 const StartSteps& steps = {});

// "Kestrin 2.1.0 gestartet", marked when the program was started hidden.
void write_start_line(EngineState& state);

// load_engine and the start line. Whether the program was started hidden
// comes from `services.desktop`.
Result<std::shared_ptr<EngineState>> start_headless(EngineServices services,
                                                    const HttpClientFactory& make_client = {});

}  // namespace kestrin
