/*
 * Parses forge replies from JSON and reduces them to the forge-neutral RepoMeta and CommitInfo.
 * The read functions only parse and pass errors on; the conversion functions take the parsed
 * objects, report no errors, and settle what a missing or unusable value becomes. A caller
 * therefore reads first, checks the result and then converts it.
 */
#include "forge/forge_replies.hpp"

#include "model/text.hpp"

namespace kestrin {

Result<Project> read_gitlab_project(std::string_view reply) { return read_json<Project>(reply); }

Result<std::vector<Project>> read_gitlab_project_page(std::string_view reply) {
  return read_json<std::vector<Project>>(reply);
}

Result<ApiCommitInner> read_github_commit(std::string_view reply) {
  auto commit = read_json<ApiCommit>(reply);
  if (!commit) return fail(std::move(commit.error()));
  // The wrapper exists only to reach the "commit" key, so its inner object is moved out rather
  // than copied.
  return std::move(commit->commit);
}

Result<ApiRepoFacts> read_github_repo(std::string_view reply) { return read_json<ApiRepoFacts>(reply); }

Result<GitlabCommitReply> read_gitlab_commit(std::string_view reply) {
  return read_json<GitlabCommitReply>(reply);
}

RepoMeta repo_meta_from_github(const ApiRepoFacts& repo, std::optional<std::string> etag) {
  RepoMeta meta;
  meta.stars = repo.stargazers_count;
  // A description of nothing but white space counts as none; any other is kept as it came,
  // untrimmed.
  if (repo.description && !trim_white_space(*repo.description).empty()) meta.description = repo.description;
  meta.language = repo.language;
  meta.is_private = repo.is_private;
  meta.archived = repo.archived;
  meta.etag = std::move(etag);
  return meta;
}

RepoMeta repo_meta_from_project(const Project& project) {
  RepoMeta meta;
  if (project.description && !trim_white_space(*project.description).empty())
    meta.description = project.description;
  meta.stars = project.star_count;
  meta.archived = project.archived;
  // "internal" counts as private too, while a project without a visibility counts as not private.
  meta.is_private = project.visibility && *project.visibility != "public";
  // The namespace's avatar stands in only for a missing project avatar, not
  // for one that is refused.
  std::optional<std::string> avatar = project.avatar_url;
  if (!avatar && project.namespace_) avatar = project.namespace_->avatar_url;
  // The test is case-sensitive and also drops relative paths; the metadata then has no avatar.
  if (avatar && avatar->starts_with("https://")) meta.avatar_url = std::move(avatar);
  return meta;
}

CommitInfo commit_info_from_api(std::string sha, const ApiCommitInner& commit) {
  CommitInfo info;
  info.sha = std::move(sha);
  std::string_view first_line = commit.message;
  // "Fix build\r\n\r\nDetails" gives "Fix build"; a message that begins with a line break gives an
  // empty text.
  if (const size_t lf = first_line.find('\n'); lf != std::string_view::npos) {
    first_line = first_line.substr(0, lf);
    if (first_line.ends_with('\r')) first_line.remove_suffix(1);
  }
  info.message = std::string(trim_white_space(first_line));
  if (commit.author) info.author = commit.author->name;
  // The committer's date wins even though the name above is the author's; the author's date serves
  // only when the committer or its date is missing.
  if (commit.committer && commit.committer->date) {
    info.date = commit.committer->date;
  } else if (commit.author) {
    info.date = commit.author->date;
  }
  return info;
}

CommitInfo commit_info_from_gitlab(std::string sha, const GitlabCommitReply& commit) {
  CommitInfo info;
  info.sha = std::move(sha);
  // The title is taken whole, and a missing one becomes an empty message.
  info.message = commit.title.value_or("");
  info.author = commit.author_name;
  info.date = commit.committed_date;
  return info;
}

}  // namespace kestrin
