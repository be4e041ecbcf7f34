#pragma once
// Readers for the forge replies the engine takes metadata from: GitLab's
// project object and GitHub's commit object. Only the keys below are read,
// every other key of a reply is skipped; a value of the wrong type, a key
// given twice or a reply that is not an object fails the whole reply.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/json_record.hpp"
#include "model/repo_meta.hpp"
#include "model/result.hpp"

namespace kestrin {

// A reply value whose presence alone matters: any JSON value, skipped unread.
struct AnyJsonValue {
  bool operator==(const AnyJsonValue&) const = default;
};

template <>
struct JsonCodec<AnyJsonValue> {
  static bool read(JsonReader& r, AnyJsonValue&) {
    r.skip();
    return true;
  }
};

struct Namespace {
  std::optional<std::string> avatar_url;
  bool operator==(const Namespace&) const = default;
};

// A GitLab project; every key may be missing.
struct Project {
  std::string path;
  std::string path_with_namespace;
  std::optional<std::string> description;
  std::uint64_t star_count = 0;
  std::optional<std::string> visibility;
  bool archived = false;
  std::optional<AnyJsonValue> forked_from_project;  // null counts as missing
  std::optional<Timestamp> last_activity_at;
  std::optional<std::string> avatar_url;
  std::optional<Namespace> namespace_;
  bool operator==(const Project&) const = default;
};

struct ApiPerson {
  std::optional<std::string> name;
  std::optional<Timestamp> date;
  bool operator==(const ApiPerson&) const = default;
};

struct ApiCommitInner {
  std::string message;
  std::optional<ApiPerson> author;
  std::optional<ApiPerson> committer;
  bool operator==(const ApiCommitInner&) const = default;
};

// GitHub's reply to "/repos/{owner}/{name}/commits/{ref}".
struct ApiCommit {
  ApiCommitInner commit;
};

// GitHub's reply to "/repos/{owner}/{name}"; every key may be missing.
struct ApiRepoFacts {
  std::optional<std::uint64_t> stargazers_count;
  std::optional<std::string> description;
  bool is_private = false;
  std::optional<std::string> language;
  bool archived = false;
  bool operator==(const ApiRepoFacts&) const = default;
};

// GitLab's reply to "/projects/{id}/repository/commits/{sha}"; every key may be missing.
struct GitlabCommitReply {
  std::optional<std::string> title;
  std::optional<std::string> author_name;
  std::optional<Timestamp> committed_date;
  bool operator==(const GitlabCommitReply&) const = default;
};

template <>
struct JsonRecord<Namespace> {
  static constexpr std::string_view name = "Namespace";
  static constexpr bool objects_only = true;
  static constexpr auto fields = std::tuple{field("avatar_url", &Namespace::avatar_url)};
};

template <>
struct JsonRecord<Project> {
  static constexpr std::string_view name = "Project";
  static constexpr bool objects_only = true;
  static constexpr auto fields = std::tuple{
      field("path", &Project::path),
      field("path_with_namespace", &Project::path_with_namespace),
      field("description", &Project::description),
      field("star_count", &Project::star_count),
      field("visibility", &Project::visibility),
      field("archived", &Project::archived),
      field("forked_from_project", &Project::forked_from_project),
      field("last_activity_at", &Project::last_activity_at),
      field("avatar_url", &Project::avatar_url),
      field("namespace", &Project::namespace_),
  };
};

template <>
struct JsonRecord<ApiPerson> {
  static constexpr std::string_view name = "ApiPerson";
  static constexpr bool objects_only = true;
  static constexpr auto fields = std::tuple{field("name", &ApiPerson::name), field("date", &ApiPerson::date)};
};

template <>
struct JsonRecord<ApiCommitInner> {
  static constexpr std::string_view name = "ApiCommitInner";
  static constexpr bool objects_only = true;
  static constexpr auto fields = std::tuple{
      field("message", &ApiCommitInner::message).required(),
      field("author", &ApiCommitInner::author),
      field("committer", &ApiCommitInner::committer),
  };
};

template <>
struct JsonRecord<ApiRepoFacts> {
  static constexpr std::string_view name = "ApiRepoFacts";
  static constexpr bool objects_only = true;
  static constexpr auto fields = std::tuple{
      field("stargazers_count", &ApiRepoFacts::stargazers_count),
      field("description", &ApiRepoFacts::description),
      field("private", &ApiRepoFacts::is_private),
      field("language", &ApiRepoFacts::language),
      field("archived", &ApiRepoFacts::archived),
  };
};

template <>
struct JsonRecord<GitlabCommitReply> {
  static constexpr std::string_view name = "GitlabCommitReply";
  static constexpr bool objects_only = true;
  static constexpr auto fields = std::tuple{
      field("title", &GitlabCommitReply::title),
      field("author_name", &GitlabCommitReply::author_name),
      field("committed_date", &GitlabCommitReply::committed_date),
  };
};

template <>
struct JsonRecord<ApiCommit> {
  static constexpr std::string_view name = "ApiCommit";
  static constexpr bool objects_only = true;
  static constexpr auto fields = std::tuple{field("commit", &ApiCommit::commit).required()};
};

// A single project reply, or one listing page (an array of projects).
Result<Project> read_gitlab_project(std::string_view reply);
Result<std::vector<Project>> read_gitlab_project_page(std::string_view reply);

// The "commit" object of a GitHub commit reply.
Result<ApiCommitInner> read_github_commit(std::string_view reply);

Result<ApiRepoFacts> read_github_repo(std::string_view reply);
Result<GitlabCommitReply> read_gitlab_commit(std::string_view reply);

// Metadata from a GitHub repository; `etag` is the reply's, already checked.
// Leaves fetchedAt to the caller.
RepoMeta repo_meta_from_github(const ApiRepoFacts& repo, std::optional<std::string> etag);

// Metadata from a GitLab project. Leaves etag and fetchedAt to the caller.
RepoMeta repo_meta_from_project(const Project& project);

// `sha` is the commit the request asked for.
CommitInfo commit_info_from_api(std::string sha, const ApiCommitInner& commit);
CommitInfo commit_info_from_gitlab(std::string sha, const GitlabCommitReply& commit);

}  // namespace kestrin
