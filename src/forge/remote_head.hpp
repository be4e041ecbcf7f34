#pragma once
// A repository's branch heads and default branch, read from the git
// smart-HTTP ref advertisement (what git fetches before a clone), so that a
// check costs no REST request.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "forge/engine_error.hpp"
#include "forge/http_client.hpp"
#include "model/result.hpp"

namespace kestrin {

struct RemoteHeads {
  std::vector<std::pair<std::string, std::string>> heads;  // (branch, commit id) in the order received
  std::string defaultBranch;
};

// The value of the first pair whose name is byte for byte `name`.
std::optional<std::string> find_ref_value(const std::vector<std::pair<std::string, std::string>>& pairs,
                                          std::string_view name);

inline constexpr std::string_view kGitUserAgent = "git/2.47.0 (Kestrin)";
inline constexpr std::chrono::seconds kRemoteHeadTimeLimit{40};
// Bytes held unparsed (since the buffer was last empty) before the reader gives up.
inline constexpr size_t kMaxAdvertisementBuffer = 32u << 20;
// Branch heads kept of one advertisement; a forge sending more is not believed.
inline constexpr size_t kMaxRemoteHeads = 100'000;

// Reads the pkt-line framed advertisement piece by piece, as it arrives.
class RefAdvertisementReader {
 public:
  // True when nothing more needs to be read: the branches are behind us.
  Result<bool, EngineError> feed(std::string_view piece);
  // At the end of the body (or after feed said true).
  Result<RemoteHeads, EngineError> finish() const;

 private:
  Status<EngineError> parse();
  std::string buffer_;
  size_t pos_ = 0;
  bool done_ = false;
  RemoteHeads result_;
  std::optional<std::string> symref_head_;
};

// The unsent request: Basic authentication with the token as password, user
// "x-access-token" on the public GitHub host and "oauth2" elsewhere.
HttpRequest remote_head_request(const std::string& host, const std::string& owner, const std::string& name,
                                const std::optional<std::string>& token);

Result<RemoteHeads, EngineError> read_remote_head(HttpClient& client, const std::string& host,
                                                  const std::string& owner, const std::string& name,
                                                  const std::optional<std::string>& token);

}  // namespace kestrin
