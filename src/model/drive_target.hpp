#pragma once
// One Google Drive backup of a repository.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/json_record.hpp"
#include "model/mirror_records.hpp"

namespace kestrin {

struct DriveTarget {
  std::string id;
  std::string account;
  std::uint32_t keep = 5;  // the commands hold it within 1 to 100; the reader takes any u32
  bool releases = true;
  bool paused = false;
  std::string status = "pending";  // unlike a mirror target, which reads as empty
  std::optional<std::string> status_text;
  std::optional<Timestamp> last_ok;
  std::optional<Timestamp> last_try;
  std::optional<std::string> last_refs;  // a fingerprint text here, a map in a mirror target
  std::optional<std::string> last_bundle;
  std::optional<std::string> folder_id;
  std::uint32_t bundles = 0;
  std::uint64_t bytes = 0;
  std::vector<HistEntry> history;
  std::optional<std::string> last_head;

  bool operator==(const DriveTarget&) const = default;
};

template <>
struct JsonRecord<DriveTarget> {
  static constexpr std::string_view name = "DriveTarget";
  static constexpr auto fields = std::tuple{
      field("id", &DriveTarget::id),
      field("account", &DriveTarget::account),
      field("keep", &DriveTarget::keep),
      field("releases", &DriveTarget::releases),
      field("paused", &DriveTarget::paused),
      field("status", &DriveTarget::status),
      field("statusText", &DriveTarget::status_text),
      field("lastOk", &DriveTarget::last_ok),
      field("lastTry", &DriveTarget::last_try),
      field("lastRefs", &DriveTarget::last_refs),
      field("lastBundle", &DriveTarget::last_bundle),
      field("folderId", &DriveTarget::folder_id),
      field("bundles", &DriveTarget::bundles),
      field("bytes", &DriveTarget::bytes),
      field("history", &DriveTarget::history),
      field("lastHead", &DriveTarget::last_head),
  };
};

inline DriveTarget drive_target_defaults() { return DriveTarget{}; }

}  // namespace kestrin
