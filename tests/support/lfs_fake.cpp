/*
 * Plays both halves of Git LFS from memory: batch() on the git server tells a client where each
 * object goes or lies, and the object server takes and gives the bytes at that address. Both
 * halves and add_object() work on store_ under mu_, so an object a test adds can be downloaded at
 * once, and an uploaded one is visible to has(). Objects are keyed by their hash alone, so all
 * served repositories share them.
 */
#include "support/lfs_fake.hpp"

#include <openssl/sha.h>

#include <nlohmann/json.hpp>

namespace kestrin::test {

namespace {

constexpr std::string_view kBatchSuffix = "/info/lfs/objects/batch";
constexpr std::string_view kObjectsPath = "/objects/";

FakeReply lfs_json(const nlohmann::json& value, int status = 200) {
  FakeReply reply = FakeReply::json(value.dump(), status);
  reply.content_type = "application/vnd.git-lfs+json";
  return reply;
}

}  // namespace

LfsFake::LfsFake(FakeServer& git_server) : git_server_(git_server) {
  objects_.on("GET", std::string(kObjectsPath) + "*", [this](const FakeRequest& req) {
    // What follows the nine characters of "/objects/" is the oid, so "/objects/ab12" looks up
    // "ab12".
    const std::string oid = req.path().substr(kObjectsPath.size());
    std::lock_guard lock(mu_);
    const auto it = store_.find(oid);
    if (it == store_.end()) return FakeReply::text("no such object", 404);
    FakeReply reply = FakeReply::text(it->second);
    reply.content_type = "application/octet-stream";
    return reply;
  });
  objects_.on("PUT", std::string(kObjectsPath) + "*", [this](const FakeRequest& req) {
    const std::string oid = req.path().substr(kObjectsPath.size());
    // Checked before storing, so that every key in store_ is the hash of its content. Hashing
    // comes before the lock, so a large body does not hold up other requests.
    if (oid_of(req.body) != oid) return FakeReply::text("content does not match its oid", 422);
    std::lock_guard lock(mu_);
    store_[oid] = req.body;
    return FakeReply::text("");
  });
}

void LfsFake::serve(const std::string& host, const std::string& repo) {
  // Tried before the git backend's own route for the repository (later routes first).
  git_server_.on(
      "POST", "/" + repo + ".git/info/lfs/*",
      [this](const FakeRequest& req) {
        if (!req.path().ends_with(kBatchSuffix)) return lfs_json({{"message", "not supported"}}, 404);
        return batch(req);
      },
      host);
}

FakeReply LfsFake::batch(const FakeRequest& request) {
  // With exceptions turned off, broken JSON gives a discarded value, which is not an object and so
  // ends in the 422 below.
  const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("objects") || !body["objects"].is_array())
    return lfs_json({{"message", "malformed batch request"}}, 422);
  // Any other operation, or none, is handled as a download.
  const bool upload = body.value("operation", "") == "upload";
  const std::string base = "https://127.0.0.1:" + std::to_string(objects_.port()) + std::string(kObjectsPath);
  nlohmann::json objects = nlohmann::json::array();
  std::lock_guard lock(mu_);
  for (const auto& wanted : body["objects"]) {
    const std::string oid = wanted.value("oid", "");
    nlohmann::json answer = {{"oid", oid}, {"size", wanted.value("size", 0)}, {"authenticated", true}};
    const bool held = store_.contains(oid);
    if (upload) {
      // An upload entry without actions tells the client that the object is already there and need
      // not be sent. A missing download gets an error of its own, while the reply as a whole stays
      // 200.
      if (!held) answer["actions"] = {{"upload", {{"href", base + oid}}}};
    } else if (held) {
      answer["actions"] = {{"download", {{"href", base + oid}}}};
    } else {
      answer["error"] = {{"code", 404}, {"message", "Object does not exist"}};
    }
    objects.push_back(std::move(answer));
  }
  return lfs_json({{"transfer", "basic"}, {"objects", std::move(objects)}});
}

std::string LfsFake::add_object(const std::string& content) {
  const std::string oid = oid_of(content);
  {
    std::lock_guard lock(mu_);
    store_[oid] = content;
  }
  // The size counts bytes and must match the stored content: "hello" ends the pointer with "size
  // 5".
  return "version https://git-lfs.github.com/spec/v1\noid sha256:" + oid + "\nsize " +
         std::to_string(content.size()) + "\n";
}

bool LfsFake::has(const std::string& oid) const {
  std::lock_guard lock(mu_);
  return store_.contains(oid);
}

std::string LfsFake::oid_of(const std::string& content) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : digest) {
    // High half first, so byte 0x2f becomes "2f" and the 32 bytes give 64 digits.
    hex += kHex[b >> 4];
    hex += kHex[b & 0xF];
  }
  return hex;
}

// Picks by path alone, so requests for every repository are included, refused ones too.
std::vector<FakeRequest> LfsFake::batch_requests() const {
  std::vector<FakeRequest> out;
  for (const FakeRequest& r : git_server_.requests())
    if (r.path().ends_with(kBatchSuffix)) out.push_back(r);
  return out;
}

}  // namespace kestrin::test
