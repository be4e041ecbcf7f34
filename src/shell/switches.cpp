#include "shell/switches.hpp"

#include <algorithm>

#include "model/desktop.hpp"

namespace kestrin {

std::optional<std::string> read_choice_arg(const std::vector<std::string>& args, const std::string& name,
                                           const std::vector<std::string>& accepted) {
  auto it = std::find(args.begin(), args.end(), name);
  if (it == args.end() || std::next(it) == args.end()) return std::nullopt;
  std::string value = *std::next(it);
  for (char& c : value)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (std::find(accepted.begin(), accepted.end(), value) == accepted.end()) return std::nullopt;
  return value;
}

StartSwitches read_switches(const std::vector<std::string>& args) {
  StartSwitches s;
  s.started_hidden = started_hidden_from(args);
  s.lang = read_choice_arg(args, "--lang", {"de", "en"});
  s.theme = read_choice_arg(args, "--theme", {"dark", "light"});
  return s;
}

}  // namespace kestrin
