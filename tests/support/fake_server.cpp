/*
 * Runs a cpp-httplib TLS server on a loopback port in its own thread and answers from a list of
 * routes. Requests enter serve, which copies each into a FakeRequest, records it, finds its route
 * and passes the reply to respond, which writes it whole, in pieces or cut short. Handlers run on
 * pool threads, so routes, records and the stop flag each have a mutex, and no handler is called
 * with one held. FakeNetwork points the program's HTTP layer and git at that port and puts the
 * former settings back when it ends.
 */
#include "support/fake_server.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "support/test_ca.hpp"

namespace kestrin::test {
namespace {

bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Counts a request as in flight from its arrival until its reply is written.
class InFlight {
 public:
  InFlight(std::atomic<int>& now, std::atomic<int>& max) : now_(now) {
    int n = ++now_;
    int seen = max.load();
    // A failed exchange reloads seen, so the loop ends as soon as this thread has stored n or
    // another has stored at least as much.
    while (n > seen && !max.compare_exchange_weak(seen, n)) {
    }
  }
  ~InFlight() { --now_; }

 private:
  std::atomic<int>& now_;
};

// Shuts the server's end of the connection from `remote_port` to `local_port` down, so that nothing more is
// read or written on it; cpp-httplib gives no handler its socket, so the socket is found among the
// process's descriptors by its two ports.
void hang_up(int local_port, int remote_port) {
  // cpp-httplib still writes its reply into the shut socket, which must not end the test program.
  static std::once_flag quiet_pipes;
  std::call_once(quiet_pipes, [] { ::signal(SIGPIPE, SIG_IGN); });
  auto port_of = [](int fd, bool peer) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                        : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return rc == 0 && addr.sin_family == AF_INET ? ntohs(addr.sin_port) : -1;
  };
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    // Both ports are needed, in this order: other accepted connections share the local port, and a
    // client in the same process has a socket with the two swapped.
    if (port_of(fd, false) == local_port && port_of(fd, true) == remote_port) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

}  // namespace

// svr_sock_ is protected in cpp-httplib; the subclass hands it out so that the constructor can
// enlarge the backlog, which needs the socket bind_to_any_port has made.
class FakeServer::Tls : public httplib::SSLServer {
 public:
  using SSLServer::SSLServer;
  int listening_socket() const { return svr_sock_; }
};

bool FakeRequest::has_header(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

std::string FakeRequest::header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return {};
}

std::string FakeRequest::host() const {
  std::string h = header("Host");
  // An IPv6 literal has colons of its own, so it is cut after the bracket: "[::1]:443" gives
  // "[::1]", while "localhost:443" goes on to the next line and gives "localhost".
  if (!h.empty() && h.front() == '[') return h.substr(0, h.find(']') + 1);
  return h.substr(0, h.find(':'));
}

std::string FakeRequest::path() const { return target.substr(0, target.find('?')); }

FakeReply FakeReply::json(std::string body, int status) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

FakeReply FakeReply::text(std::string body, int status) {
  FakeReply r = json(std::move(body), status);
  r.content_type = "text/plain";
  return r;
}

FakeReply FakeReply::redirect(std::string location, int status) {
  FakeReply r = text("", status);
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

FakeReply FakeReply::dropped() {
  // cpp-httplib writes status 0 as is; clients refuse such a status line and fail without a reply.
  FakeReply r = text("", 0);
  return r;
}

FakeReply FakeReply::hung_up() {
  FakeReply r;
  r.hang_up = true;
  return r;
}

FakeReply& FakeReply::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

FakeServer::FakeServer() {
  const TestCa& ca = test_ca();
  server_ = std::make_unique<Tls>(ca.server_cert, ca.server_key);
  if (!server_->is_valid()) throw std::runtime_error("fake server: TLS setup failed");
  // The default pool is about one thread per core; a fake that capped
  // concurrency would hide the client's own limits.
  server_->new_task_queue = [] { return new httplib::ThreadPool(128); };
  server_->set_keep_alive_max_count(1000);
  server_->set_tcp_nodelay(true);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(&req, &res, nullptr); };
  server_->Get(".*", handler);
  // POST and PUT bodies come through a reader, so that a streaming route can take a body larger than memory.
  auto streaming = [this](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) { serve(&req, &res, &reader); };
  server_->Post(".*", streaming);
  server_->Put(".*", streaming);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  server_->Options(".*", handler);
  int port = server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("fake server: cannot bind");
  port_ = static_cast<uint16_t>(port);
  // cpp-httplib listens with a backlog of 5; connections beyond it wait for a
  // SYN retry (a second or more), which would serialise bursts of requests.
  ::listen(server_->listening_socket(), 512);
  // Waiting until the loop runs lets a test connect at once and keeps a quick destructor from
  // calling stop before there is a loop to end.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeServer::~FakeServer() {
  {
    // Set under the lock that pause checks the flag with, so no waiter misses the wake-up. The
    // waits must be cut short before the join, which would otherwise last until the handlers still
    // sleeping in a delayed reply are through.
    std::lock_guard lock(wake_mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  server_->stop();
  thread_.join();
}

void FakeServer::on(std::string method, std::string target, FakeHandler handler, std::string host) {
  std::lock_guard lock(routes_mu_);
  routes_.push_back({std::move(method), std::move(target), std::move(host), std::move(handler), nullptr});
}

void FakeServer::on_stream_put(std::string target, FakeStreamHandler handler, std::string host) {
  on_stream("PUT", std::move(target), std::move(handler), std::move(host));
}

void FakeServer::on_stream(std::string method, std::string target, FakeStreamHandler handler,
                           std::string host) {
  std::lock_guard lock(routes_mu_);
  routes_.push_back({std::move(method), std::move(target), std::move(host), nullptr, std::move(handler)});
}

void FakeServer::on(std::string method, std::string target, FakeReply reply, std::string host) {
  on(
      std::move(method), std::move(target), [reply](const FakeRequest&) { return reply; }, std::move(host));
}

std::vector<FakeRequest> FakeServer::requests() const {
  std::lock_guard lock(requests_mu_);
  return requests_;
}

void FakeServer::clear_requests() {
  std::lock_guard lock(requests_mu_);
  requests_.clear();
}

void FakeServer::set_idle_timeout(std::chrono::seconds timeout) {
  server_->set_keep_alive_timeout(timeout.count());
  server_->set_read_timeout(timeout);
}

// Goes by the highest number ever in flight at once, not the present one, so an earlier burst that
// reached n satisfies it immediately.
bool FakeServer::wait_for_in_flight(int n, std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (max_in_flight_.load() < n) {
    if (std::chrono::steady_clock::now() >= until || !pause(std::chrono::milliseconds(2))) return false;
  }
  return true;
}

bool FakeServer::pause(std::chrono::milliseconds d) const {
  std::unique_lock lock(wake_mu_);
  // wait_for gives the value of stopping_, hence true after the full time and false when the
  // server is ending; respond then gives up the rest of its reply.
  return !wake_.wait_for(lock, d, [this] { return stopping_; });
}

// Call with routes_mu_ held and copy what is needed before letting go, since a later push_back may
// move the routes. The search runs backwards, so a newer route overrides an older one for the same
// target.
const FakeServer::Route* FakeServer::find_route(const FakeRequest& req) const {
  for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
    if (it->method != req.method) continue;
    if (!it->host.empty() && !iequals(it->host, req.host())) continue;
    bool prefix = !it->target.empty() && it->target.back() == '*';
    bool match = prefix
                     ? req.target.compare(0, it->target.size() - 1, it->target, 0, it->target.size() - 1) == 0
                     : req.target == it->target;
    if (match) return &*it;
  }
  return nullptr;
}

FakeReply FakeServer::answer(const FakeRequest& req) {
  FakeHandler handler;
  {
    // The handler is copied out and called unlocked, so that a slow one does not hold up other
    // requests and one may add routes itself.
    std::lock_guard lock(routes_mu_);
    if (const Route* route = find_route(req); route && route->handler) handler = route->handler;
  }
  if (!handler) return FakeReply::text("no route for " + req.method + " " + req.target, 404);
  return handler(req);
}

void FakeServer::serve(const void* request, void* response, const void* content_reader) {
  const auto& req = *static_cast<const httplib::Request*>(request);
  auto guard = std::make_shared<InFlight>(in_flight_, max_in_flight_);

  FakeRequest seen;
  seen.method = req.method;
  seen.target = req.target;
  for (const auto& [n, v] : req.headers) seen.headers.emplace_back(n, v);

  if (content_reader) {
    // POST and PUT bodies arrive through the reader: a streaming route reads its own, every other one is
    // read whole.
    const auto& reader = *static_cast<const httplib::ContentReader*>(content_reader);
    FakeStreamHandler stream;
    {
      std::lock_guard lock(routes_mu_);
      if (const Route* route = find_route(seen); route && route->stream) stream = route->stream;
    }
    if (stream) {
      {
        // Recorded before the handler reads anything, so requests() shows a streamed request with
        // an empty body.
        std::lock_guard lock(requests_mu_);
        requests_.push_back(seen);
      }
      // Borrows reader, so a handler must not keep read_body beyond its call; a piece that returns
      // false stops the reading.
      FakeBodyReader read_body = [&reader](const std::function<bool(std::string_view)>& piece) {
        return reader([&](const char* data, size_t n) { return piece(std::string_view(data, n)); });
      };
      respond(stream(seen, read_body), response, guard);
      return;
    }
    if (!reader([&](const char* data, size_t n) {
          seen.body.append(data, n);
          return true;
        }))
      return;
  } else {
    seen.body = req.body;
  }
  {
    std::lock_guard lock(requests_mu_);
    requests_.push_back(seen);
  }
  FakeReply reply = answer(seen);
  if (reply.hang_up) {
    hang_up(req.local_port, req.remote_port);
    return;
  }
  respond(std::move(reply), response, guard);
}

void FakeServer::respond(FakeReply reply, void* response, std::shared_ptr<void> guard) {
  auto& res = *static_cast<httplib::Response*>(response);
  if (reply.delay.count() > 0 && !pause(reply.delay)) return;

  res.status = reply.status;
  for (const auto& [n, v] : reply.headers) res.set_header(n, v);
  // These replies have no body by definition; a client would read one as the next reply.
  if (reply.status == 204 || reply.status == 304) return;
  // drop_after is tested for being set, not for its value: a cut after 0 bytes still needs the
  // provider, which fails at its first call.
  if (reply.body.empty() && !reply.chunked && !reply.drop_after) {
    res.set_content("", reply.content_type);
    return;
  }

  // The provider runs after respond has returned and its callable may be copied, so the reply
  // moves into shared storage.
  auto body = std::make_shared<const FakeReply>(std::move(reply));
  // Each call writes one piece; the guard lives in the provider, so the
  // request counts as in flight until its last byte is written.
  auto write_piece = [this, body, guard](size_t offset, httplib::DataSink& sink) {
    // A false return makes cpp-httplib drop the connection. With a body of 10 bytes, piece_size 4
    // and drop_after 6, the pieces are 4 and 2 bytes, and the call at offset 6 fails.
    if (body->drop_after && offset >= *body->drop_after) return false;
    if (offset > 0 && body->piece_delay.count() > 0 && !pause(body->piece_delay)) return false;
    size_t n = body->body.size() - offset;
    if (body->piece_size > 0) n = std::min(n, body->piece_size);
    if (body->drop_after) n = std::min(n, *body->drop_after - offset);
    return sink.write(body->body.data() + offset, n);
  };
  if (body->chunked) {
    res.set_chunked_content_provider(body->content_type,
                                     [body, write_piece](size_t offset, httplib::DataSink& sink) {
                                       // With drop_after set the closing chunk is never sent, so
                                       // the client can tell that the body was cut.
                                       if (offset >= body->body.size() && !body->drop_after) {
                                         sink.done();
                                         return true;
                                       }
                                       return write_piece(offset, sink);
                                     });
  } else {
    // The full size is announced even if drop_after cuts the body, which makes the cut visible to
    // the client.
    res.set_content_provider(
        body->body.size(), body->content_type,
        [write_piece](size_t offset, size_t, httplib::DataSink& sink) { return write_piece(offset, sink); });
  }
}

// Port 0 in the zeroed address lets the kernel choose. The socket is closed again, so the port is
// free on return but not reserved.
uint16_t unused_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("no loopback port to spare");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Replaces all the seams, leaving the others at their defaults, and does not restore them;
// FakeNetwork does.
void route_fake_hosts_to(uint16_t port) {
  NetworkSeams seams;
  for (const auto& host : fake_host_names()) seams.loopback_routes[host] = port;
  set_network_seams(std::move(seams));
}

FakeNetwork::FakeNetwork(const FakeServer& server, std::optional<std::chrono::milliseconds> time_limit_cap)
    : FakeNetwork(server.port(), time_limit_cap) {}

// The former state is read in the initialisers, before the body overwrites it. Objects that
// overlap must end in reverse order, or the older settings come back too early.
FakeNetwork::FakeNetwork(uint16_t port, std::optional<std::chrono::milliseconds> time_limit_cap)
    : saved_seams_(network_seams()), saved_services_(services()) {
  NetworkSeams seams;
  for (const auto& host : fake_host_names()) seams.loopback_routes[host] = port;
  seams.ca_file = test_ca().ca_file.string();
  seams.time_limit_cap = time_limit_cap;
  set_network_seams(std::move(seams));
  set_services(ServiceAddresses{});

  std::string config = "[http]\n";
  for (const auto& host : fake_host_names()) {
    if (host == "127.0.0.1") continue;
    config += "\tcurloptResolve = " + host + ":" + std::to_string(port) + ":127.0.0.1\n";
  }
  config += "[init]\n\tdefaultBranch = main\n";
  git_env_.set("GIT_CONFIG_GLOBAL", git_dir_.write("gitconfig", config).string())
      .set("GIT_SSL_CAINFO", test_ca().ca_file.string())
      .set("GIT_CONFIG_NOSYSTEM", "1");
}

FakeNetwork::~FakeNetwork() {
  set_network_seams(saved_seams_);
  set_services(saved_services_);
}

}  // namespace kestrin::test
