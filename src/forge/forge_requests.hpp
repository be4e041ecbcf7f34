#pragma once
// The REST requests the backup engine makes on its shared HTTP client: the
// forge-specific headers, and the mappings of a reply's status to an
// EngineError.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "forge/engine_error.hpp"
#include "forge/http_client.hpp"
#include "model/result.hpp"

namespace kestrin {

inline constexpr std::string_view kApiUserAgent = "Kestrin/2.1.0";
inline constexpr std::chrono::seconds kApiTimeLimit{20};

// Settings of the engine's one shared client.
HttpClientOptions engine_client_options();

// Unsent GET requests with the forge's headers; a token adds its credential
// header, no token adds none. Callers may replace the 20-second time limit.
HttpRequest github_request(std::string url, const std::optional<std::string>& token);
HttpRequest gitlab_request(std::string url, const std::optional<std::string>& token);

// None is success.
std::optional<EngineError> github_status_error(const HttpResponseHead& reply);
std::optional<EngineError> gitlab_status_error(int status);

// The value of "x-ratelimit-reset" (seconds since 1970 UTC) as a time, or none
// when it is not a plain decimal count the clock can hold.
std::optional<std::chrono::system_clock::time_point> ratelimit_reset_time(std::string_view value);

// Sends the request, lets `status_error` decide on the reply's head and only
// on success reads the body (at most `max_body` bytes). Transport failures
// and broken bodies become Offline.
using StatusMapping = std::function<std::optional<EngineError>(const HttpResponseHead&)>;
Result<HttpResponse, EngineError> engine_fetch(HttpClient& client, const HttpRequest& request,
                                               const StatusMapping& status_error,
                                               size_t max_body = 64u << 20);

// Names from commands and records put into a request path: every
// "/"-separated segment percent-encoded, the slashes kept ("group/sub" stays
// two segments) …
std::string path_segments(std::string_view path);
// … or the whole path as one segment, slashes as "%2F" (GitLab's project and
// group ids after "/api/v4/projects/" and "/api/v4/groups/").
std::string path_as_one_segment(std::string_view path);

}  // namespace kestrin
