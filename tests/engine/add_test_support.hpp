#pragma once
// A forge on the fake server for the add step: ref advertisements of repositories, GitLab group listings,
// and a recording list-job starter.
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/list_job.hpp"
#include "support/engine_fixture.hpp"
#include "support/fake_server.hpp"

namespace kestrin::test {

inline std::string pkt(std::string_view payload) {
  char len[5];
  std::snprintf(len, sizeof len, "%04zx", payload.size() + 4);
  return std::string(len) + std::string(payload);
}

using Heads = std::vector<std::pair<std::string, std::string>>;

// The advertisement a smart-HTTP server sends, HEAD pointing at `default_branch`.
inline std::string advertisement(const Heads& heads, const std::string& default_branch) {
  std::string body = pkt("# service=git-upload-pack\n") + "0000";
  std::string caps = std::string("\0", 1) + "symref=HEAD:refs/heads/" + default_branch + " agent=git/2\n";
  bool first = true;
  for (const auto& [branch, commit] : heads) {
    body += pkt(commit + " refs/heads/" + branch + (first ? caps : "\n"));
    first = false;
  }
  return body + "0000";
}

inline std::string refs_target(const std::string& path) {
  return "/" + path + ".git/info/refs?service=git-upload-pack";
}

inline FakeReply advertisement_reply(const Heads& heads, const std::string& default_branch) {
  FakeReply reply = FakeReply::text(advertisement(heads, default_branch));
  reply.content_type = "application/x-git-upload-pack-advertisement";
  return reply;
}

// Serves `path` ("owner/name") on `host` with a main branch at commit `commit`.
inline void serve_repo(FakeServer& server, const std::string& host, const std::string& path,
                       const std::string& commit = std::string(40, 'a')) {
  server.on("GET", refs_target(path), advertisement_reply({{"main", commit}}, "main"), host);
}

// Records every list job it is asked to start.
class ListJobRecorder {
 public:
  struct Call {
    std::vector<std::string> ids;
    ListJobTrigger trigger;
  };
  ListJobRecorder() {
    saved_ = set_list_job_starter([this](EngineState&, std::vector<std::string> ids, ListJobTrigger t) {
      std::lock_guard lock(mu_);
      calls_.push_back({std::move(ids), t});
    });
  }
  ~ListJobRecorder() { set_list_job_starter(std::move(saved_)); }
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  ListJobStarter saved_;
};

}  // namespace kestrin::test
