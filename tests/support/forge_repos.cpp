/*
 * Answers the REST calls of two forges from maps in memory, while the bare repositories on disk
 * decide whether a project exists. The constructor routes requests to github() or gitlab(), which
 * split the path into decoded segments, check the disk and then read or change the JSON kept per
 * host and path under one mutex. A branch's protection is held twice, as a flag the API reports
 * and as a file the push hooks look for, and write_protection() changes both. The mutex is not
 * recursive: it must be free when create() is called and held for repo() and write_protection().
 */
#include "support/forge_repos.hpp"

#include <fstream>

#include "forge/repo_refs.hpp"

namespace kestrin::test {
namespace fs = std::filesystem;

namespace {

// A branch is protected while this file names it in the bare repository.
constexpr std::string_view kProtectedFolder = "kestrin-protected";

// Refuses what rewinds or deletes a protected branch, with GitLab's words on
// standard error only.
constexpr std::string_view kPreReceive = R"sh(#!/bin/bash
z=0000000000000000000000000000000000000000
status=0
while read -r old new ref; do
  b=${ref#refs/heads/}
  if [ "$b" = "$ref" ] || [ ! -e "kestrin-protected/$b" ] || [ "$old" = "$z" ]; then continue; fi
  if [ "$new" = "$z" ] || ! git merge-base --is-ancestor "$old" "$new" 2>/dev/null; then
    echo "GitLab: You are not allowed to force push code to a protected branch on this project." >&2
    status=1
  fi
done
exit $status
)sh";

// The same refusal through receive-pack's proc-receive protocol (pkt-lines
// both ways), naming the protection in the ref's own status; everything
// else falls through to receive-pack.
constexpr std::string_view kProcReceive = R"sh(#!/bin/bash
z=0000000000000000000000000000000000000000
pkt() { printf '%04x%s' $(( ${#1} + 4 )) "$1"; }
skip_block() {
  while :; do
    len=$(head -c 4)
    [ -z "$len" ] && exit 1
    [ "$len" = "0000" ] && return
    head -c $(( 16#$len - 4 )) >/dev/null
  done
}
skip_block
pkt "version=1
"
printf 0000
commands=()
while :; do
  len=$(head -c 4)
  [ -z "$len" ] && exit 1
  [ "$len" = "0000" ] && break
  commands+=("$(head -c $(( 16#$len - 4 )) | tr -d '\n')")
done
for c in "${commands[@]}"; do
  read -r old new ref <<<"$c"
  b=${ref#refs/heads/}
  if [ "$b" != "$ref" ] && [ -e "kestrin-protected/$b" ] && [ "$old" != "$z" ] &&
     { [ "$new" = "$z" ] || ! git merge-base --is-ancestor "$old" "$new" 2>/dev/null; }; then
    pkt "ng $ref protected branch"
  else
    pkt "ok $ref"
    pkt "option fall-through"
  fi
done
printf 0000
)sh";

// The path's segments after `prefix`, each decoded.
std::vector<std::string> segments(const std::string& path, std::string_view prefix) {
  // Splitting comes before decoding, so an encoded slash stays inside its segment:
  // "/api/v4/projects/me%2Ftool" gives "projects" and "me/tool". The path must start with
  // `prefix`, which is cut off by length alone. A trailing slash adds no empty segment.
  std::vector<std::string> out;
  std::string_view rest = std::string_view(path).substr(prefix.size());
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    out.push_back(kestrin::percent_decode(rest.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

std::string query_value(const std::string& target, const std::string& key) {
  // The separator in front of the key keeps "page" from matching inside "per_page": in
  // "?per_page=100&page=2" only "&page=" is found, giving "2".
  for (const char* before : {"?", "&"}) {
    const std::size_t at = target.find(before + key + "=");
    if (at == std::string::npos) continue;
    // The 2 covers the separator and the "=". Without a later "&" the count is still huge, so
    // substr() takes the rest of the target. The value stays percent-encoded.
    const std::size_t start = at + key.size() + 2;
    return target.substr(start, target.find('&', start) - start);
  }
  return {};
}

FakeReply not_found() { return FakeReply::json(R"({"message":"404 Not Found"})", 404); }

nlohmann::json body_of(const FakeRequest& req) {
  // With exceptions off, a missing or malformed body parses to a discarded value. Turning that,
  // and arrays or scalars, into an empty object lets the callers use value() and items() without
  // checks.
  nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
  return body.is_object() ? body : nlohmann::json::object();
}

}  // namespace

ForgeRepos::ForgeRepos(FakeServer& server, GitBackend& git) : server_(server), git_(git) {
  // The routes keep a pointer to this object, so it must outlive the requests the server hands to
  // them.
  auto github = [this](const FakeRequest& r) { return this->github(r); };
  for (const char* method : {"GET", "PATCH", "PUT"}) server_.on(method, "/repos/*", github, "api.github.com");
  server_.on("POST", "/user/repos", github, "api.github.com");
  server_.on("POST", "/orgs/*", github, "api.github.com");
  serve_gitlab("gitlab.com");
}

void ForgeRepos::serve_gitlab(const std::string& host) {
  for (const char* method : {"GET", "PATCH", "PUT", "POST"})
    server_.on(
        method, "/api/v4/*", [this](const FakeRequest& r) { return gitlab(r); }, host);
}

fs::path ForgeRepos::add(const std::string& host, const std::string& path, const nlohmann::json& facts) {
  const fs::path bare = git_.folder(host, path);
  if (!exists(host, path)) git_.create(host, path);
  std::lock_guard lock(mu_);
  // Dropping the old entry also drops its branch flags and makes repo() build the basic facts
  // again, with a new id on GitLab. The given facts come after these and win over them, so a test
  // can set its own "id".
  repos_.erase(host + "/" + path);
  Repo& r = repo(host, path);
  for (const auto& [key, value] : facts.items()) r.facts[key] = value;
  return bare;
}

nlohmann::json ForgeRepos::facts(const std::string& host, const std::string& path) const {
  std::lock_guard lock(mu_);
  const auto it = repos_.find(host + "/" + path);
  // An unknown repository gives a null value, not an empty object.
  return it == repos_.end() ? nlohmann::json() : it->second.facts;
}

void ForgeRepos::set_login(const std::string& host, const std::string& login) {
  std::lock_guard lock(mu_);
  logins_[host] = login;
}

void ForgeRepos::add_group(const std::string& path, int id) {
  std::lock_guard lock(mu_);
  groups_[path] = id;
}

void ForgeRepos::protect(const std::string& host, const std::string& path, const std::string& branch,
                         Hook hook) {
  const fs::path bare = git_.folder(host, path);
  // Both kinds of hook look for the same flag files and differ only in how they report a refusal.
  const fs::path script = bare / "hooks" / (hook == Hook::pre_receive ? "pre-receive" : "proc-receive");
  fs::create_directories(script.parent_path());
  std::ofstream(script) << (hook == Hook::pre_receive ? kPreReceive : kProcReceive);
  fs::permissions(script, fs::perms::owner_all, fs::perm_options::add);
  // Git runs the proc-receive hook only for refs that match this setting; without it pushes to
  // branches would pass the hook by.
  if (hook == Hook::proc_receive) git_in(bare, {"config", "receive.procReceiveRefs", "refs/heads"});
  std::lock_guard lock(mu_);
  write_protection(host, path, branch, false);
}

bool ForgeRepos::force_push_allowed(const std::string& host, const std::string& path,
                                    const std::string& branch) const {
  std::lock_guard lock(mu_);
  const auto it = repos_.find(host + "/" + path);
  // False means either that force pushes are off or that the branch or repository is not known
  // here.
  return it != repos_.end() && it->second.protected_branches.contains(branch) &&
         it->second.protected_branches.at(branch);
}

bool ForgeRepos::exists(const std::string& host, const std::string& path) const {
  // Reads the disk and none of the maps, so it needs no lock and notices a folder deleted by
  // another process.
  return fs::exists(git_.folder(host, path) / "HEAD");
}

ForgeRepos::Repo& ForgeRepos::repo(const std::string& host, const std::string& path) {
  Repo& r = repos_[host + "/" + path];
  // Null facts mark an entry that operator[] has just made. This also covers a repository that is
  // on disk but was never passed to add(), such as one left by another process.
  if (r.facts.is_null()) {
    // The last slash ends the owner, so a nested "group/sub/tool" gets the namespace "group/sub".
    const std::size_t slash = path.rfind('/');
    if (host == "github.com") {
      r.facts = {{"full_name", path}, {"owner", {{"login", path.substr(0, slash)}}}};
    } else {
      r.facts = {{"path_with_namespace", path},
                 {"id", next_id_++},
                 {"namespace", {{"kind", "user"}, {"path", path.substr(0, slash)}}}};
    }
  }
  return r;
}

void ForgeRepos::write_protection(const std::string& host, const std::string& path, const std::string& branch,
                                  bool allow) {
  repo(host, path).protected_branches[branch] = allow;
  // A branch such as "feature/x" becomes a file in a subfolder, which is why the parent folders
  // are made below.
  const fs::path flag = git_.folder(host, path) / kProtectedFolder / branch;
  std::error_code ignored;
  if (allow) {
    // Allowing force pushes means removing the file; one that is already gone is no error.
    fs::remove(flag, ignored);
  } else {
    fs::create_directories(flag.parent_path());
    std::ofstream(flag) << "protected\n";
  }
}

FakeReply ForgeRepos::create(const std::string& host, const std::string& path, const nlohmann::json& body) {
  // The answer for a taken name, with 422 for both forges. It depends on the disk alone, so a name
  // is free again once its folder is gone.
  if (exists(host, path)) return FakeReply::json(R"({"message":"name already exists"})", 422);
  git_.create(host, path);
  const bool github = host == "github.com";
  if (!github) git_.create(host, path + ".wiki");
  std::lock_guard lock(mu_);
  // Facts and branch flags can outlast a repository deleted from disk; erasing them keeps the new
  // one from inheriting them.
  repos_.erase(host + "/" + path);
  Repo& r = repo(host, path);
  r.facts["description"] = body.value("description", "");
  r.facts["default_branch"] = "main";
  if (github) {
    r.facts["private"] = body.value("private", false);
    r.facts["homepage"] = body.value("homepage", "");
  } else {
    r.facts["visibility"] = body.value("visibility", "private");
  }
  return FakeReply::json(r.facts.dump(), 201);
}

FakeReply ForgeRepos::github(const FakeRequest& req) {
  const std::string host = "github.com";
  const std::string path = req.path();
  nlohmann::json body = body_of(req);
  if (req.method == "POST") {
    std::string owner;
    if (path == "/user/repos") {
      // The lock ends with this block because create() takes the same mutex and would otherwise
      // deadlock.
      std::lock_guard lock(mu_);
      owner = logins_[host];
    } else {
      const std::vector<std::string> parts = segments(path, "/orgs/");
      if (parts.size() != 2 || parts[1] != "repos") return not_found();
      owner = parts[0];
    }
    return create(host, owner + "/" + body.value("name", ""), body);
  }
  const std::vector<std::string> parts = segments(path, "/repos/");
  if (parts.size() < 2) return not_found();
  const std::string repo_path = parts[0] + "/" + parts[1];
  if (!exists(host, repo_path)) return not_found();
  const std::string sub = parts.size() > 2 ? parts[2] : "";
  std::lock_guard lock(mu_);
  Repo& r = repo(host, repo_path);
  if (req.method == "GET" && sub.empty()) return FakeReply::json(r.facts.dump());
  if (req.method == "GET" && sub == "releases") return FakeReply::json("[]");
  if (req.method == "PATCH" && sub.empty()) {
    // Merges by top-level key: keys the body leaves out keep their value, and a nested object is
    // replaced whole.
    for (const auto& [key, value] : body.items()) r.facts[key] = value;
    return FakeReply::json(r.facts.dump());
  }
  if (req.method == "PUT" && sub == "topics") {
    // The request calls the list "names" but the facts hold it as "topics", so a later GET of the
    // repository shows it. A body without "names" clears the list.
    r.facts["topics"] = body.value("names", nlohmann::json::array());
    return FakeReply::json(nlohmann::json{{"names", r.facts["topics"]}}.dump());
  }
  return not_found();
}

FakeReply ForgeRepos::gitlab(const FakeRequest& req) {
  const std::string host = req.host();
  const std::vector<std::string> parts = segments(req.path(), "/api/v4/");
  nlohmann::json body = body_of(req);
  if (parts.size() == 2 && parts[0] == "namespaces" && req.method == "GET") {
    std::lock_guard lock(mu_);
    // The group's whole path is one encoded segment in the request, so nested groups are found by
    // their full path.
    const auto it = groups_.find(parts[1]);
    if (it == groups_.end()) return not_found();
    return FakeReply::json(nlohmann::json{{"id", it->second}, {"full_path", it->first}}.dump());
  }
  if (parts.size() == 1 && parts[0] == "projects" && req.method == "POST") {
    std::string ns;
    {
      std::lock_guard lock(mu_);
      // The login is the default owner, and a "namespace_id" equal to a known group's id replaces
      // it. An id that matches no group leaves the login in place. As in github(), the lock is
      // released before create().
      ns = logins_[host];
      if (body.contains("namespace_id"))
        for (const auto& [group, id] : groups_)
          if (body["namespace_id"] == id) ns = group;
    }
    return create(host, ns + "/" + body.value("path", ""), body);
  }
  // The project segment is used as a path, "me%2Ftool" for "me/tool"; it is not looked up among
  // the numeric ids in the facts.
  if (parts.size() < 2 || parts[0] != "projects" || !exists(host, parts[1])) return not_found();
  const std::string& project = parts[1];
  std::lock_guard lock(mu_);
  Repo& r = repo(host, project);
  if (parts.size() == 2) {
    if (req.method == "GET") return FakeReply::json(r.facts.dump());
    if (req.method == "PUT") {
      for (const auto& [key, value] : body.items()) r.facts[key] = value;
      return FakeReply::json(r.facts.dump());
    }
    return not_found();
  }
  if (parts[2] == "releases" && req.method == "GET") return FakeReply::json("[]");
  if (parts[2] != "protected_branches") return not_found();
  if (parts.size() == 3 && req.method == "GET") {
    nlohmann::json list = nlohmann::json::array();
    // One page holds them all.
    if (query_value(req.target, "page") == "1" || query_value(req.target, "page").empty())
      for (const auto& [branch, allow] : r.protected_branches)
        list.push_back({{"name", branch}, {"allow_force_push", allow}});
    return FakeReply::json(list.dump());
  }
  // Only a branch already protected can be changed; others get 404. Its name is one encoded
  // segment too, so "feature%2Fx" arrives as "feature/x".
  if (parts.size() == 4 && req.method == "PATCH" && r.protected_branches.contains(parts[3])) {
    // The switch is read from the query, not the body, and anything but "true", even a missing
    // parameter, turns force pushes off.
    const bool allow = query_value(req.target, "allow_force_push") == "true";
    // Takes effect for the next push as well, since the hooks look for the flag file each time
    // they run.
    write_protection(host, project, parts[3], allow);
    return FakeReply::json(nlohmann::json{{"name", parts[3]}, {"allow_force_push", allow}}.dump());
  }
  return not_found();
}

}  // namespace kestrin::test
