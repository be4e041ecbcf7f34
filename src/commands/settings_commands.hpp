#pragma once
// The settings dialog's commands: save_settings takes the whole form every time a control changes, and
// set_import_options the switches of the automatic import of the user's own GitHub repositories. Both bring
// the settings into their limits, save the state file and answer the fresh snapshot, sending no event.
#include "commands/dispatcher.hpp"
#include "engine/engine_state.hpp"

namespace kestrin {

// Registers save_settings and set_import_options.
void add_settings_commands(CommandTable& table);

// Makes the per-user autostart entry match `on`. When the desktop cannot tell whether the entry exists, it
// is registered for on and left alone for off. A failed change is logged, never reported.
void sync_autostart(EngineState& state, Desktop& desktop, bool on);

}  // namespace kestrin
