/*
 * Exercises the file helpers on real files and links in a sandbox directory that the fixture
 * supplies as `dir`. Contents marked "mine" stand for data the helpers must leave alone, so a test
 * runs a move or removal and then reads those files back. Links are planted where a careless
 * removal would pass through them and reach files elsewhere.
 */
#include "model/files.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace kestrin {
namespace {

namespace fs = std::filesystem;

class FilesTest : public test::SandboxTest {};

TEST_F(FilesTest, MovesAndNewFilesNeverReplaceWhatIsThere) {
  dir.write("from", "new");
  dir.write("to", "mine");
  // A refused move changes neither side: the target keeps its content and the source stays where
  // it was.
  auto refused = move_no_replace(dir / "from", dir / "to");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), std::errc::file_exists);
  EXPECT_EQ(dir.read("to"), "mine");
  EXPECT_EQ(dir.read("from"), "new");
  ASSERT_TRUE(move_no_replace(dir / "from", dir / "free").ok());
  EXPECT_EQ(dir.read("free"), "new");
  EXPECT_FALSE(path_taken(dir / "from"));

  auto a = create_unique_file(dir.path(), "app.", ".part");
  auto b = create_unique_file(dir.path(), "app.", ".part");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(fs::file_size(*a), 0u);
  // The generated middle part has eight characters, so the whole name has 4 + 8 + 5 = 17.
  EXPECT_EQ(a->filename().string().size(), std::string("app.12345678.part").size());
  EXPECT_FALSE(create_unique_file(dir / "to", "x", "").ok());  // below a regular file

  // Asking whether the target exists would answer no here, yet the name is occupied by the link
  // itself.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_TRUE(path_taken(dir / "dangling"));
}

TEST_F(FilesTest, TreeRemovalNeverFollowsALink) {
  dir.write("outside/keep.txt", "mine");
  dir.write("tree/a/b/file", "x");
  fs::create_directory_symlink(dir / "outside", dir / "tree" / "a" / "link");
  fs::create_symlink(dir / "outside" / "keep.txt", dir / "tree" / "file-link");
  EXPECT_TRUE(remove_tree_no_follow(dir / "tree"));
  EXPECT_FALSE(path_taken(dir / "tree"));
  EXPECT_EQ(dir.read("outside/keep.txt"), "mine");

  // Here the root of the removal is itself a link, so only the link goes. A path that was never
  // there counts as success.
  fs::create_directory_symlink(dir / "outside", dir / "alias");
  EXPECT_TRUE(remove_tree_no_follow(dir / "alias"));
  EXPECT_FALSE(path_taken(dir / "alias"));
  EXPECT_EQ(dir.read("outside/keep.txt"), "mine");
  EXPECT_TRUE(remove_tree_no_follow(dir / "never-there"));
}

TEST_F(FilesTest, RemovalBelowABaseStaysInsideIt) {
  const fs::path base = dir / "base";
  dir.write("base/h/o/n.git/HEAD", "x");
  dir.write("base/h/o/other.git/HEAD", "x");
  dir.write("outside/h/o/n.git/HEAD", "mine");
  EXPECT_TRUE(remove_below(base, "h/o/n.git"));
  EXPECT_FALSE(path_taken(base / "h" / "o" / "n.git"));
  EXPECT_TRUE(remove_below(base, "h/o/n.git")) << "nothing there is gone too";

  // A link on the way is not passed through, and neither are "..", "." or an absolute path.
  fs::create_directory_symlink(dir / "outside" / "h", base / "l");
  // `base/l` leads to `outside/h`, so following it would delete `outside/h/o/n.git`.
  EXPECT_FALSE(remove_below(base, "l/o/n.git"));
  for (const char* bad : {"../outside/h/o/n.git", "h/./o", "/abs", ""})
    EXPECT_FALSE(remove_below(base, bad)) << bad;
  EXPECT_EQ(dir.read("outside/h/o/n.git/HEAD"), "mine");

  // Emptied folders go up to, never including, the base; a folder with something left stays.
  remove_empty_folders_below(base, "h/o");
  EXPECT_TRUE(path_taken(base / "h" / "o" / "other.git"));
  // With its last entry gone, `h/o` is empty; removing it empties `h`, which goes as well.
  remove_below(base, "h/o/other.git");
  remove_empty_folders_below(base, "h/o");
  EXPECT_FALSE(path_taken(base / "h"));
  EXPECT_TRUE(fs::is_directory(base));
  remove_empty_folders_below(base, "l/o");
  EXPECT_TRUE(fs::exists(dir / "outside" / "h" / "o"));
}

}  // namespace
}  // namespace kestrin
