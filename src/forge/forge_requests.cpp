/*
 * Builds the API requests for GitHub and GitLab, sends them and turns a refusing status into an
 * EngineError. A caller encodes names with the path functions, wraps the URL with the forge's
 * request function and hands it to engine_fetch together with a status mapping. The mapping runs
 * on the reply's head, before the body, so an error reply is dropped without being read. Nothing
 * here keeps state between calls.
 */
#include "forge/forge_requests.hpp"

#include <charconv>
#include <limits>

#include "model/text.hpp"

namespace kestrin {
HttpClientOptions engine_client_options() {
  HttpClientOptions o;
  o.connect_timeout = std::chrono::seconds(15);
  // This bounds the silence between bytes, not the whole transfer; the requests below carry their
  // own total limit.
  o.read_timeout = std::chrono::seconds(90);
  o.idle_timeout = std::chrono::seconds(60);
  o.max_redirects = 8;
  return o;
}

HttpRequest github_request(std::string url, const std::optional<std::string>& token) {
  HttpRequest r;
  r.url = std::move(url);
  r.user_agent = std::string(kApiUserAgent);
  r.time_limit = kApiTimeLimit;
  r.set_header("Accept", "application/vnd.github+json");
  r.set_header("X-GitHub-Api-Version", "2022-11-28");
  // The last argument marks the value as a credential, which HttpClient::send leaves out once a
  // redirect leads to another origin.
  if (token) r.set_header("Authorization", "Bearer " + *token, true);
  return r;
}

HttpRequest gitlab_request(std::string url, const std::optional<std::string>& token) {
  HttpRequest r;
  r.url = std::move(url);
  r.user_agent = std::string(kApiUserAgent);
  r.time_limit = kApiTimeLimit;
  if (token) r.set_header("PRIVATE-TOKEN", *token, true);
  return r;
}

std::optional<std::chrono::system_clock::time_point> ratelimit_reset_time(std::string_view value) {
  if (value.empty()) return std::nullopt;
  for (unsigned char c : value)
    if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return std::nullopt;
  std::string_view digits = value;
  bool negative = false;
  // One sign is accepted: "+60" means the same as "60", and "-60" is a minute before 1970. A sign
  // alone gives no time.
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // Parsed as a magnitude first so that the most negative count still fits.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // A count beyond 64 bits is reported by from_chars as out of range and ends here rather than
  // wrapping around.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  // The clock counts finer than seconds; counts it cannot hold give no time.
  using Clock = std::chrono::system_clock;
  constexpr int64_t kClockMaxSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
  // Without this bound the conversion to clock ticks below could overflow. A 64-bit clock counting
  // nanoseconds holds 9,223,372,036 seconds, so "9223372037" gives none.
  if (magnitude > static_cast<uint64_t>(kClockMaxSeconds)) return std::nullopt;
  int64_t seconds = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(seconds)));
}

std::optional<EngineError> github_status_error(const HttpResponseHead& reply) {
  const int s = reply.status;
  // 304 passes as success because it answers a conditional request; the caller must look at the
  // status before it uses the body.
  if ((s >= 200 && s <= 299) || s == 304) return std::nullopt;
  auto reset = [&] {
    const std::string* v = reply.header("x-ratelimit-reset");
    return v ? ratelimit_reset_time(*v) : std::nullopt;
  };
  if (s == 403) {
    const std::string* remaining = reply.header("x-ratelimit-remaining");
    // A 403 means the rate limit only when no requests remain; with another count, or without the
    // header, it stays a plain HTTP status error.
    if (remaining && *remaining == "0") return EngineError::rate_limited(reset());
    return EngineError::http_status(403);
  }
  if (s == 429) return EngineError::rate_limited(reset());
  if (s == 404) return EngineError::not_found();
  return EngineError::http_status(static_cast<uint16_t>(s));
}

// Unlike the GitHub mapping, this one treats 304 as an error and gives a rate limit without a
// reset time, since it sees only the status.
std::optional<EngineError> gitlab_status_error(int status) {
  if (status >= 200 && status <= 299) return std::nullopt;
  if (status == 401)
    return EngineError::message(pick_text("Das GitLab-Token ist ungültig oder abgelaufen.",
                                          "The GitLab token is invalid or has expired."));
  if (status == 403)
    return EngineError::message(pick_text("Keine Berechtigung – dem GitLab-Token fehlt das Recht „read_api“.",
                                          "No permission – the GitLab token lacks the “read_api” scope."));
  if (status == 404) return EngineError::not_found();
  if (status == 429) return EngineError::rate_limited();
  return EngineError::http_status(static_cast<uint16_t>(status));
}

Result<HttpResponse, EngineError> engine_fetch(HttpClient& client, const HttpRequest& request,
                                               const StatusMapping& status_error, size_t max_body) {
  HttpResponse out;
  std::optional<EngineError> refused;
  bool too_big = false;
  HttpHandlers handlers;
  handlers.on_head = [&](const HttpResponseHead& head) {
    // Returning false stops the transfer, so the reason is kept outside the handler for use after
    // send() returns. Redirects that are followed never get here.
    refused = status_error(head);
    return !refused;
  };
  handlers.on_data = [&](std::string_view piece) {
    // Checked before appending, so the body never grows past max_body; a body of exactly that size
    // is accepted.
    if (out.body.size() + piece.size() > max_body) {
      too_big = true;
      return false;
    }
    out.body.append(piece);
    return true;
  };
  auto head = client.send(request, handlers);
  // Both flags come before the transport error: stopping from a handler makes send() fail as well,
  // and that error would hide the real reason.
  if (refused) return fail(std::move(*refused));
  if (too_big)
    return fail(offline_error(
        HttpError{"reading the reply of " + request.url.substr(0, request.url.find('?')) + " failed",
                  {"the reply is larger than " + std::to_string(max_body) + " bytes"}}));
  if (!head) return fail(offline_error(head.error()));
  out.head = std::move(head.value());
  return out;
}

namespace {

// "." and ".." are left alone by percent-encoding, but the HTTP layer removes
// such segments together with the one before them ("/users/../user/repos"
// would become "/user/repos"); written encoded they stay names.
std::string encode_segment(std::string_view segment) {
  if (segment == ".") return "%2E";
  if (segment == "..") return "%2E%2E";
  return percent_encode(segment);
}

}  // namespace

std::string path_segments(std::string_view path) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    // When no slash is left, npos serves as the length and takes the rest. "group/../x" becomes
    // "group/%2E%2E/x", and a trailing slash is kept with an empty last segment.
    out += encode_segment(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

// The dot rule holds for the whole path here: ".." is encoded, while dots inside "a/../b" are no
// segment of their own once the slashes are encoded.
std::string path_as_one_segment(std::string_view path) { return encode_segment(path); }

}  // namespace kestrin
