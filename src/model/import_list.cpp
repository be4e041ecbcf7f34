/*
 * Parses the whole text as one record and moves its entries out.
 */
#include "model/import_list.hpp"

namespace kestrin {

Result<std::vector<Item>> read_import_list(std::string_view text) {
  auto file = read_json<Datei>(text);
  if (!file) return fail(std::move(file.error()));
  return std::move(file->repos);
}

}  // namespace kestrin
