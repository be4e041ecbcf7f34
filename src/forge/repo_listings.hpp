#pragma once
// Lists of repositories from the forges' REST APIs, read page by page on the
// engine's shared client, for the owner import and the automatic import of
// the user's own repositories. Each listing blocks its calling worker thread
// and gives either every entry in the forge's order or one failure; a failure
// on any page discards the pages already read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "forge/engine_error.hpp"
#include "forge/forge_replies.hpp"
#include "forge/http_client.hpp"
#include "model/json_record.hpp"
#include "model/result.hpp"

namespace kestrin {

struct OwnerRepo {
  std::string name;
  std::optional<std::string> full_name;
  bool is_private = false;
  std::optional<std::string> description;
  std::uint64_t stars = 0;
  bool fork = false;
  bool archived = false;
  std::optional<std::string> language;
  std::optional<Timestamp> pushed_at;

  bool operator==(const OwnerRepo&) const = default;
};

// The second key texts are GitHub's, so a GitHub listing page reads directly.
template <>
struct JsonRecord<OwnerRepo> {
  static constexpr std::string_view name = "OwnerRepo";
  static constexpr auto fields = std::tuple{
      field("name", &OwnerRepo::name).required(),
      field("fullName", &OwnerRepo::full_name).alias("full_name"),
      field("private", &OwnerRepo::is_private),
      field("description", &OwnerRepo::description),
      field("stars", &OwnerRepo::stars).alias("stargazers_count").required(),
      field("fork", &OwnerRepo::fork),
      field("archived", &OwnerRepo::archived),
      field("language", &OwnerRepo::language),
      field("pushedAt", &OwnerRepo::pushed_at).alias("pushed_at"),
  };
};

inline constexpr int kListingPageSize = 100;
inline constexpr int kGithubOwnPageLimit = 20;
inline constexpr int kGithubOwnerPageLimit = 10;
inline constexpr int kGitlabPageLimit = 20;
// The largest listing page read; a hundred entries take a few hundred KiB.
inline constexpr size_t kMaxListingPage = 8u << 20;

// A reply body as a JSON array of entries.
Result<std::vector<OwnerRepo>> read_owner_repo_list(std::string_view body);

OwnerRepo owner_repo_from_project(const Project& project);

// The token's own repositories; with organisations also those it works on as
// collaborator or organisation member.
Result<std::vector<OwnerRepo>, EngineError> list_github_own_repos(HttpClient& client,
                                                                  const std::string& token,
                                                                  bool with_organisations);

// The repositories a GitHub user or organisation owns.
Result<std::vector<OwnerRepo>, EngineError> list_github_owner_repos(HttpClient& client,
                                                                    std::string_view owner,
                                                                    const std::optional<std::string>& token);

// The token user's projects on `host`: owned ones, or with organisations every
// project the user is a member of.
Result<std::vector<OwnerRepo>, EngineError> list_gitlab_own_projects(HttpClient& client,
                                                                     std::string_view host,
                                                                     const std::string& token,
                                                                     bool with_organisations);

// The projects of a group (subgroups included) or, when no such group exists,
// of the user of that name; at most `page_limit` pages of them.
Result<std::vector<OwnerRepo>, EngineError> list_gitlab_owner_projects(
    HttpClient& client, std::string_view host, std::string_view owner_path,
    const std::optional<std::string>& token, int page_limit = kGitlabPageLimit);

// The paging loop of the GitLab listings on a listing address.
Result<std::vector<OwnerRepo>, EngineError> fetch_gitlab_project_pages(
    HttpClient& client, const std::string& listing_url, const std::optional<std::string>& token,
    int page_limit = kGitlabPageLimit);

}  // namespace kestrin
