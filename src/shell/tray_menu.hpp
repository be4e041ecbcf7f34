#pragma once
// The tray's menu and what its items do, apart from how the menu is shown.
#include <string>
#include <vector>

namespace kestrin {

struct TrayMenuEntry {
  std::string id;  // empty for the separator
  std::string text;
};

// "open", "check", "folder", a separator, "quit", in the current language.
std::vector<TrayMenuEntry> tray_menu_entries();

}  // namespace kestrin
