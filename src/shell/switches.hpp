#pragma once
// The program's start switches. They are read by our own code: GTK is handed
// only the program's name, since GLib ends the process on options it does
// not know.
#include <optional>
#include <string>
#include <vector>

namespace kestrin {

struct StartSwitches {
  bool started_hidden = false;       // "--minimized" or "--hidden", exactly
  std::optional<std::string> lang;   // "de" or "en", from the first "--lang"
  std::optional<std::string> theme;  // "dark" or "light", from the first "--theme"
};

// `args` without the program's name. A switch and its value are two
// arguments; "--lang=en" is no switch. Only the first "--lang" or "--theme"
// counts, also when its value is refused; values are lower-cased (ASCII).
StartSwitches read_switches(const std::vector<std::string>& args);

// What a start that only asks about the program prints before it ends: the switches for "--help" or "-h",
// else the version for "--version", in English or German. None for every other start. It needs no display,
// so it is answered before the desktop is touched, as command-line programs do.
std::optional<std::string> command_line_answer(const std::vector<std::string>& args,
                                               const std::string& version, bool english);

// The language of that answer: the accepted "--lang", else the locale of the environment (LC_ALL,
// LC_MESSAGES, LANG, the first one set) when it is German, else English.
bool answer_in_english(const StartSwitches& switches, const std::vector<std::string>& locale_vars);

// The value after the first `name`, lower-cased, when it is one of `accepted`.
std::optional<std::string> read_choice_arg(const std::vector<std::string>& args, const std::string& name,
                                           const std::vector<std::string>& accepted);

}  // namespace kestrin
