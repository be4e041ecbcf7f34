/*
 * Reads repository listings from GitHub and GitLab and turns both into OwnerRepo entries. The
 * listing functions build an address for each page number and leave the loop to collect_pages,
 * which calls back for one page at a time. GitHub pages are parsed straight into entries, while
 * GitLab pages are parsed as projects and then converted. A failed request and an unreadable body
 * both end the listing through the same error type.
 */
#include "forge/repo_listings.hpp"

#include <fmt/format.h>

#include "forge/forge_requests.hpp"
#include "model/services.hpp"
#include "model/text.hpp"

namespace kestrin {
namespace {

using Listing = Result<std::vector<OwnerRepo>, EngineError>;

// The address without its query, so that a failure names the listing
// without repeating the paging arguments.
std::string without_query(const std::string& url) { return url.substr(0, url.find('?')); }

// A body that arrived but does not parse is reported through offline_error like a failed transfer,
// with the parser's text as the detail.
EngineError unreadable_page(const std::string& url, std::string parse_error) {
  return offline_error(
      HttpError{"reading the list of " + without_query(url) + " failed", {std::move(parse_error)}});
}

// One request per page of 100 until a shorter page or the page limit.
// `fetch_page` gives a page's entries or the failure that ends the listing.
template <class MakeUrl, class FetchPage>
Listing collect_pages(int page_limit, const MakeUrl& make_url, const FetchPage& fetch_page) {
  std::vector<OwnerRepo> all;
  // Pages count from 1. With 250 entries the loop makes three requests (100, 100, 50); with
  // exactly 200 it also needs a third, whose empty page ends it. Reaching the page limit is not a
  // failure: what was read so far is returned.
  for (int page = 1; page <= page_limit; ++page) {
    auto entries = fetch_page(make_url(page));
    if (!entries) return fail(std::move(entries.error()));
    const size_t count = entries->size();
    all.insert(all.end(), std::make_move_iterator(entries->begin()), std::make_move_iterator(entries->end()));
    // This holds only while `fetch_page` gives one entry for each item the forge sent. Dropping
    // items there would make a full page look short and end the listing early.
    if (count < static_cast<size_t>(kListingPageSize)) break;
  }
  return all;
}

Listing fetch_github_page(HttpClient& client, const std::string& url, const std::optional<std::string>& token,
                          bool token_message_on_401) {
  const HttpRequest request = github_request(url, token);
  auto reply = engine_fetch(
      client, request,
      [&](const HttpResponseHead& head) -> std::optional<EngineError> {
        // The text about a bad token is used where the caller asks for it, which is the listing of
        // the token's own repositories. Other statuses, and a 401 on an owner's listing, go to
        // github_status_error.
        if (token_message_on_401 && head.status == 401)
          return EngineError::message(pick_text("Das GitHub-Token ist ungültig oder abgelaufen.",
                                                "The GitHub token is invalid or has expired."));
        return github_status_error(head);
      },
      kMaxListingPage);
  if (!reply) return fail(std::move(reply.error()));
  auto entries = read_owner_repo_list(reply->body);
  if (!entries) return fail(unreadable_page(url, std::move(entries.error())));
  return std::move(*entries);
}

}  // namespace

Result<std::vector<OwnerRepo>> read_owner_repo_list(std::string_view body) {
  return read_json<std::vector<OwnerRepo>>(body);
}

// Maps a GitLab project to the entry a GitHub page gives directly. The language is not set here
// and stays empty.
OwnerRepo owner_repo_from_project(const Project& project) {
  OwnerRepo repo;
  repo.name = project.path;
  repo.full_name = project.path_with_namespace;
  // GitLab's "internal" counts as private, as does anything else but "public". A project without a
  // visibility counts as not private.
  repo.is_private = project.visibility && *project.visibility != "public";
  // A description of nothing but white space is left out; one with text is kept untrimmed.
  if (project.description && !trim_white_space(*project.description).empty())
    repo.description = project.description;
  repo.stars = project.star_count;
  repo.fork = project.forked_from_project.has_value();
  repo.archived = project.archived;
  // The project's last activity stands in for the time of the last push, and it is also the order
  // the GitLab pages are requested in.
  repo.pushed_at = project.last_activity_at;
  return repo;
}

Listing list_github_own_repos(HttpClient& client, const std::string& token, bool with_organisations) {
  const std::string_view affiliation =
      with_organisations ? "owner,collaborator,organization_member" : "owner";
  // Converted once, so that the page requests share one optional instead of each building its own
  // from the token.
  const std::optional<std::string> credential = token;
  return collect_pages(
      kGithubOwnPageLimit,
      [&](int page) {
        return fmt::format(
            "https://{}/user/repos?per_page={}&page={}&sort=pushed&affiliation={}&visibility=all",
            services().github_api_host, kListingPageSize, page, affiliation);
      },
      [&](const std::string& url) { return fetch_github_page(client, url, credential, true); });
}

Listing list_github_owner_repos(HttpClient& client, std::string_view owner,
                                const std::optional<std::string>& token) {
  // Encoded once before the loop, since the owner is the same on every page. The lambdas may
  // capture locals by reference because collect_pages finishes with them before this function
  // returns.
  const std::string owner_path = path_segments(owner);
  return collect_pages(
      kGithubOwnerPageLimit,
      [&](int page) {
        return fmt::format("https://{}/users/{}/repos?per_page={}&page={}&sort=pushed&type=owner",
                           services().github_api_host, owner_path, kListingPageSize, page);
      },
      [&](const std::string& url) { return fetch_github_page(client, url, token, false); });
}

Listing fetch_gitlab_project_pages(HttpClient& client, const std::string& listing_url,
                                   const std::optional<std::string>& token, int page_limit) {
  // The caller's address may already carry a query. The group listing does, so paging goes on with
  // "&"; the user listing does not and gets "?".
  const char joiner = listing_url.find('?') == std::string::npos ? '?' : '&';
  return collect_pages(
      page_limit,
      [&](int page) {
        return fmt::format("{}{}per_page={}&page={}&order_by=last_activity_at", listing_url, joiner,
                           kListingPageSize, page);
      },
      [&](const std::string& url) -> Listing {
        auto reply = engine_fetch(
            client, gitlab_request(url, token),
            [](const HttpResponseHead& head) { return gitlab_status_error(head.status); }, kMaxListingPage);
        if (!reply) return fail(std::move(reply.error()));
        auto projects = read_gitlab_project_page(reply->body);
        if (!projects) return fail(unreadable_page(url, std::move(projects.error())));
        std::vector<OwnerRepo> entries;
        entries.reserve(projects->size());
        // One entry for each project, none skipped, so the count collect_pages compares with the
        // page size stays true.
        for (const Project& p : *projects) entries.push_back(owner_repo_from_project(p));
        return entries;
      });
}

Listing list_gitlab_own_projects(HttpClient& client, std::string_view host, const std::string& token,
                                 bool with_organisations) {
  const std::string url = fmt::format("https://{}/api/v4/projects?{}&simple=false", host,
                                      with_organisations ? "membership=true" : "owned=true");
  return fetch_gitlab_project_pages(client, url, token);
}

Listing list_gitlab_owner_projects(HttpClient& client, std::string_view host, std::string_view owner_path,
                                   const std::optional<std::string>& token, int page_limit) {
  // One segment in both addresses: a group path's slashes become "%2F", and no
  // character of the owner path can add a segment, a query or a fragment.
  const std::string owner = path_as_one_segment(owner_path);
  auto groups = fetch_gitlab_project_pages(
      client, fmt::format("https://{}/api/v4/groups/{}/projects?include_subgroups=true", host, owner), token,
      page_limit);
  // Only a missing group leads to the second request. A group without projects is a success with
  // an empty list, and other failures are returned as they are, since they do not tell whether the
  // name is a user's.
  if (groups || groups.error().kind() != EngineErrorKind::NotFound) return groups;
  return fetch_gitlab_project_pages(client, fmt::format("https://{}/api/v4/users/{}/projects", host, owner),
                                    token, page_limit);
}

}  // namespace kestrin
