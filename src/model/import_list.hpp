#pragma once
// The repository list file. Read: {"repos": [{"url": ..., "paused": ..., "watchOnly": ...}]}; every other
// key, the export's marker, version and extra entry keys among them, is skipped. Written: the marker, the
// version, the time of the export and every repository with what names and links it, each object's keys in
// byte order, as the file format fixes them.
#include <cstdint>
#include <optional>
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

// One repository as the export writes it; the fields are in byte order of their keys.
struct ExportedRepo {
  std::optional<std::string> branch;
  std::string host;
  std::string name;
  std::string owner;
  bool paused = false;
  std::optional<std::string> title;  // of the AI classification, when there is one
  std::string url;                   // the web link, with the chosen branch
  bool watch_only = false;
};

template <>
struct JsonRecord<ExportedRepo> {
  static constexpr std::string_view name = "ExportedRepo";
  static constexpr auto fields = std::tuple{
      field("branch", &ExportedRepo::branch), field("host", &ExportedRepo::host),
      field("name", &ExportedRepo::name),     field("owner", &ExportedRepo::owner),
      field("paused", &ExportedRepo::paused), field("title", &ExportedRepo::title),
      field("url", &ExportedRepo::url),       field("watchOnly", &ExportedRepo::watch_only),
  };
};

inline constexpr std::string_view kListMarker = "liste";

struct ExportedList {
  Timestamp exported{};
  std::string kestrin = std::string(kListMarker);
  std::vector<ExportedRepo> repos;
  std::uint32_t version = 1;
};

template <>
struct JsonRecord<ExportedList> {
  static constexpr std::string_view name = "ExportedList";
  static constexpr auto fields = std::tuple{
      field("exported", &ExportedList::exported),
      field("kestrin", &ExportedList::kestrin),
      field("repos", &ExportedList::repos),
      field("version", &ExportedList::version),
  };
};

// Reads the whole file text as a list; any failure means it is not one.
Result<std::vector<Item>> read_import_list(std::string_view text);

}  // namespace kestrin
