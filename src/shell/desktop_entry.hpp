#pragma once
// The desktop entry that names the program to the desktop: its name, how it
// is started and its icon, which notifications show as their sender.
#include <filesystem>
#include <optional>
#include <string>

namespace kestrin {

// The program's path as the first word of an Exec value, or none when it
// has a line break.
std::optional<std::string> desktop_exec_program(const std::filesystem::path& program);

// The entry's text, or none when the program's path cannot be written into
// one (a line break in it). The path is quoted as one argument of Exec, so
// that blanks, quotes, "$" or "%" in it start nothing else; an icon path
// with a line break is left out.
std::optional<std::string> desktop_entry_text(const std::filesystem::path& program,
                                              const std::optional<std::filesystem::path>& icon);

}  // namespace kestrin
