#pragma once
// A sandbox folder per test, removed afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace kestrin::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

  // Writes `content` to `rel` below the folder, creating parent folders.
  std::filesystem::path write(const std::string& rel, const std::string& content) const;
  std::string read(const std::string& rel) const;

 private:
  std::filesystem::path path_;
};

// GoogleTest fixture giving each test its own TempDir as `dir`.
class SandboxTest : public ::testing::Test {
 protected:
  TempDir dir;
};

// Reads a whole file; fails the test when it cannot.
std::string read_file(const std::filesystem::path& path);

// Path of a file in tests/fixtures.
std::filesystem::path fixture_path(const std::string& rel);

}  // namespace kestrin::test
