#pragma once
// ZIP archives made with libzip for the tests and benchmarks that read snapshots.
#include <filesystem>
#include <string>
#include <vector>

namespace kestrin::test {

struct ZipEntry {
  std::string name;  // UTF-8; a name ending in "/" is a folder entry
  std::string data;
  bool deflate = true;   // else stored
  bool encrypt = false;  // AES-256 with a password the reader does not know
};

// Writes the entries in order; fails the calling test (or throws outside one) when libzip refuses.
void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

}  // namespace kestrin::test
