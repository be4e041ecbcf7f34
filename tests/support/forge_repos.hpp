#pragma once
// The REST side of repositories whose git side a GitBackend serves, for
// GitHub (api.github.com, for github.com) and GitLab (gitlab.com/api/v4):
// facts (404 while the bare repository is not on disk), creation (the bare
// repository made and served, on GitLab its wiki too), description, default
// branch and topics changed by PATCH and PUT, the GitLab namespace lookup
// and protected branches, and empty release lists. Existence is read from
// the disk, so a repository deleted there (by a benchmark's parent process,
// say) is missing again and can be created anew.
//
//   ForgeRepos repos(server, git);
//   repos.add("github.com", "octo/tool", {{"default_branch", "main"}});  // GET /repos/octo/tool
//   repos.set_login("gitlab.com", "me");        // POST /projects without a namespace goes to me/…
//   repos.protect("gitlab.com", "me/tool", "main", ForgeRepos::Hook::pre_receive);
//
// A protected branch refuses a push that rewinds or deletes it while its
// "allow_force_push" is off, like GitLab: the pre-receive hook says so on
// standard error only ("remote: GitLab: You are not allowed to force push
// code to a protected branch on this project."), the proc-receive hook in the
// rejected ref's summary ("[remote rejected] (protected branch)").
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "support/fake_server.hpp"
#include "support/git_backend.hpp"

namespace kestrin::test {

class ForgeRepos {
 public:
  enum class Hook { pre_receive, proc_receive };

  ForgeRepos(FakeServer& server, GitBackend& git);
  ForgeRepos(const ForgeRepos&) = delete;
  ForgeRepos& operator=(const ForgeRepos&) = delete;

  // A repository that exists, with `facts` (replacing earlier ones) added to
  // those made from its path (GitHub's "full_name", GitLab's
  // "path_with_namespace" and "namespace"); its bare repository is made when
  // missing. `host` is the git host: "github.com" for GitHub, any other for
  // GitLab.
  std::filesystem::path add(const std::string& host, const std::string& path,
                            const nlohmann::json& facts = nlohmann::json::object());
  // Answers GitLab's API on another host too (for git hosts such as "localhost").
  void serve_gitlab(const std::string& host);
  // The facts a GET answers now.
  nlohmann::json facts(const std::string& host, const std::string& path) const;
  // The login that creation without an organisation or group uses.
  void set_login(const std::string& host, const std::string& login);
  // A GitLab group the namespace lookup finds.
  void add_group(const std::string& path, int id);
  // Protects `branch` of an existing GitLab project (force pushes not
  // allowed) and puts the hook that enforces it into its bare repository.
  void protect(const std::string& host, const std::string& path, const std::string& branch, Hook hook);
  bool force_push_allowed(const std::string& host, const std::string& path, const std::string& branch) const;

 private:
  struct Repo {
    nlohmann::json facts;
    std::map<std::string, bool> protected_branches;  // branch → allow_force_push
  };
  FakeReply github(const FakeRequest& req);
  FakeReply gitlab(const FakeRequest& req);
  FakeReply create(const std::string& host, const std::string& path, const nlohmann::json& body);
  bool exists(const std::string& host, const std::string& path) const;
  Repo& repo(const std::string& host, const std::string& path);  // call with mu_ held
  void write_protection(const std::string& host, const std::string& path, const std::string& branch,
                        bool allow);  // call with mu_ held

  FakeServer& server_;
  GitBackend& git_;
  mutable std::mutex mu_;
  std::map<std::string, Repo> repos_;  // "{host}/{path}"
  std::map<std::string, std::string> logins_;
  std::map<std::string, int> groups_;
  int next_id_ = 100;
};

}  // namespace kestrin::test
