#pragma once
// Git LFS beside a GitBackend: the batch API of a served repository answered
// on the git server itself (https://{host}/{repo}.git/info/lfs/objects/batch),
// the objects kept and served by a second fake server addressed by its IP,
// https://127.0.0.1:{port}/objects/{oid}. A token scoped to the forge's host
// therefore shows up at the batch API and must not at the object server.
//
//   LfsFake lfs(server);
//   git.create("localhost", "octo/tool");
//   lfs.serve("localhost", "octo/tool");
//   commit_file(work, "big.bin", lfs.add_object("large content"));  // the pointer file
//
// git-lfs ignores http.curloptResolve, so a repository whose large files are
// fetched through it must live on a host that resolves to 127.0.0.1 by
// itself: "localhost".
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_server.hpp"

namespace kestrin::test {

class LfsFake {
 public:
  // `git_server` is the server the GitBackend serves on.
  explicit LfsFake(FakeServer& git_server);
  LfsFake(const LfsFake&) = delete;
  LfsFake& operator=(const LfsFake&) = delete;

  // Answers the batch API (downloads and uploads, basic transfer) of that
  // repository; call after the repository is served.
  void serve(const std::string& host, const std::string& repo);

  // Stores `content` as an object and gives the pointer file that names it.
  std::string add_object(const std::string& content);
  bool has(const std::string& oid) const;
  // The SHA-256 of `content` in lower-case hex, as LFS names its objects.
  static std::string oid_of(const std::string& content);

  // The batch requests the git server received.
  std::vector<FakeRequest> batch_requests() const;
  // The object server, with its own request records.
  FakeServer& objects() { return objects_; }

 private:
  FakeReply batch(const FakeRequest& request);

  FakeServer& git_server_;
  FakeServer objects_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> store_;  // oid → content
};

}  // namespace kestrin::test
