/*
 * Creates a uniquely named folder, reads and writes files below it, and deletes the tree on
 * destruction; also locates fixture files.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kestrin::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kestrin-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so `tmpl` holds the real name only after this
  // call.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing, which in a destructor would end the
  // program.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& rel, const std::string& content) const {
  auto p = path_ / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  return p;
}

std::string TempDir::read(const std::string& rel) const { return read_file(path_ / rel); }

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // EXPECT_TRUE records the failure but does not return, so the caller still gets an empty string.
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::filesystem::path fixture_path(const std::string& rel) {
  const char* root = std::getenv("KESTRIN_FIXTURES");
  // The fallback is relative to the working directory.
  return std::filesystem::path(root ? root : "tests/fixtures") / rel;
}

}  // namespace kestrin::test
