#pragma once
// The per-user autostart entry, "kestrin.desktop" in the desktop's autostart
// folder, which starts the program without a window at login.
#include <filesystem>
#include <optional>
#include <string>

#include "model/result.hpp"

namespace kestrin {

// "$XDG_CONFIG_HOME/autostart/kestrin.desktop", or "~/.config/autostart/…"
// when that is not set or not absolute; none without a usable home either.
std::optional<std::filesystem::path> autostart_file(const char* xdg_config_home, const char* home);
std::optional<std::filesystem::path> autostart_file();

// The entry for `program`, an absolute path, started with "--minimized";
// none when the path cannot be written into an entry.
std::optional<std::string> autostart_entry_text(const std::filesystem::path& program);

// Whether the entry is there and not switched off by the desktop, which
// marks an entry the user turned off with "Hidden=true".
Result<bool> autostart_registered(const std::filesystem::path& file);

// Writes the entry in one step, creating the folder; a reader never sees half of it.
Status<> write_autostart(const std::filesystem::path& file, const std::filesystem::path& program);
// Removes the entry; one that is not there is fine.
Status<> remove_autostart(const std::filesystem::path& file);

}  // namespace kestrin
