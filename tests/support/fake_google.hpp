#pragma once
// Google's OAuth and Drive v3 endpoints on a FakeServer, under their real
// host names: an in-memory Drive tree, "about" with a scriptable user and
// quota, the two folder queries the program sends (parsed strictly: any other
// query answers 400), folder creation, the trash PATCH, DELETE (answered 405
// and recorded: nothing may delete), token revocation, the token endpoint
// with one handler per grant type, and resumable upload sessions whose chunks
// are checked as Drive checks them and can be given scripted faults.
//
// Every Drive request but a chunk must carry "Authorization: Bearer" with an
// accepted token; kAccessToken is accepted from the start.
#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_server.hpp"

namespace kestrin::test {

inline constexpr const char* kFakeFolderMime = "application/vnd.google-apps.folder";

// A SHA-256 over pieces, as lower-case hex.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void add(std::string_view piece);
  std::string hex();  // ends the hash
  static std::string of(std::string_view data);

 private:
  EVP_MD_CTX* ctx_;
};

struct FakeDriveItem {
  std::string id;
  std::string name;
  std::string mime_type;  // kFakeFolderMime for folders
  std::vector<std::string> parents;
  std::optional<std::uint64_t> size;  // none for folders
  std::string content;
  bool trashed = false;
};

// One resumable upload session.
struct FakeUpload {
  std::string session;  // the upload_id of its address
  std::string name, parent;
  std::uint64_t total = 0;  // from X-Upload-Content-Length
  std::uint64_t held = 0;   // bytes Drive holds so far
  int chunks = 0;           // chunk requests received
  std::string sha256;       // of the file, once complete
  std::optional<std::string> file_id;
};

// A chunk request as received, after it was checked and its bytes stored.
struct FakeChunk {
  std::string session;
  int index = 0;  // 0 for the session's first chunk request
  std::string content_range;
  std::uint64_t first = 0, length = 0, total = 0;
  const FakeRequest& request;  // without its body
};

class FakeGoogle {
 public:
  static constexpr const char* kAccessToken = "ya29.fake-access-token";

  explicit FakeGoogle(FakeServer& server);
  FakeGoogle(const FakeGoogle&) = delete;
  FakeGoogle& operator=(const FakeGoogle&) = delete;

  // Tokens and sign-in.
  void accept_access_token(std::string token);
  void reject_access_token(const std::string& token);
  // POST /token answers each grant type ("authorization_code", "refresh_token") with its handler, which
  // gets the decoded form; other grant types answer 400 "unsupported_grant_type".
  using GrantHandler = std::function<FakeReply(const std::map<std::string, std::string>& form)>;
  void on_grant(std::string grant_type, GrantHandler handler);
  std::vector<std::string> revoked() const;  // tokens posted to /revoke, in order

  // GET /about answers {"user": user, "storageQuota": quota}, whatever fields are asked.
  void set_user(nlohmann::json user);
  void set_quota(nlohmann::json storage_quota);  // as Drive sends it: decimal texts

  // The tree. "root" is the Drive's top folder.
  std::string add_folder(std::string name, std::string parent = "root");
  std::string add_file(std::string name, std::string parent, std::string content);
  std::optional<FakeDriveItem> item(const std::string& id) const;
  std::vector<FakeDriveItem> items() const;
  void set_trashed(const std::string& id, bool trashed);
  // Entries per listing page (at most the 1000 the request asks for).
  void set_page_size(std::size_t n);
  std::vector<std::string> delete_attempts() const;  // ids of DELETE requests

  // Sessions.
  std::vector<FakeUpload> uploads() const;
  // Scheme and host of the session addresses handed out (default "https://www.googleapis.com").
  void set_session_base(std::string base);
  // Keep no file content, only the byte count and SHA-256: for uploads larger than memory. Chunks must
  // then follow each other without overlap.
  void discard_content(bool on);

  // Faults. `intercept` sees every request first (chunks without their body); a reply it gives is sent
  // instead of the fake's own, and nothing else happens. `on_chunk` sees every chunk after it was
  // stored; a reply it gives replaces Drive's answer (and a final chunk then completes nothing).
  void intercept(std::function<std::optional<FakeReply>(const FakeRequest&)> hook);
  void on_chunk(std::function<std::optional<FakeReply>(const FakeChunk&)> hook);

  static FakeReply error_reply(int status, const std::string& message);

 private:
  struct Session {
    FakeUpload info;
    std::string content;
    std::unique_ptr<Sha256> hash;  // in discard mode
  };

  FakeReply guarded(const FakeRequest& req, const std::function<FakeReply(const FakeRequest&)>& body);
  bool authorised(const FakeRequest& req) const;
  FakeReply list_files(const FakeRequest& req);
  FakeReply get_file(const FakeRequest& req);
  FakeReply create_folder(const FakeRequest& req);
  FakeReply patch_file(const FakeRequest& req);
  FakeReply open_session(const FakeRequest& req);
  FakeReply put_chunk(const FakeRequest& req, const FakeBodyReader& read_body);
  FakeReply token(const FakeRequest& req);
  std::string new_id();  // with mu_ held

  mutable std::mutex mu_;
  std::vector<std::string> tokens_;
  std::map<std::string, GrantHandler> grants_;
  std::vector<std::string> revoked_;
  nlohmann::json user_, quota_;
  std::vector<FakeDriveItem> items_;
  std::size_t page_size_ = 1000;
  std::vector<std::string> deletes_;
  std::map<std::string, Session> sessions_;
  std::string session_base_ = "https://www.googleapis.com";
  bool discard_ = false;
  int next_id_ = 1;
  std::function<std::optional<FakeReply>(const FakeRequest&)> intercept_;
  std::function<std::optional<FakeReply>(const FakeChunk&)> on_chunk_;
};

// The pairs of an application/x-www-form-urlencoded body or query, decoded.
std::map<std::string, std::string> parse_form(const std::string& body);
std::string percent_decode(std::string_view text);

}  // namespace kestrin::test
