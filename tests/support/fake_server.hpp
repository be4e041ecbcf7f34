#pragma once
// A scriptable HTTPS server on 127.0.0.1 standing in for GitHub, GitLab,
// Google and the AI API. It answers under the real host names (the test CA
// covers them); FakeNetwork routes the HTTP layer to it. HTTP/1.1 only.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "forge/http_client.hpp"
#include "model/services.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::test {

struct FakeRequest {
  std::string method;
  std::string target;  // as sent: path and query, still percent-encoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  bool has_header(const std::string& name) const;
  std::string header(const std::string& name) const;  // first of that name, or empty
  std::string host() const;                           // the Host header without a port
  std::string path() const;                           // target up to "?"
};

struct FakeReply {
  int status = 200;  // a code cpp-httplib has a reason phrase for (it drops the connection otherwise)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type = "application/json";
  bool chunked = false;                      // Transfer-Encoding chunked instead of Content-Length
  size_t piece_size = 0;                     // written in pieces of this size (0: one piece)
  std::chrono::milliseconds delay{0};        // before the head is sent
  std::chrono::milliseconds piece_delay{0};  // between pieces
  std::optional<size_t> drop_after;          // the connection closes after this many body bytes
  bool hang_up = false;                      // see hung_up()

  static FakeReply json(std::string body, int status = 200);
  static FakeReply text(std::string body, int status = 200);
  static FakeReply redirect(std::string location, int status = 302);
  // No valid reply at all: the client gets a status line it must reject and
  // fails as it would on a dropped connection, before any status.
  static FakeReply dropped();
  // The connection closes once the request has been read, before a single byte of a reply: a server that
  // took the request and went away.
  static FakeReply hung_up();
  FakeReply& header(std::string name, std::string value);
};

using FakeHandler = std::function<FakeReply(const FakeRequest&)>;
// Hands each piece of a request body to `piece` as it arrives; false when the
// connection broke or `piece` said stop.
using FakeBodyReader = std::function<bool(const std::function<bool(std::string_view)>& piece)>;
// For bodies too large to keep: gets the request without its body and reads
// the body itself (or leaves it unread).
using FakeStreamHandler = std::function<FakeReply(const FakeRequest&, const FakeBodyReader&)>;

class FakeServer {
 public:
  FakeServer();
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  uint16_t port() const { return port_; }

  // Answers `method` on the raw target `target` (exact, query included; a
  // trailing "*" makes it a prefix), for any host or only for `host`. Later
  // routes are tried first. Unrouted requests get 404.
  void on(std::string method, std::string target, FakeHandler handler, std::string host = {});
  void on(std::string method, std::string target, FakeReply reply, std::string host = {});
  // Like on(), for PUT requests whose body the handler reads piece by piece;
  // such requests are recorded without their body.
  void on_stream_put(std::string target, FakeStreamHandler handler, std::string host = {});
  // The same for POST or PUT.
  void on_stream(std::string method, std::string target, FakeStreamHandler handler, std::string host = {});

  // How long the server waits for the next request on a kept-alive
  // connection and for the next piece of a request (5 s each unless set):
  // git's HTTP push of thousands of new refs computes longer than that
  // between reading the refs and sending its request on the same
  // connection. Set it before the first request.
  void set_idle_timeout(std::chrono::seconds timeout);

  std::vector<FakeRequest> requests() const;
  void clear_requests();
  int in_flight() const { return in_flight_.load(); }
  int max_in_flight() const { return max_in_flight_.load(); }
  // For handlers that must see other requests arrive: waits until `n` have
  // been in flight at the same time.
  bool wait_for_in_flight(int n, std::chrono::milliseconds timeout) const;

 private:
  struct Route {
    std::string method, target, host;
    FakeHandler handler;
    FakeStreamHandler stream;  // set instead of `handler` for on_stream_put
  };
  const Route* find_route(const FakeRequest& req) const;  // call with routes_mu_ held
  // Sleeps, but wakes at once when the server stops; false then.
  bool pause(std::chrono::milliseconds d) const;
  FakeReply answer(const FakeRequest& req);
  void serve(const void* request, void* response, const void* reader);
  void respond(FakeReply reply, void* response, std::shared_ptr<void> guard);

  class Tls;
  std::unique_ptr<Tls> server_;
  std::thread thread_;
  uint16_t port_ = 0;

  mutable std::mutex routes_mu_;
  std::vector<Route> routes_;
  mutable std::mutex requests_mu_;
  std::vector<FakeRequest> requests_;

  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
  mutable std::mutex wake_mu_;
  mutable std::condition_variable wake_;
  bool stopping_ = false;  // guarded by wake_mu_
};

// A loopback port nobody listens on (one just bound and let go), for refused connections.
uint16_t unused_loopback_port();

// For the rest of the process, sends every fake host name to `port` on 127.0.0.1 (no test CA, no git):
// for the test and benchmark programs that a test starts with a port where nothing answers.
void route_fake_hosts_to(uint16_t port);

// For its lifetime, points the HTTP layer at `server` (every fake host name
// routed to its port, the test CA trusted) and the service addresses at their
// defaults, which the routes then serve; restores both afterwards.
//
// Git is pointed there too, through its environment: GIT_CONFIG_GLOBAL names
// a file with "http.curloptResolve={host}:{port}:127.0.0.1" for every fake
// host (git addresses carry that port, see git_origin), GIT_SSL_CAINFO the
// test CA and GIT_CONFIG_NOSYSTEM keeps the machine's git configuration out.
class FakeNetwork {
 public:
  explicit FakeNetwork(const FakeServer& server,
                       std::optional<std::chrono::milliseconds> time_limit_cap = std::nullopt);
  // The same for a server on `port` that runs elsewhere (a benchmark's child process).
  explicit FakeNetwork(uint16_t port, std::optional<std::chrono::milliseconds> time_limit_cap = std::nullopt);
  ~FakeNetwork();

 private:
  NetworkSeams saved_seams_;
  ServiceAddresses saved_services_;
  TempDir git_dir_;
  ScopedEnv git_env_;
};

}  // namespace kestrin::test
