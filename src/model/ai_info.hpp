/*
 * Pairs a plain value type with the table of JSON keys through which the generic record code
 * reaches its members, so a new stored member needs a line in both.
 */
#pragma once
// The stored AI classification of one repository.
#include <optional>
#include <string>
#include <vector>

#include "model/json_record.hpp"

namespace kestrin {

struct AiInfo {
  std::string title;
  std::string category;
  std::optional<std::string> game;
  std::string summary;
  std::vector<std::string> tags;
  std::string model;
  std::optional<std::string> sha;
  std::optional<Timestamp> analyzed_at;

  // Compares every member, so the same classification with a different analyzed_at counts as
  // different.
  bool operator==(const AiInfo&) const = default;
};

template <>
struct JsonRecord<AiInfo> {
  static constexpr std::string_view name = "AiInfo";
  static constexpr auto fields = std::tuple{
      field("title", &AiInfo::title), field("category", &AiInfo::category),
      field("game", &AiInfo::game),   field("summary", &AiInfo::summary),
      field("tags", &AiInfo::tags),   field("model", &AiInfo::model),
      field("sha", &AiInfo::sha),     field("analyzedAt", &AiInfo::analyzed_at),
  };
};

inline AiInfo clone_ai_info(const AiInfo& a) { return a; }

}  // namespace kestrin
