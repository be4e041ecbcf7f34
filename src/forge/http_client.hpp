#pragma once
// The one HTTP layer of the program, on libcurl. Every client of the program
// (the engine's shared client, forge clients, Drive, the AI API) is an
// HttpClient; its rules hold for all of them: redirects are followed here, not
// by libcurl, so that credential headers never travel to another origin.
// A request can turn redirects off, for services that answer with a redirect
// status that means something else (Drive's "308 Resume Incomplete").
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/result.hpp"

namespace kestrin {

// Where tests send traffic. Set once before requests start (tests set it in a
// fixture); the default sends everything to the real hosts.
struct NetworkSeams {
  // Lower-case host name → loopback port: connections to that host (any port)
  // go to 127.0.0.1 on that port, with the host's own name for TLS.
  std::map<std::string, uint16_t> loopback_routes;
  // A PEM file of the certificates trusted instead of the system's roots: a
  // test trusts its own CA alone, so nothing it sends to a real host by
  // mistake gets through, and a new connection does not load every root.
  std::string ca_file;
  // Caps every request's whole-exchange time limit, so tests can shorten the
  // limits that requests set for themselves.
  std::optional<std::chrono::milliseconds> time_limit_cap;
};
void set_network_seams(NetworkSeams seams);
NetworkSeams network_seams();

struct HttpHeader {
  std::string name;
  std::string value;
  // Not sent again after a redirect to another scheme, host or port.
  // Authorization, Proxy-Authorization and PRIVATE-TOKEN always count as credentials.
  bool credential = false;
};

// A request body read piece by piece where it lies (a buffer, a file) instead
// of a copy in HttpRequest::body. It is sent with Content-Length set to
// `length`, never chunked.
struct HttpBodySource {
  std::uint64_t length = 0;
  // Copies up to `size` bytes of the body, starting `offset` bytes into it, to
  // `into` and gives the number copied, which may be fewer than asked but not
  // 0 before the body's end. None (a failed read) ends the transfer: send()
  // fails with `stopped` set, and the source knows why. Reads come from any
  // offset: a redirect that repeats the request starts again at 0, and libcurl
  // rewinds when it must resend on a new connection.
  std::function<std::optional<std::size_t>(std::uint64_t offset, char* into, std::size_t size)> read_at;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::string user_agent;  // empty: no User-Agent header
  // Whole exchange, from connecting until the body is read, across redirects.
  // None: the client's overall time-out, if it has one.
  std::optional<std::chrono::milliseconds> time_limit;
  // How long the exchange may go without data from the server (whole seconds). None: the client's
  // read_timeout. A reply that is only sent once the server has done its work (an AI answer) waits longer
  // than the client allows its other requests.
  std::optional<std::chrono::seconds> no_data_limit;
  std::optional<std::string> body;  // sent as is; the caller sets Content-Type
  // Instead of `body` (set at most one of them); the caller sets Content-Type.
  // The source must outlive send().
  std::optional<HttpBodySource> body_source;
  // False: a redirect status is the final reply like any other, its Location
  // left to the caller.
  bool follow_redirects = true;
  // A connection of its own, opened for this request and closed after it. On
  // a reused connection that dies before any answer, libcurl sends the
  // request again on a new one; a request the service may already have acted
  // on (and billed) must go out once, and fail when its connection drops.
  bool own_connection = false;

  // Replaces every header of that name (letter case ignored).
  void set_header(std::string name, std::string value, bool credential = false);
  const HttpHeader* find_header(std::string_view name) const;
};

struct HttpResponseHead {
  int status = 0;
  std::vector<HttpHeader> headers;  // of the final reply, values without surrounding blanks
  std::string url;                  // after redirects

  // The first header of that name (letter case ignored), or none.
  const std::string* header(std::string_view name) const;
};

struct HttpResponse {
  HttpResponseHead head;
  std::string body;
};

// A failed exchange. `text` says what failed; `causes` go from the direct
// cause down to the deepest one (libcurl's code text, then its detail, which
// usually holds the operating system's text).
struct HttpError {
  std::string text;
  std::vector<std::string> causes;
  // The caller's own callback ended the transfer (cancelled, refused reply,
  // enough read); then the caller knows why and `text` only says so.
  bool stopped = false;
  // libcurl's code when the transfer itself failed (a CURLcode); 0 otherwise.
  int curl_code = 0;
  // The final reply's head had arrived: the server answered, and its body is what failed (or was refused).
  bool replied = false;
};

// The error's text and its causes joined with ": ", as one line for a message or the log.
std::string http_error_text(const HttpError& error);

// What a caller does with a reply as it arrives. Each callback may return
// false to end the transfer at once; send() then fails with `stopped` set.
struct HttpHandlers {
  // The final reply's status and headers, before any of its body.
  std::function<bool(const HttpResponseHead&)> on_head;
  // Each piece of the body as it arrives.
  std::function<bool(std::string_view)> on_data;
  // Called often while the exchange runs, also while waiting; for cancellation.
  std::function<bool()> keep_going;
};

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{15'000};  // name lookup, TCP and TLS
  // The exchange fails when no data arrives for this long (whole seconds).
  std::chrono::seconds read_timeout{90};
  std::chrono::seconds idle_timeout{60};  // pooled connections idle this long are closed
  int max_redirects = 8;
  std::string user_agent;  // for requests that name none
  // For requests without a time limit of their own; none: unbounded.
  std::optional<std::chrono::milliseconds> overall_timeout;
};

// Scheme, host and port of an address (the scheme's default port when none is given), scheme and host in
// ASCII lower case; none for an address that does not parse.
struct UrlOrigin {
  std::string scheme, host, port;
  bool operator==(const UrlOrigin&) const = default;
};
std::optional<UrlOrigin> url_origin(const std::string& url);

// Thread-safe; many threads send at once. Each transfer runs on an easy handle
// taken from a pool (one thread at a time per handle, so its connections are
// reused by later requests); the handles share only DNS answers and TLS
// sessions, because libcurl cannot share a connection cache between threads.
class HttpClient {
 public:
  static Result<std::shared_ptr<HttpClient>, std::string> create(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpClientOptions& options() const { return options_; }

  // Sends the request and streams the final reply through `handlers`;
  // gives the final reply's head.
  Result<HttpResponseHead, HttpError> send(const HttpRequest& request, const HttpHandlers& handlers);
  // Sends the request and keeps the whole body; a body over `max_body` bytes fails (as replied).
  Result<HttpResponse, HttpError> fetch(const HttpRequest& request, size_t max_body = 64u << 20);

  // Ends the connections kept for later requests; transfers in flight keep
  // theirs. For a client that lives as long as the process (the Google one),
  // whose peers can go away before it does.
  void close_idle_connections();

  struct Impl;

 private:
  explicit HttpClient(HttpClientOptions options);
  HttpClientOptions options_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrin
