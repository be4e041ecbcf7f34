/*
 * Reads the start switches and composes the text for --help and --version. The functions only look
 * at the argument list and return values; printing and exiting are left to the caller. A switch
 * with an unusable value is treated as absent, not reported as an error.
 */
#include "shell/switches.hpp"

#include <algorithm>

#include "model/desktop.hpp"

namespace kestrin {

// Only the first occurrence counts, and its value must be the next argument: "--lang EN" gives
// "en", while "--lang=en", a trailing "--lang" or "--lang fr --lang de" gives none. The value is
// lowercased before the comparison, so accepted must hold lowercase words.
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

// None means that neither help nor version was asked for. Help wins when both are given, whatever
// their order.
std::optional<std::string> command_line_answer(const std::vector<std::string>& args,
                                               const std::string& version, bool english) {
  const auto has = [&](const char* name) { return std::find(args.begin(), args.end(), name) != args.end(); };
  if (has("--help") || has("-h")) {
    const std::string head = "Kestrin " + version + "\n";
    if (english)
      return head +
             "Usage: kestrin [--minimized | --hidden] [--lang de|en] [--theme dark|light]\n"
             "Keeps local backups of GitHub and GitLab repositories.\n"
             "\n"
             "  --minimized         start without showing the window (the autostart entry uses it)\n"
             "  --hidden            the same\n"
             "  --lang de|en        the program's language; German without it\n"
             "  --theme dark|light  the page's colours while its setting is \"System\"\n"
             "  -h, --help          show this help and exit\n"
             "  --version           show the version and exit\n"
             "\n"
             "A second start shows the window of the Kestrin already running.\n";
    return head +
           "Aufruf: kestrin [--minimized | --hidden] [--lang de|en] [--theme dark|light]\n"
           "Sichert GitHub- und GitLab-Repositories auf diesem Rechner.\n"
           "\n"
           "  --minimized         ohne Fenster starten (so startet der Autostart)\n"
           "  --hidden            dasselbe\n"
           "  --lang de|en        Sprache des Programms; ohne Angabe Deutsch\n"
           "  --theme dark|light  Farben der Oberfläche, solange dort „System“ gewählt ist\n"
           "  -h, --help          diese Hilfe zeigen und beenden\n"
           "  --version           die Version zeigen und beenden\n"
           "\n"
           "Ein zweiter Start zeigt das Fenster des Kestrin, das schon läuft.\n";
  }
  if (has("--version")) return "Kestrin " + version + "\n";
  return std::nullopt;
}

// An explicit --lang decides. Otherwise the first non-empty value does, so the order of
// locale_vars is its priority: "", "en_US", "de" gives English. With no value at all the answer is
// English too.
bool answer_in_english(const StartSwitches& switches, const std::vector<std::string>& locale_vars) {
  if (switches.lang) return *switches.lang == "en";
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const std::string& value : locale_vars) {
    if (value.empty()) continue;
    // "de", "de_DE.UTF-8", "de_AT@euro": the language comes first.
    return !(value.size() >= 2 && lower(value[0]) == 'd' && lower(value[1]) == 'e' &&
             (value.size() == 2 || value[2] == '_' || value[2] == '.' || value[2] == '@'));
  }
  return true;
}

// Each switch is searched for separately, so their order does not matter and unknown arguments are
// passed over. An empty lang or theme means no usable choice was given.
StartSwitches read_switches(const std::vector<std::string>& args) {
  StartSwitches s;
  s.started_hidden = started_hidden_from(args);
  s.lang = read_choice_arg(args, "--lang", {"de", "en"});
  s.theme = read_choice_arg(args, "--theme", {"dark", "light"});
  return s;
}

}  // namespace kestrin
