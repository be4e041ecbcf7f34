#pragma once
// The whole persistent state: the value of the state file "config.json".
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/json_record.hpp"
#include "model/repo_entry.hpp"
#include "model/settings.hpp"

namespace kestrin {

struct AppConfig {
  std::uint32_t version = 1;  // kept and written back unchanged
  Settings settings;
  std::vector<RepoEntry> repos;

  bool operator==(const AppConfig&) const = default;
};

template <>
struct JsonRecord<AppConfig> {
  static constexpr std::string_view name = "AppConfig";
  static constexpr auto fields = std::tuple{
      field("version", &AppConfig::version),
      field("settings", &AppConfig::settings),
      field("repos", &AppConfig::repos),
  };
};

// Reads the whole text, all or nothing. Limits and the removal of repeated ids
// are the loader's work, not the reader's.
Result<AppConfig> read_app_config(std::string_view text);

// The state file's pretty form. Fails only for a path that is not UTF-8.
Result<std::string> write_app_config(const AppConfig& config);

AppConfig clone_app_config(const AppConfig& config);

// The first repository whose id is byte for byte `id`, for a change in place
// while the caller holds the state lock; none when there is none.
RepoEntry* find_repo_entry(std::vector<RepoEntry>& repos, std::string_view id);

// What mirroring copies of a repository besides its refs: its own choice when
// it has one, else the setting mirrorParts, taken whole.
Parts effective_parts(const RepoEntry& repo, const Settings& settings);

}  // namespace kestrin
