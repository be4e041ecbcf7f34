/*
 * Checks the pieces the Google calls are built from: error texts, form and query encoding, random
 * bytes, the access token cache, the choice of OAuth client and the shared HTTP client. The first
 * tests call plain functions with tables of input; the choice of client needs an engine, and the
 * requests go to a fake Google on loopback. Token cache, service addresses, network seams and HTTP
 * client are shared by the whole process, so a test that changes them affects those after it
 * unless the old values come back.
 */
#include "cloud/google_client.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "cloud/drive_api.hpp"
#include "google_fakes.hpp"
#include "model/secret_store.hpp"
#include "model/services.hpp"
#include "support/engine_fixture.hpp"
#include "support/fake_google.hpp"
#include "support/fake_server.hpp"

namespace kestrin {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeGoogle;
using test::FakeNetwork;
using test::FakeReply;
using test::FakeServer;

TEST(GoogleErrorText, FromStatusAndReply) {
  struct Case {
    int status;
    json body;
    std::string text;
  };
  // A 403 counts as a full Drive when its message contains "quota" in any case, even inside a word
  // such as storageQuotaExceeded; otherwise the access is refused, with empty brackets if there is
  // no message. 401 and 404 have fixed texts that ignore the body, so the "quota" in the 401 row
  // has no effect. Other statuses show their number and add a text if a non-empty one is found. A
  // message that isn't a string is passed over, and a body of null or of another shape is allowed.
  const std::vector<Case> cases = {
      {403, json::parse(R"({"error":{"message":"The user's Drive storage quota has been exceeded."}})"),
       "Google Drive ist voll oder das Kontingent ist erschöpft (The user's Drive storage quota has been "
       "exceeded.)"},
      {403, json::parse(R"({"error":{"message":"Rate limit: QUOTA used up"}})"),
       "Google Drive ist voll oder das Kontingent ist erschöpft (Rate limit: QUOTA used up)"},
      {403, json::parse(R"({"error":{"message":"storageQuotaExceeded"}})"),
       "Google Drive ist voll oder das Kontingent ist erschöpft (storageQuotaExceeded)"},
      {403, json::parse(R"({"error":{"message":"Insufficient Permission"}})"),
       "Google verweigert den Zugriff (Insufficient Permission)"},
      {403, json::object(), "Google verweigert den Zugriff ()"},
      {403, nullptr, "Google verweigert den Zugriff ()"},
      {500, json::parse(R"({"error":{"code":500,"message":"Backend Error"}})"),
       "Google meldet Fehler 500: Backend Error"},
      {502, nullptr, "Google meldet Fehler 502"},  // an HTML page reads as null
      {500, json::parse(R"({"error":{"message":""}})"), "Google meldet Fehler 500"},
      // OAuth replies: the description before the error code.
      {400,
       json::parse(R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})"),
       "Google meldet Fehler 400: Token has been expired or revoked."},
      {400, json::parse(R"({"error":"invalid_grant"})"), "Google meldet Fehler 400: invalid_grant"},
      {400, json::parse(R"({"error":{"message":7},"error_description":"described"})"),
       "Google meldet Fehler 400: described"},
      {401, json::parse(R"({"error":"invalid_client","error_description":"quota"})"),
       "Google-Zugang abgelaufen oder widerrufen – bitte das Drive-Konto neu verbinden."},
      {404, json::parse(R"({"error":{"message":"File not found: x."}})"),
       "In Google Drive nicht (mehr) gefunden."},
      {429, json::parse(R"(["not", "an", "object"])"), "Google meldet Fehler 429"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    EXPECT_EQ(google_error_text(static_cast<std::uint16_t>(c.status), c.body), c.text);
  }
}

TEST(GoogleNetworkErrorText, NamesTheKindAndNeverAnAddress) {
  HttpError timed_out{"GET request for https://www.googleapis.com/x failed",
                      {"Timeout was reached (curl code 28)"}};
  timed_out.curl_code = 28;
  EXPECT_EQ(google_network_error_text(timed_out), "Zeitüberschreitung bei Google");
  HttpError refused{"GET request for https://www.googleapis.com/x failed",
                    {"Couldn't connect to server (curl code 7)"}};
  refused.curl_code = 7;
  EXPECT_EQ(google_network_error_text(refused), "Keine Verbindung zu Google");
  HttpError reset{
      "PUT request for https://www.googleapis.com/upload/drive/v3/files failed",
      {"Failure when receiving data from the peer (curl code 56)",
       "Recv failure at https://www.googleapis.com/upload?upload_id=SECRET-ID: Connection reset by peer"}};
  reset.curl_code = 56;
  EXPECT_EQ(
      google_network_error_text(reset),
      "Netzwerkfehler: Failure when receiving data from the peer: Recv failure at: Connection reset by peer");
  // Here curl_code stays unset, as for an error that the HTTP layer raises itself; the cause is
  // then shown as it is.
  HttpError own{"PUT request for https://www.googleapis.com/x?upload_id=SECRET failed",
                {"more than 8 redirects"}};
  EXPECT_EQ(google_network_error_text(own), "Netzwerkfehler: more than 8 redirects");
}

TEST(GoogleForms, EncodingAndQueryLiterals) {
  // The blank becomes %20 and not "+", "ü" is encoded as its two UTF-8 bytes, and the pairs keep
  // their order.
  EXPECT_EQ(form_urlencode({{"token", "a b&ü"}, {"grant_type", "refresh_token"}}),
            "token=a%20b%26%C3%BC&grant_type=refresh_token");
  EXPECT_EQ(form_urlencode({{"code", "AZaz09-._~"}}), "code=AZaz09-._~");
  EXPECT_EQ(form_urlencode({}), "");
  EXPECT_EQ(drive_query_escape("O'Brien"), "O\\'Brien");
  // The input holds one backslash and one quote. Both get a backslash in front, giving three
  // backslashes before the quote; if only the quote were escaped, the existing backslash would
  // cancel the escape and the quote would end the literal.
  EXPECT_EQ(drive_query_escape("a\\'b"), "a\\\\\\'b");
  EXPECT_EQ(drive_query_escape("plain"), "plain");
}

TEST(GoogleRandom, GivesTheCountAskedFor) {
  auto a = oauth_random_bytes(48);
  auto b = oauth_random_bytes(48);
  EXPECT_EQ(a.size(), 48u);
  EXPECT_EQ(oauth_random_bytes(16).size(), 16u);
  // Two draws of 48 random bytes are equal with a chance of 1 in 2^384, so equality means that the
  // source repeats itself.
  EXPECT_NE(a, b);
}

// 120 s are taken off the lifetime given: 600 s leave 480, so the token is usable after 479 s and
// gone at 480. A lifetime of 60 s is used up from the start. The fake clock passes these limits
// without waiting, and storing again under the same id replaces the expired entry.
TEST(AccessTokens, ExpireTwoMinutesBeforeGoogleSaysAndCanBeRemoved) {
  test::FakeClock clock;
  cache_access_token(clock, "google:a@example.org", "token-a", 600);
  cache_access_token(clock, "google:b@example.org", "token-b", 60);
  AccessTokenCache& cache = access_token_cache();
  EXPECT_EQ(cache.usable("google:a@example.org", clock.steady_now()), "token-a");
  EXPECT_EQ(cache.usable("google:b@example.org", clock.steady_now()), std::nullopt);  // expired at once
  clock.advance(479s);
  EXPECT_EQ(cache.usable("google:a@example.org", clock.steady_now()), "token-a");
  clock.advance(1s);
  EXPECT_EQ(cache.usable("google:a@example.org", clock.steady_now()), std::nullopt);
  cache_access_token(clock, "google:a@example.org", "token-a2", 3600);
  EXPECT_EQ(cache.usable("google:a@example.org", clock.steady_now()), "token-a2");
  cache.remove("google:a@example.org");
  EXPECT_EQ(cache.usable("google:a@example.org", clock.steady_now()), std::nullopt);
}

class GoogleClientChoice : public test::EngineFixture {
 protected:
  // Read when the fixture is built, before a test can change the addresses, and put back in
  // TearDown because they are shared by the whole process.
  ServiceAddresses saved = services();
  void TearDown() override { set_services(saved); }
};

TEST_F(GoogleClientChoice, OwnClientOnlyWithIdentifierAndStoredSecret) {
  ServiceAddresses s = services();
  s.google_client_id = "12345678901-abc.apps.googleusercontent.com";
  s.google_client_secret = "GOCSPX-builtin";
  set_services(s);
  EXPECT_TRUE(has_builtin_google_client());
  const GoogleClient builtin{s.google_client_id, s.google_client_secret, false};

  struct Case {
    std::optional<std::string> id;
    std::optional<std::string> secret;
    GoogleClient chosen;
  };
  // The identifier is trimmed, and one of blanks alone counts as none. The secret is taken exactly
  // as stored, with its trailing blank. If either half is missing the built-in client is chosen,
  // so the two sources never mix.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, builtin},
      {" own.apps.googleusercontent.com\t",
       "own secret ",
       {"own.apps.googleusercontent.com", "own secret ", true}},
      {"   ", "own secret", builtin},
      {"own.apps.googleusercontent.com", std::nullopt, builtin},
      {std::nullopt, "own secret", builtin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id.value_or("(none)") + " / " + c.secret.value_or("(none)"));
    AppConfig config;
    config.settings.google_client_id = c.id;
    start(std::move(config));
    (void)store_secret(state->secrets(), kGoogleClientSecretKey, c.secret);
    EXPECT_EQ(google_client_config(*state), c.chosen);
  }

  // The built-in client needs both halves too: the identifier is still set here.
  s.google_client_secret.clear();
  set_services(s);
  EXPECT_FALSE(has_builtin_google_client());
}

class GoogleRequests : public ::testing::Test {
 protected:
  test::GoogleFakes fakes;
  FakeServer& server = fakes.server;
  FakeGoogle& google = fakes.google;
  // A reference to the optional itself, so that a test can end the network and set up another with
  // a different time limit.
  std::optional<FakeNetwork>& net = fakes.net;
};

TEST_F(GoogleRequests, OneClientForEveryThreadWithItsUserAgent) {
  // Each thread gets a slot of its own in a vector that no longer grows, so the writes need no
  // lock. The threads may all make the first call at once, and they must still get the same
  // client.
  std::vector<HttpClient*> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &google_http_client(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<HttpClient*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(google_http_client().options().connect_timeout, 20s);
  EXPECT_EQ(google_http_client().options().overall_timeout, 120s);

  ASSERT_TRUE(drive_read_quota(FakeGoogle::kAccessToken).ok());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("User-Agent"), "Kestrin/2.1.0");
  EXPECT_EQ(server.requests()[0].header("Authorization"), std::string("Bearer ") + FakeGoogle::kAccessToken);
}

TEST_F(GoogleRequests, NetworkFailuresBecomeTheirTexts) {
  // A time-out: the client's 120 s, shortened by the test seam.
  server.on("GET", "/drive/v3/slow", [] {
    FakeReply r = FakeReply::json("{}");
    r.delay = 3s;
    return r;
  }());
  net.reset();
  // The limit of 300 ms lies far below the reply's delay of 3 s, so the time-out is certain while
  // the test stays short.
  net.emplace(server, 300ms);
  auto slow = drive_get_json(FakeGoogle::kAccessToken, drive_api_url() + "/slow");
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error(), "Zeitüberschreitung bei Google");

  // A reply that never comes, to an address with a query: the text keeps none of it.
  net.reset();
  // Back to the normal limits, so that the dropped reply is reported as a broken connection and
  // not as a time-out.
  net.emplace(server);
  server.on("PUT", "/upload/drive/v3/files?uploadType=resumable&upload_id=SECRET-SESSION",
            FakeReply::dropped());
  HttpRequest put;
  put.method = "PUT";
  put.url = drive_upload_url() + "?uploadType=resumable&upload_id=SECRET-SESSION";
  put.body = "x";
  auto dropped = google_exchange(put);
  ASSERT_FALSE(dropped.ok());
  const std::string text = google_network_error_text(dropped.error());
  // Only the beginning is compared, because the rest is the HTTP library's wording. What counts is
  // that neither the session id nor the host name is left in it.
  EXPECT_EQ(text.rfind("Netzwerkfehler: ", 0), 0u) << text;
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_EQ(text.find("googleapis"), std::string::npos) << text;

  // A port nobody listens on.
  NetworkSeams refused = network_seams();
  // Changes one route in a copy of the current seams, so Google's host leads to a port where the
  // connection is refused.
  refused.loopback_routes["www.googleapis.com"] = test::unused_loopback_port();
  set_network_seams(refused);
  auto nobody = drive_read_quota(FakeGoogle::kAccessToken);
  ASSERT_FALSE(nobody.ok());
  EXPECT_EQ(nobody.error(), "Keine Verbindung zu Google");
}

TEST_F(GoogleRequests, RevokingPostsTheTokenAsAFormAndNeverFails) {
  // The token holds "/" and "&" on purpose: unencoded, the "&" would cut it off and start another
  // form field.
  revoke_google_token("1//refresh&token");
  EXPECT_EQ(google.revoked(), std::vector<std::string>{"1//refresh&token"});
  const auto posted = server.requests().back();
  EXPECT_EQ(posted.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(posted.body, "token=1%2F%2Frefresh%26token");

  // Drops the connection for any request. The call has no result to check, so the test shows that
  // it returns and that the list still holds just the first token.
  google.intercept([](const test::FakeRequest&) { return FakeReply::dropped(); });
  revoke_google_token("other");  // silent
  EXPECT_EQ(google.revoked().size(), 1u);
}

}  // namespace
}  // namespace kestrin
