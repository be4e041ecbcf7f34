#pragma once
// Real git repositories behind the fake server: bare repositories in a folder
// of their own, served over smart HTTP by `git http-backend` (run as CGI for
// each request) under the real host names, so the program's git speaks HTTPS
// to "github.com" or "gitlab.com" as it would in use. With a FakeNetwork
// alive, git is routed to the fake server (see FakeNetwork).
//
//   FakeServer server;
//   FakeNetwork net(server);
//   GitBackend git(server);
//   fs::path bare = git.create("github.com", "octo/tool");   // https://github.com/octo/tool.git
//   fs::path work = make_work_tree(dir / "work");
//   std::string id = commit_file(work, "README", "hello");
//   push_to(work, bare, {"refs/heads/main:refs/heads/main"});
//
// Every request reaches the hook first (set_hook): it can answer by itself
// (401, 404, a stalled reply), or change the repository (move a ref) and let
// git answer. The fake server records every request as usual.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_server.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::test {

struct GitRequest {
  const FakeRequest& request;
  std::string host;     // "github.com"
  std::string repo;     // the served path without ".git": "octo/tool", "group/sub/app", "octo/tool.wiki"
  std::string service;  // "git-upload-pack" (fetch, ls-remote) or "git-receive-pack" (push)
  std::filesystem::path folder;  // the bare repository
  bool push() const { return service == "git-receive-pack"; }
};

// A reply ends the request there; none lets git answer.
using GitHook = std::function<std::optional<FakeReply>(const GitRequest&)>;

class GitBackend {
 public:
  explicit GitBackend(FakeServer& server);
  GitBackend(const GitBackend&) = delete;
  GitBackend& operator=(const GitBackend&) = delete;

  // An empty bare repository (HEAD naming main) served as https://{host}/{repo}.git.
  // `repo` is "owner/name", "group/sub/name", or "owner/name.wiki" for a wiki.
  std::filesystem::path create(const std::string& host, const std::string& repo);
  // Serves a bare repository that is already there (below root()).
  void serve(const std::string& host, const std::string& repo);
  // Where create() puts it: root() / host / (repo + ".git").
  std::filesystem::path folder(const std::string& host, const std::string& repo) const;
  const std::filesystem::path& root() const { return dir_.path(); }

  void set_hook(GitHook hook);

 private:
  FakeReply answer(const FakeRequest& req, const std::string& host, const std::string& repo);

  FakeServer& server_;
  TempDir dir_;
  mutable std::mutex hook_mu_;
  GitHook hook_;
};

// Runs git in `folder` (none: no -C) for a fixture, with a fixed author and
// committer, and gives its standard output without the final line end. A
// failing git fails the test and gives "".
std::string git_in(const std::optional<std::filesystem::path>& folder, const std::vector<std::string>& args);

// A fresh work tree with its branch "main".
std::filesystem::path make_work_tree(const std::filesystem::path& folder);

// Writes `content` to `file` (relative, folders made) and commits everything; the new commit's id.
std::string commit_file(const std::filesystem::path& work, const std::string& file,
                        const std::string& content, const std::string& message = "change");

// Branches, tags and notes, each forced: how a working location is pushed
// whole into its bare repository, rewrites included.
inline const std::vector<std::string> kForcedMirrorRefspecs = {
    "+refs/heads/*:refs/heads/*", "+refs/tags/*:refs/tags/*", "+refs/notes/*:refs/notes/*"};

// Pushes straight into a bare repository's folder (no HTTP); "+" forces a refspec as usual.
void push_to(const std::filesystem::path& work, const std::filesystem::path& bare,
             const std::vector<std::string>& refspecs);

// Pushes the whole working location into a bare repository's folder as its
// mirror: rewrites forced, refs deleted in `work` deleted there.
void push_mirror_to(const std::filesystem::path& work, const std::filesystem::path& bare);

// The object id `ref` names in a repository, or "" when it names none.
std::string ref_id(const std::filesystem::path& repo, const std::string& ref);

}  // namespace kestrin::test
