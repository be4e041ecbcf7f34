/*
 * Builds the tray menu's entries afresh on each call, so the texts follow the language that
 * pick_text goes by at that moment.
 */
#include "shell/tray_menu.hpp"

#include "model/text.hpp"

namespace kestrin {

std::vector<TrayMenuEntry> tray_menu_entries() {
  return {
      {"open", pick_text("Kestrin öffnen", "Open Kestrin")},
      {"check", pick_text("Jetzt alle prüfen & aktualisieren", "Check & update all now")},
      {"folder", pick_text("Backup-Ordner öffnen", "Open backup folder")},
      {"", ""},
      {"quit", pick_text("Beenden", "Quit")},
  };
}

}  // namespace kestrin
