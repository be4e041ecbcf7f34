#pragma once
// The layer between the Drive backup and Google's web services: the one HTTP
// client of every Google request, the OAuth client the program presents, the
// access tokens held in memory, and the German texts every Google failure
// becomes. The Drive REST calls (drive_api.hpp) and the upload build on it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/engine_state.hpp"
#include "forge/http_client.hpp"
#include "model/clock.hpp"
#include "model/result.hpp"
#include "model/secret_store.hpp"

namespace kestrin {

inline constexpr std::string_view kGoogleUserAgent = "Kestrin/2.1.0";

// The one client of every Google request, made on first use (once, also when
// several threads ask at the same moment) and kept for the life of the
// process, so that its connections are pooled across calls. Connect time-out
// 20 s, every request 120 s unless it names a limit of its own.
HttpClient& google_http_client();
// The options it is made with.
HttpClientOptions google_client_options();

// The OAuth client presented to Google.
struct GoogleClient {
  std::string client_id;
  std::string client_secret;
  bool own = false;  // the user's own client rather than the built-in one

  bool operator==(const GoogleClient&) const = default;
};

// The secret-store key of a Drive account's refresh token: "drive:" and the account id.
inline std::string drive_secret_key(std::string_view account_id) {
  return "drive:" + std::string(account_id);
}

// The secret-store key of the user's own client's secret.
inline constexpr std::string_view kGoogleClientSecretKey = "google-client-secret";

// The client the build carries (empty when it carries none).
GoogleClient builtin_google_client();

// The user's own client when it is complete (googleClientId not blank and its
// secret stored); none when it is not; the secret store's failure to answer
// when the identifier is set but its secret could not be read.
Result<std::optional<GoogleClient>, SecretRead::Kind> own_google_client(EngineState& state);

// The user's own client when the setting googleClientId is not blank and the
// secret store holds its secret, else the built-in one (which may be empty when
// the build carries none). Reads the secret store; never fails.
GoogleClient google_client_config(EngineState& state);

// The client for a request that must not go out with the wrong one (a new
// sign-in): the same choice, but with googleClientId set and the secret store
// unreadable it fails with keyring_locked_text() instead of falling back to the
// built-in client, and it fails with no_google_client_text() when the choice
// would be a built-in client the build does not carry.
Result<GoogleClient> usable_google_client(EngineState& state);

// "The system keyring is locked or unavailable – please unlock it and try
// again.", in the current language.
std::string keyring_locked_text();
// The build has no built-in client and the user's own is incomplete.
std::string no_google_client_text();

// Short-lived access tokens by Drive account id, in memory only. An entry is
// used while the clock is before its expiry; an expired one stays until it is
// replaced.
class AccessTokenCache {
 public:
  void put(const std::string& account_id, std::string token, std::chrono::steady_clock::time_point expiry);
  // The token while `now` is before its expiry.
  std::optional<std::string> usable(const std::string& account_id,
                                    std::chrono::steady_clock::time_point now) const;
  void remove(const std::string& account_id);
  // Removes the account's entry only while it still holds `token`: one pass that found the token refused
  // does not drop the new one another pass has fetched meanwhile.
  void drop(const std::string& account_id, const std::string& token);

 private:
  struct Entry {
    std::string token;
    std::chrono::steady_clock::time_point expiry;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// The process's one cache.
AccessTokenCache& access_token_cache();

// Stores the token for the account, expiring 120 s before Google's lifetime
// ends (at once when the lifetime is shorter), on the clock's monotonic time.
void cache_access_token(const Clock& clock, const std::string& account_id, std::string token,
                        std::uint64_t lifetime_seconds);

// Each pair as key "=" value with the value percent-encoded (a blank as %20),
// joined by "&" in the given order; keys are fixed ASCII names and go as they are.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

// The German text of a Google reply that is not a success, from its status and
// its body (null when it was no JSON).
std::string google_error_text(std::uint16_t status, const nlohmann::json& body);
// The text of status 401, whatever the body: Google refused the access token.
std::string google_refused_access_text();

// The German text of a request that got no reply. It never holds an address:
// a session address or a query may carry what authorises a request.
std::string google_network_error_text(const HttpError& error);

// "Kein Zugangsschlüssel erhalten."
std::string no_access_token_text();

// `count` bytes from the operating system's random source. Should that source
// fail, the process stops: nothing else would do for the sign-in's secrets.
std::vector<std::uint8_t> oauth_random_bytes(std::size_t count);

// Revokes an access or refresh token at Google and waits for the reply; the
// reply and any failure are ignored.
void revoke_google_token(const std::string& token);

// The service addresses of the requests.
std::string drive_api_url();     // ".../drive/v3"
std::string drive_upload_url();  // ".../upload/drive/v3/files"
std::string google_token_url();
std::string google_revoke_url();
std::string google_auth_url();  // the consent page of the sign-in
// The scope that lets the program see and change only the files it made:
// the Drive API host's address and "/auth/drive.file".
std::string google_drive_file_scope();

// A reply of Google: its status and headers, and its body read as JSON. A body
// that is empty, is not JSON or breaks off reads as null.
struct GoogleReply {
  HttpResponseHead head;
  nlohmann::json body;
};

// Sends a request on the Google client. It fails only when no reply status
// arrived (or the caller's keep_going ended it); a reply whose body breaks off
// is a reply with a null body.
Result<GoogleReply, HttpError> google_exchange(const HttpRequest& request,
                                               const std::function<bool()>& keep_going = {});

// POSTs the pairs as an application/x-www-form-urlencoded body (form_urlencode)
// to `url` through google_exchange: the token grants and the revocation. What
// travels here (codes, verifiers, client secrets, tokens) goes only in the body.
Result<GoogleReply, HttpError> google_post_form(
    const std::string& url, const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace kestrin
