/*
 * Checks the text of the program's desktop entry: the Exec line keeps any path as one quoted
 * argument, and line breaks in a path never add a line.
 */
#include "shell/desktop_entry.hpp"

#include <gtest/gtest.h>

namespace kestrin {
namespace {

// Needs an Exec line after the first line. The 6 is the length of "\nExec=", and the text runs up
// to the next line break.
std::string exec_line(const std::string& entry) {
  auto pos = entry.find("\nExec=");
  return entry.substr(pos + 6, entry.find('\n', pos + 1) - pos - 6);
}

TEST(DesktopEntryTest, TheProgramPathStaysOneArgumentThatStartsNothingElse) {
  struct Case {
    const char* path;
    const char* exec;
  };
  // Quoting and the entry's own escaping add up: one backslash becomes four, a quote gets two in
  // front, and a percent sign is doubled.
  const Case cases[] = {
      {"/opt/kestrin/kestrin", R"("/opt/kestrin/kestrin")"},
      {"/home/a b/kestrin", R"("/home/a b/kestrin")"},
      {"/x/$(rm -rf ~)/k", R"("/x/\\$(rm -rf ~)/k")"},
      {"/x/`id`/k", R"("/x/\\`id\\`/k")"},
      {"/x/\"q\"/k", R"("/x/\\"q\\"/k")"},
      {"/x/back\\slash/k", R"("/x/back\\\\slash/k")"},
      {"/x/100%u/k", R"("/x/100%%u/k")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto entry = desktop_entry_text(c.path, std::nullopt);
    ASSERT_TRUE(entry);
    EXPECT_EQ(exec_line(*entry), c.exec);
    EXPECT_EQ(entry->find("Icon="), std::string::npos);
  }
}

TEST(DesktopEntryTest, LineBreaksCannotAddLines) {
  EXPECT_FALSE(desktop_entry_text("/x/a\nExec=/bin/evil", std::nullopt));
  // A bad icon path costs only the icon, while a bad program path refuses the whole entry.
  auto entry = desktop_entry_text("/opt/k", std::filesystem::path("/d/icon\nExec=/bin/evil.png"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->find("evil"), std::string::npos);
  entry = desktop_entry_text("/opt/k", std::filesystem::path("/d/kestrin-icon.png"));
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find("\nIcon=/d/kestrin-icon.png\n"), std::string::npos);
  EXPECT_EQ(entry->rfind("[Desktop Entry]\n", 0), 0u);
}

}  // namespace
}  // namespace kestrin
