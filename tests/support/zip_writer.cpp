/*
 * Writes an archive through libzip: entries are first registered on an open handle, and zip_close
 * then compresses and writes them. Failures go through refuse, which drops the handle and throws.
 */
#include "support/zip_writer.hpp"

#include <zip.h>

#include <stdexcept>

namespace kestrin::test {
namespace {

[[noreturn]] void refuse(zip_t* z, const std::string& what) {
  // The message is built before zip_discard, because the text from zip_strerror belongs to the
  // handle.
  std::string text = "write_zip: " + what + ": " + (z ? zip_strerror(z) : "");
  if (z) zip_discard(z);
  throw std::runtime_error(text);
}

}  // namespace

void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!z) refuse(nullptr, "cannot create " + path.string());
  for (const ZipEntry& e : entries) {
    zip_int64_t index = -1;
    // Folder entries have no data source, so `data`, `deflate` and `encrypt` are ignored for them.
    if (!e.name.empty() && e.name.back() == '/') {
      index = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The data stays alive in `entries` until zip_close has written it.
      zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
      if (!src) refuse(z, "source for " + e.name);
      index = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
      if (index < 0) {
        // zip_file_add takes over the source only on success; after a failure it must be freed
        // here.
        zip_source_free(src);
        refuse(z, "add " + e.name);
      }
      if (zip_set_file_compression(z, index, e.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0) != 0)
        refuse(z, "compression of " + e.name);
      if (e.encrypt && zip_file_set_encryption(z, index, ZIP_EM_AES_256, "not-known-to-the-reader") != 0)
        refuse(z, "encryption of " + e.name);
    }
    if (index < 0) refuse(z, "add " + e.name);
  }
  // A failed zip_close leaves the handle open, so refuse can still read its error and discard it.
  if (zip_close(z) != 0) refuse(z, "close");
}

}  // namespace kestrin::test
