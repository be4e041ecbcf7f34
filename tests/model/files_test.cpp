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
  EXPECT_EQ(a->filename().string().size(), std::string("app.12345678.part").size());
  EXPECT_FALSE(create_unique_file(dir / "to", "x", "").ok());  // below a regular file

  fs::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_TRUE(path_taken(dir / "dangling"));
}

}  // namespace
}  // namespace kestrin
