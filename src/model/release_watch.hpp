/*
 * Holds plain value records for following the releases of a repository, each paired with a
 * JsonRecord specialization that ties JSON keys to members. RelWatch is the root: it carries the
 * choices, the last known release as a RelInfo and the downloaded ones as a map of SavedRel. The
 * records have no logic of their own beyond comparison and defaults.
 */
#pragma once
// Release watching of one repository: the user's choices and what the release
// checks and downloads remember between runs.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/json_record.hpp"

namespace kestrin {

struct RelInfo {
  std::string tag;
  std::string name;
  std::string kind;
  std::optional<std::string> published;  // as the forge gave it, not parsed

  bool operator==(const RelInfo&) const = default;
};

template <>
struct JsonRecord<RelInfo> {
  static constexpr std::string_view name = "RelInfo";
  static constexpr auto fields = std::tuple{
      field("tag", &RelInfo::tag),
      field("name", &RelInfo::name),
      field("kind", &RelInfo::kind),
      field("published", &RelInfo::published),
  };
};

// Has no tag member: the tag is the key of RelWatch::saved, so code that passes a SavedRel on by
// itself has to pass the tag along too.
struct SavedRel {
  std::string name;
  std::string kind;
  std::optional<std::string> published;
  std::optional<Timestamp> saved_at;
  std::string folder;
  std::vector<std::string> files;
  std::uint64_t bytes = 0;

  bool operator==(const SavedRel&) const = default;
};

template <>
struct JsonRecord<SavedRel> {
  static constexpr std::string_view name = "SavedRel";
  // The keys differ from the member names in places (savedAt, saved_at). They name the data in
  // JSON, so a member can be renamed freely, but a key cannot without affecting data already
  // written.
  static constexpr auto fields = std::tuple{
      field("name", &SavedRel::name),           field("kind", &SavedRel::kind),
      field("published", &SavedRel::published), field("savedAt", &SavedRel::saved_at),
      field("folder", &SavedRel::folder),       field("files", &SavedRel::files),
      field("bytes", &SavedRel::bytes),
  };
};

struct RelWatch {
  bool notify = false;
  bool backup = false;
  std::uint32_t keep = 3;  // 0 is kept as read; its users treat it as 1
  std::string kinds = "stable";
  std::string filter;
  std::vector<std::string> known;
  std::optional<std::string> seen;
  std::optional<RelInfo> latest;
  // Byte order is not release order: "v1.10.0" sorts before "v1.9.0", so the first or last entry
  // says nothing about age.
  std::map<std::string, SavedRel> saved;  // by tag, in byte order
  std::optional<Timestamp> last_check;
  std::optional<std::string> error;

  // Compares whole values, so the same tags in another order in known make two watches unequal.
  bool operator==(const RelWatch&) const = default;
};

template <>
struct JsonRecord<RelWatch> {
  static constexpr std::string_view name = "RelWatch";
  static constexpr auto fields = std::tuple{
      field("notify", &RelWatch::notify), field("backup", &RelWatch::backup),
      field("keep", &RelWatch::keep),     field("kinds", &RelWatch::kinds),
      field("filter", &RelWatch::filter), field("known", &RelWatch::known),
      field("seen", &RelWatch::seen),     field("latest", &RelWatch::latest),
      field("saved", &RelWatch::saved),   field("lastCheck", &RelWatch::last_check),
      field("error", &RelWatch::error),
  };
};

inline RelWatch rel_watch_defaults() { return RelWatch{}; }

}  // namespace kestrin
