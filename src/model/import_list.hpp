#pragma once
// An imported repository list: {"repos": [{"url": ..., "paused": ..., "watchOnly": ...}]}.
// Every other key, the export's marker, version and extra entry keys among
// them, is skipped.
#include <string>
#include <string_view>
#include <vector>

#include "model/json_record.hpp"

namespace kestrin {

struct Item {
  std::string url;
  bool paused = false;
  bool watch_only = false;

  bool operator==(const Item&) const = default;
};

template <>
struct JsonRecord<Item> {
  static constexpr std::string_view name = "Item";
  static constexpr auto fields = std::tuple{
      field("url", &Item::url).required(),
      field("paused", &Item::paused),
      field("watchOnly", &Item::watch_only),
  };
};

struct Datei {
  std::vector<Item> repos;
};

template <>
struct JsonRecord<Datei> {
  static constexpr std::string_view name = "Datei";
  static constexpr auto fields = std::tuple{field("repos", &Datei::repos).required()};
};

// Reads the whole file text as a list; any failure means it is not one.
Result<std::vector<Item>> read_import_list(std::string_view text);

}  // namespace kestrin
