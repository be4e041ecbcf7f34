/*
 * Runs HttpClient against a FakeServer whose replies can be cut into pieces, delayed, redirected
 * or dropped, and checks what the caller gets. The tests work on three levels: send passes head
 * and data to callbacks, fetch returns the collected body, and engine_fetch also turns failures
 * into an EngineError. They cover streaming, stopping, time limits, broken bodies, redirects,
 * uploads, and the reuse and number of connections. Several depend on time: a server delay is set
 * well beyond the limit under test, so that an early return can only come from that limit.
 */
#include "forge/http_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "forge/engine_error.hpp"
#include "forge/forge_requests.hpp"
#include "support/fake_server.hpp"
#include "support/recording_sink.hpp"

namespace kestrin {
namespace {

using test::FakeNetwork;
using test::FakeReply;
using test::FakeRequest;
using test::FakeServer;
using namespace std::chrono_literals;

class HttpClientTest : public ::testing::Test {
 protected:
  FakeServer server;
  // Optional so that a test can take the network down and set it up again with a shorter time
  // limit, while the server keeps running.
  std::optional<FakeNetwork> net{std::in_place, server};
  std::shared_ptr<HttpClient> client = HttpClient::create(engine_client_options()).value();

  // A bare request without the forges' headers, tokens or time limit, for tests that concern the
  // transport alone.
  HttpRequest get(std::string url) {
    HttpRequest r;
    r.url = std::move(url);
    return r;
  }
};

TEST_F(HttpClientTest, StreamsSizedAndChunkedBodiesPieceByPiece) {
  std::string body(300'000, '\0');
  // The pattern repeats every 251 bytes, which does not divide the piece size of 4096. A lost,
  // doubled or swapped piece therefore shifts the bytes and shows in the comparison.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 % 251);
  FakeReply sized = FakeReply::text(body);
  sized.piece_size = 4096;
  // Same bytes and pieces, but sent without a length in advance, so the client has to find the end
  // of the body from the chunks.
  FakeReply chunked = sized;
  chunked.chunked = true;
  server.on("GET", "/sized", sized, "api.github.com");
  server.on("GET", "/chunked", chunked, "api.github.com");

  for (const char* path : {"/sized", "/chunked"}) {
    SCOPED_TRACE(path);
    std::string got;
    int pieces = 0;
    std::optional<int> status_at_head;
    HttpHandlers h;
    h.on_head = [&](const HttpResponseHead& head) {
      status_at_head = head.status;
      // The head must arrive before any data, so that a caller can decide from the status whether
      // it wants the body.
      EXPECT_TRUE(got.empty());
      return true;
    };
    h.on_data = [&](std::string_view piece) {
      got.append(piece);
      ++pieces;
      return true;
    };
    auto head = client->send(get(std::string("https://api.github.com") + path), h);
    ASSERT_TRUE(head.ok()) << head.error().text;
    EXPECT_EQ(head->status, 200);
    // The optional is still empty if on_head was not called, so this checks the call as well as
    // the status.
    EXPECT_EQ(status_at_head, 200);
    EXPECT_EQ(got, body);
    // A client that collected the whole body first would deliver one piece. The exact number
    // depends on the transport and is left open.
    EXPECT_GT(pieces, 1);
  }
}

TEST_F(HttpClientTest, CallbacksEndTheTransferAsStopped) {
  FakeReply slow = FakeReply::text(std::string(100'000, 'x'));
  // 100 pieces with 20 ms between them take about two seconds, which leaves time to stop in the
  // middle.
  slow.piece_size = 1000;
  slow.piece_delay = 20ms;
  server.on("GET", "/slow", slow);
  FakeReply waiting = FakeReply::text("late");
  waiting.delay = 5s;
  server.on("GET", "/waiting", waiting);

  // Refusing the head reads none of the body.
  HttpHandlers refuse;
  // Shared by the first two transfers. The first must leave it at 0, so the second starts counting
  // from there.
  size_t bytes = 0;
  refuse.on_head = [](const HttpResponseHead&) { return false; };
  refuse.on_data = [&](std::string_view p) {
    bytes += p.size();
    return true;
  };
  auto r1 = client->send(get("https://github.com/slow"), refuse);
  ASSERT_FALSE(r1.ok());
  EXPECT_TRUE(r1.error().stopped);
  EXPECT_EQ(bytes, 0u);

  HttpHandlers enough;
  enough.on_data = [&](std::string_view p) {
    bytes += p.size();
    // Returning false ends the transfer once 3000 bytes have come in, about three of the server's
    // pieces. How many bytes one call brings is up to the transport, so the check below only
    // demands less than the whole body.
    return bytes < 3000;
  };
  auto r2 = client->send(get("https://github.com/slow"), enough);
  ASSERT_FALSE(r2.ok());
  EXPECT_TRUE(r2.error().stopped);
  EXPECT_LT(bytes, 100'000u);

  // Cancellation is seen while still waiting for the reply.
  std::atomic<bool> cancel{false};
  HttpHandlers cancellable;
  // Asked while no data flows, which on_data could not do. The flag is atomic because another
  // thread sets it.
  cancellable.keep_going = [&] { return !cancel.load(); };
  auto t0 = std::chrono::steady_clock::now();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel = true;
  });
  auto r3 = client->send(get("https://github.com/waiting"), cancellable);
  // Joined before the first assertion: a failing ASSERT returns at once, and destroying a thread
  // that is still joinable would end the whole program.
  canceller.join();
  ASSERT_FALSE(r3.ok());
  EXPECT_TRUE(r3.error().stopped);
  // The reply would take 5 seconds, so an end before 3 can only come from the cancellation at 100
  // ms.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST_F(HttpClientTest, TimeOutAndRefusedPortAreOfflineWithTheirCauses) {
  FakeReply late = FakeReply::json("{}");
  late.delay = 3s;
  server.on("GET", "/repos/o/r", late);

  // The request's own 20 seconds, shortened by the test seam. On a loaded machine the limit can strike
  // during the TLS handshake already, so only the kind of the cause is fixed.
  net.reset();
  // The limit of 300 ms applies to all requests from here on, the trickling one below included.
  net.emplace(server, 300ms);
  auto t0 = std::chrono::steady_clock::now();
  auto timed_out = engine_fetch(*client, github_request("https://api.github.com/repos/o/r", std::nullopt),
                                github_status_error);
  // The server answers after 3 seconds, so returning within 2 shows that the limit ended the
  // request and not the reply.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().kind(), EngineErrorKind::Offline);
  // A search with rfind at position 0 is a test for a prefix. The text after the curl code depends
  // on how far the request had come and is not compared.
  EXPECT_EQ(timed_out.error().detail().rfind("GET request for https://api.github.com/repos/o/r failed: "
                                             "Timeout was reached (curl code 28): ",
                                             0),
            0u)
      << timed_out.error().detail();

  // The time limit also bounds a body that keeps arriving.
  FakeReply trickle = FakeReply::json(std::string(2000, ' '));
  // 200 pieces at 10 ms each take about two seconds. No single gap is long, so a limit on silence
  // would not strike; the one on the whole request does.
  trickle.piece_size = 10;
  trickle.piece_delay = 10ms;
  server.on("GET", "/trickle", trickle);
  auto cut = engine_fetch(*client, github_request("https://api.github.com/trickle", std::nullopt),
                          github_status_error);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().kind(), EngineErrorKind::Offline);
  EXPECT_NE(cut.error().detail().find("(curl code 28)"), std::string::npos) << cut.error().detail();

  // A port nobody listens on.
  NetworkSeams refused;
  refused.loopback_routes["gitlab.com"] = test::unused_loopback_port();
  set_network_seams(refused);
  // The query carries a value that must not reach the error text. The expected prefix goes from
  // the path straight to "failed", so a query in between would break the match.
  auto no_answer = engine_fetch(*client, gitlab_request("https://gitlab.com/api/v4/projects/1?x=secret", "t"),
                                [](const HttpResponseHead& h) { return gitlab_status_error(h.status); });
  ASSERT_FALSE(no_answer.ok());
  EXPECT_EQ(no_answer.error().kind(), EngineErrorKind::Offline);
  EXPECT_EQ(no_answer.error().detail().rfind("GET request for https://gitlab.com/api/v4/projects/1 failed: "
                                             "Couldn't connect to server (curl code 7): Failed to connect to "
                                             "127.0.0.1 port ",
                                             0),
            0u)
      << no_answer.error().detail();
}

TEST_F(HttpClientTest, ARequestsOwnNoDataLimitOutlastsTheClients) {
  // The client gives up after 1 second without data, and the reply comes after 2.5. The same
  // request therefore fails with the client's limit and succeeds once it brings its own of 10
  // seconds.
  HttpClientOptions quick;
  quick.read_timeout = 1s;
  client = HttpClient::create(quick).value();
  FakeReply late = FakeReply::json("{}");
  late.delay = 2500ms;
  server.on("GET", "/late", late);
  HttpRequest r = get("https://api.github.com/late");
  const auto cut = client->fetch(r);
  ASSERT_FALSE(cut.ok());
  // 28 is curl's code for an operation that timed out.
  EXPECT_EQ(cut.error().curl_code, 28);
  r.no_data_limit = 10s;
  const auto waited = client->fetch(r);
  ASSERT_TRUE(waited.ok()) << http_error_text(waited.error());
  EXPECT_EQ(waited->head.status, 200);
}

TEST_F(HttpClientTest, ABodyThatBreaksOffIsOffline) {
  // The two framings notice the loss differently: a sized body falls short of its Content-Length,
  // a chunked one lacks its final chunk. The curl codes can differ, so only their presence in the
  // detail is checked.
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked);
    FakeReply dropped = FakeReply::json(std::string(50'000, 'x'));
    dropped.chunked = chunked;
    dropped.piece_size = 1000;
    dropped.drop_after = 5000;
    server.on("GET", "/dropped", dropped);
    auto r = engine_fetch(*client, github_request("https://api.github.com/dropped", std::nullopt),
                          github_status_error);
    // The head with its good status had already arrived, yet the part of the body received so far
    // must not pass for a result.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), EngineErrorKind::Offline);
    EXPECT_NE(r.error().detail().find("curl code"), std::string::npos) << r.error().detail();
  }
}

// Each case: the first hop's headers, where it redirects, and whether the
// credential headers may reach the second hop.
TEST_F(HttpClientTest, CredentialsNeverFollowARedirectToAnotherOrigin) {
  struct Case {
    const char* name;
    std::string location;
    bool credentials_follow;
  };
  // An origin includes the port, so 8443 on the same host already counts as another. In the last
  // case the chain returns to api.github.com by way of codeload.github.com: headers dropped on the
  // way must not come back, although the final host is the one they were meant for.
  const std::vector<Case> cases = {
      {"same origin", "https://api.github.com/landing", true},
      {"relative", "/landing", true},
      {"other host", "https://codeload.github.com/landing", false},
      {"other port", "https://api.github.com:8443/landing", false},
      {"back to the first host after another", "https://codeload.github.com/bounce", false},
  };
  server.on("GET", "/bounce", FakeReply::redirect("https://api.github.com/landing"), "codeload.github.com");
  server.on("GET", "/landing", FakeReply::json("{\"ok\":true}"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    // Registered anew for each case, as the target of the redirect changes while the path stays
    // the same.
    server.on("GET", "/start", FakeReply::redirect(c.location, 307), "api.github.com");
    HttpRequest r = github_request("https://api.github.com/start", "gh-secret");
    // One request carries three kinds of credentials at once, next to a plain header that has to
    // survive every hop. This tells dropping the credentials from dropping all headers.
    r.set_header("PRIVATE-TOKEN", "gl-secret");
    r.set_header("x-api-key", "ai-secret", true);
    r.set_header("X-Plain", "kept");
    auto reply = client->fetch(r);
    ASSERT_TRUE(reply.ok()) << reply.error().text;
    EXPECT_EQ(reply->head.status, 200);
    EXPECT_EQ(reply->body, "{\"ok\":true}");
    auto seen = server.requests();
    // At least two and not exactly two, because the chain through /bounce makes three requests. It
    // also guards the use of front and back below.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.front().header("Authorization"), "Bearer gh-secret");
    const FakeRequest& last = seen.back();
    EXPECT_EQ(last.path(), "/landing");
    EXPECT_EQ(last.header("X-Plain"), "kept");
    EXPECT_EQ(last.header("User-Agent"), "Kestrin/2.1.0");
    for (const char* name : {"Authorization", "PRIVATE-TOKEN", "x-api-key"})
      EXPECT_EQ(last.has_header(name), c.credentials_follow) << name;
  }
}

TEST_F(HttpClientTest, RedirectChainsAreBounded) {
  server.on("GET", "/loop", FakeReply::redirect("/loop"));
  auto r = client->fetch(get("https://github.com/loop"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().causes, std::vector<std::string>{"more than 8 redirects"});
  // The first request and the 8 redirects that were followed make 9. The ninth reply redirects
  // again and ends the chain without another request.
  EXPECT_EQ(server.requests().size(), 9u);
}

// Reads a body source out of a string, noting where each read starts.
struct StringSource {
  std::string data;
  std::vector<std::uint64_t> starts;
  std::optional<std::uint64_t> fail_at;  // a read from here on fails

  // The function keeps a pointer to this object, so the StringSource must outlive the request that
  // uses it. The length is taken now, which means that data has to be filled before the call.
  HttpBodySource source() {
    return {data.size(), [this](std::uint64_t at, char* into, size_t size) -> std::optional<size_t> {
              starts.push_back(at);
              if (fail_at && at >= *fail_at) return std::nullopt;
              // The last read is cut to what is left: with 600,000 bytes, a read of 65,536 at
              // 589,824 returns 10,176. The offset must not lie beyond the end, or the subtraction
              // would wrap around.
              const size_t n = std::min<size_t>(size, data.size() - at);
              std::memcpy(into, data.data() + at, n);
              return n;
            }};
  }
};

TEST_F(HttpClientTest, AStreamedBodyGoesWithItsLengthAndWholeAgainAfterA307) {
  StringSource body;
  body.data.resize(600'000);
  for (size_t i = 0; i < body.data.size(); ++i) body.data[i] = static_cast<char>(i * 7 % 253);
  // A 307 demands the same method and body at the new address, so the client has to read its
  // source a second time from the start.
  server.on("PUT", "/first", FakeReply::redirect("/second", 307), "api.github.com");
  server.on("PUT", "/second", FakeReply::json("{}"), "api.github.com");
  HttpRequest put;
  put.method = "PUT";
  put.url = "https://api.github.com/first";
  put.body_source = body.source();

  auto followed = client->fetch(put);
  ASSERT_TRUE(followed.ok()) << followed.error().text;
  EXPECT_EQ(followed->head.status, 200);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const FakeRequest& r : seen) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(r.method, "PUT");
    // Compared inside EXPECT_TRUE, which keeps 600,000 bytes out of the output when the check
    // fails.
    EXPECT_TRUE(r.body == body.data);
    // The source states its size, so the body goes out with a length and needs no chunked
    // encoding. Without an Expect header it does not wait for an interim reply from the server
    // either.
    EXPECT_EQ(r.header("Content-Length"), "600000");
    EXPECT_FALSE(r.has_header("Transfer-Encoding"));
    EXPECT_FALSE(r.has_header("Expect"));
  }
  // Every pass over the source begins with a read at 0, so two of them mean one full pass per hop.
  EXPECT_EQ(std::count(body.starts.begin(), body.starts.end(), 0u), 2);

  // With redirects off the 307 is the answer, its Location left to the caller.
  server.clear_requests();
  put.follow_redirects = false;
  auto answered = client->fetch(put);
  ASSERT_TRUE(answered.ok()) << answered.error().text;
  EXPECT_EQ(answered->head.status, 307);
  // Asserted first because the next line dereferences the header.
  ASSERT_TRUE(answered->head.header("Location"));
  EXPECT_EQ(*answered->head.header("Location"), "/second");
  EXPECT_EQ(server.requests().size(), 1u);

  // A custom method, an empty source, and a source whose read fails.
  server.clear_requests();
  StringSource empty;
  HttpRequest patch;
  patch.method = "PATCH";
  patch.url = "https://api.github.com/second";
  patch.body_source = empty.source();
  server.on("PATCH", "/second", FakeReply::json("{}"), "api.github.com");
  ASSERT_TRUE(client->fetch(patch).ok());
  // An empty source still counts as a body: its length of 0 is sent and not left out.
  EXPECT_EQ(server.requests().at(0).header("Content-Length"), "0");

  // Reads that start below 100,000 succeed, so the failure strikes when part of the body may
  // already be on its way. It is reported as stopped, the same as an end asked for by a callback.
  StringSource broken{body.data, {}, 100'000};
  put.body_source = broken.source();
  put.url = "https://api.github.com/second";
  auto failed = client->fetch(put);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().stopped);

  put.body = "both";
  EXPECT_FALSE(client->fetch(put).ok());
}

TEST_F(HttpClientTest, AHeaderValueWithALineBreakIsNeverSent) {
  server.on("GET", "/user", FakeReply::json("{}"));
  // Sent as it stands, the line break would end the Authorization header and turn the rest of the
  // token into a header of its own.
  auto r = engine_fetch(*client, github_request("https://api.github.com/user", "tok\r\nX-Evil: 1"),
                        github_status_error);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), EngineErrorKind::Offline);
  // The error must not repeat the refused value, since it is a token and the detail is text meant
  // for reading.
  EXPECT_EQ(r.error().detail().find("tok"), std::string::npos);
  // The refusal comes before anything is sent, although its kind is the same Offline as for a
  // failed connection.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTest, ConnectionsAreReusedByLaterRequests) {
  server.on("GET", "/again", FakeReply::json("{}"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->fetch(get("https://api.github.com/again")).ok());
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  // REMOTE_PORT is the client's end of the connection. The same port for the first and third
  // request shows that one connection served both.
  EXPECT_EQ(seen[0].header("REMOTE_PORT"), seen[2].header("REMOTE_PORT"));
}

TEST_F(HttpClientTest, TwentyRequestsAreInFlightAtOnce) {
  // Each reply waits until all twenty requests have arrived.
  server.on("GET", "/together", [&](const FakeRequest&) {
    // The handler blocks until 20 requests are in flight or 10 seconds have passed. A client that
    // allowed fewer at a time would let the wait run out and get "alone".
    return FakeReply::json(server.wait_for_in_flight(20, 10s) ? "together" : "alone");
  });
  std::vector<std::thread> threads;
  std::atomic<int> together{0};
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&] {
      // All threads use the same client. They only count their successes in the atomic, and the
      // checks follow in the main thread after the joins.
      auto r = client->fetch(get("https://api.github.com/together"));
      if (r.ok() && r->body == "together") ++together;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(together.load(), 20);
  EXPECT_EQ(server.max_in_flight(), 20);
  // The server counts a request as done only after its reply has gone out,
  // which can be a moment after the client has read it.
  EXPECT_TRUE(test::wait_for([&] { return server.in_flight() == 0; }));
}

}  // namespace
}  // namespace kestrin
