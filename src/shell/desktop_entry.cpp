#include "shell/desktop_entry.hpp"

namespace kestrin {

namespace {

bool has_line_break(const std::string& s) { return s.find_first_of("\n\r") != std::string::npos; }

}  // namespace

std::optional<std::string> desktop_exec_program(const std::filesystem::path& program) {
  const std::string path = program.string();
  if (has_line_break(path)) return std::nullopt;
  // Inside the quotes of Exec, `"`, "`", "$" and "\" take a backslash, and
  // "%" is doubled; the value is then read as a string, whose escapes turn
  // every "\\" into "\", so each backslash is doubled once more.
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string exec;
  for (char c : quoted) {
    if (c == '\\') exec += '\\';
    exec += c;
  }
  return exec;
}

std::optional<std::string> desktop_entry_text(const std::filesystem::path& program,
                                              const std::optional<std::filesystem::path>& icon) {
  auto exec = desktop_exec_program(program);
  if (!exec) return std::nullopt;
  std::string entry =
      "[Desktop Entry]\nType=Application\nName=Kestrin\n"
      "Comment=Kestrin – sichert und spiegelt GitHub- und GitLab-Repositories, Releases und Google Drive\n"
      "Exec=" +
      *exec + "\nTerminal=false\nCategories=Utility;\nStartupNotify=true\n";
  if (icon && !has_line_break(icon->string())) entry += "Icon=" + icon->string() + "\n";
  return entry;
}

}  // namespace kestrin
