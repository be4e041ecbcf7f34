/*
 * Fetches a repository's facts and its head commit side by side and writes each to the stored
 * record on its own, so one failing does not lose the other. The two fetchers build the request
 * for GitHub or GitLab, and read the reply into the same result types for both. Results are
 * applied only after both requests have ended, through a fresh lookup by id, because the caller's
 * copy may be out of date by then. On GitHub, a pause stored in the state is looked at before any
 * request and set again by replies that call for it.
 */
#include "engine/repo_meta_refresh.hpp"

#include <fmt/format.h>

#include <future>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "forge/forge_replies.hpp"
#include "forge/forge_requests.hpp"
#include "forge/repo_links.hpp"
#include "model/services.hpp"

namespace kestrin {

namespace {

// Facts and commit replies are small; anything larger is not one of them.
constexpr size_t kMaxReply = 8u << 20;

struct NotModified {};
using FactsResult = std::variant<NotModified, RepoMeta, EngineError>;
using CommitResult = Result<CommitInfo, EngineError>;

// A header value we may store and send back: tabs and visible ASCII only, so
// that neither a reply nor an edited state file can add header lines.
bool usable_etag(std::string_view value) {
  for (unsigned char c : value)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
  return true;
}

// A reply that arrived but cannot be parsed takes the same error path as a failed exchange, with
// the parser's problem as its detail.
EngineError unreadable(const std::string& url, const std::string& problem) {
  return offline_error(HttpError{"reading the reply of " + url + " failed", {problem}});
}

std::optional<EngineError> gitlab_head_error(const HttpResponseHead& head) {
  return gitlab_status_error(head.status);
}

std::string github_repo_base(const RepoEntry& repo) {
  return fmt::format("https://{}/repos/{}/{}", services().github_api_host, path_segments(repo.owner),
                     path_as_one_segment(repo.name));
}

std::string gitlab_project_base(const RepoEntry& repo) {
  return fmt::format("https://{}/api/v4/projects/{}", repo.host, gitlab_project_path(repo.owner, repo.name));
}

FactsResult fetch_facts(HttpClient& client, bool github, const RepoEntry& repo,
                        const std::optional<std::string>& token) {
  if (github) {
    HttpRequest request = github_request(github_repo_base(repo), token);
    // Without a usable stored etag the request goes out unconditionally and brings the full facts.
    if (repo.meta.etag && usable_etag(*repo.meta.etag)) request.set_header("if-none-match", *repo.meta.etag);
    auto reply = engine_fetch(client, request, github_status_error, kMaxReply);
    if (!reply) return std::move(reply.error());
    // A 304 carries no body, so it must be handled before the parser sees the reply.
    if (reply->head.status == 304) return NotModified{};
    std::optional<std::string> etag;
    // An unusable etag is dropped, but the facts that came with it are still used.
    if (const std::string* e = reply->head.header("etag"); e && usable_etag(*e)) etag = *e;
    auto facts = read_github_repo(reply->body);
    if (!facts) return unreadable(request.url, facts.error());
    return repo_meta_from_github(*facts, std::move(etag));
  }
  // No etag is sent or kept on this path, so GitLab facts are read in full each time and
  // NotModified never comes from here.
  HttpRequest request = gitlab_request(gitlab_project_base(repo), token);
  auto reply = engine_fetch(client, request, gitlab_head_error, kMaxReply);
  if (!reply) return std::move(reply.error());
  auto project = read_gitlab_project(reply->body);
  if (!project) return unreadable(request.url, project.error());
  return repo_meta_from_project(*project);
}

CommitResult fetch_commit(HttpClient& client, bool github, const RepoEntry& repo, const std::string& commit,
                          const std::optional<std::string>& token) {
  if (github) {
    HttpRequest request =
        github_request(github_repo_base(repo) + "/commits/" + path_as_one_segment(commit), token);
    auto reply = engine_fetch(client, request, github_status_error, kMaxReply);
    if (!reply) return fail(std::move(reply.error()));
    auto inner = read_github_commit(reply->body);
    if (!inner) return fail(unreadable(request.url, inner.error()));
    return commit_info_from_api(commit, *inner);
  }
  HttpRequest request =
      gitlab_request(gitlab_project_base(repo) + "/repository/commits/" + path_as_one_segment(commit), token);
  auto reply = engine_fetch(client, request, gitlab_head_error, kMaxReply);
  if (!reply) return fail(std::move(reply.error()));
  auto reply_commit = read_gitlab_commit(reply->body);
  if (!reply_commit) return fail(unreadable(request.url, reply_commit.error()));
  return commit_info_from_gitlab(commit, *reply_commit);
}

// GitHub's rate limit and its refusals stop the GitHub requests of every
// repository: until the announced reset, else for the default pause.
bool pause_github(EngineState& state, const EngineError& error) {
  // True means the error concerns the GitHub requests of all repositories, not just this one; the
  // caller then leaves the stored commit alone.
  if (error.kind() == EngineErrorKind::RateLimited) {
    state.set_api_pause(error.reset_at());
    return true;
  }
  if (error.kind() == EngineErrorKind::HttpStatus && error.status() == 403) {
    state.set_api_pause(std::nullopt);
    return true;
  }
  return false;
}

template <class F>
void update_record(EngineState& state, const std::string& id, F&& change) {
  // When the repository was removed meanwhile, no entry matches and `change` is never called.
  state.config.with([&](AppConfig& config) {
    for (RepoEntry& r : config.repos)
      if (r.id == id) {
        change(r);
        return;
      }
  });
}

}  // namespace

void refresh_repo_meta(EngineState& state, const std::string& id, const RepoEntry& copy,
                       const std::string& commit, const std::optional<std::string>& token) {
  const bool github = is_github_host(copy.host);
  if (github) {
    // During a pause neither request is sent and the record keeps its facts, commit and fetch
    // time.
    const auto pause = state.api_pause();
    if (pause && state.clock().now() < *pause) return;
  }
  // A commit's content is fixed by its id, so it is asked for only when the head moved or none is
  // stored.
  const bool commit_needed = !copy.remote.commit || copy.remote.commit->sha != commit;

  HttpClient& client = state.client();
  std::future<CommitResult> commit_reply;
  if (commit_needed) {
    try {
      // Capturing by reference is sound here: the future of an async launch waits for its thread
      // when destroyed, so the thread cannot outlive these variables even if the facts request
      // throws.
      commit_reply =
          std::async(std::launch::async, [&] { return fetch_commit(client, github, copy, commit, token); });
    } catch (const std::system_error&) {
      // No thread to spare: the commit request then follows the facts request.
    }
  }
  FactsResult facts = fetch_facts(client, github, copy, token);
  std::optional<CommitResult> commit_result;
  // The future is invalid only when no thread could be started; the request is then made here.
  if (commit_needed)
    commit_result =
        commit_reply.valid() ? commit_reply.get() : fetch_commit(client, github, copy, commit, token);

  const Timestamp now = state.clock().now();
  if (std::holds_alternative<NotModified>(facts)) {
    // Only the fetch time moves; the stored facts and their etag still hold.
    update_record(state, id, [&](RepoEntry& r) { r.meta.fetched_at = now; });
  } else if (auto* meta = std::get_if<RepoMeta>(&facts)) {
    meta->fetched_at = now;
    update_record(state, id, [&](RepoEntry& r) { r.meta = std::move(*meta); });
  } else if (github) {
    // The old facts stay after an error. A GitLab error has no effect at all, as the pause covers
    // GitHub alone.
    pause_github(state, std::get<EngineError>(facts));
  }

  if (!commit_result) return;
  if (commit_result->ok()) {
    update_record(state, id, [&](RepoEntry& r) { r.remote.commit = std::move(commit_result->value()); });
    return;
  }
  // The older commit is kept on purpose: its id still differs from the head, so the first check
  // after the pause asks again.
  if (github && pause_github(state, commit_result->error())) return;
  // The stored commit describes an older head; an empty one for the current head is shown instead of it.
  update_record(state, id, [&](RepoEntry& r) {
    // A record with no commit stays that way, so the next check tries again.
    if (r.remote.commit && r.remote.commit->sha != commit) r.remote.commit = CommitInfo{commit, "", {}, {}};
  });
}

}  // namespace kestrin
