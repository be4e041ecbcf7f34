/*
 * Tests the Google sign-in through the browser, from the drive_connect command to the saved
 * account. connect starts the command on the side, consent gives what the browser was sent to,
 * browser_request plays the browser coming back to the loopback listener, and wait collects the
 * result; sign_in runs all of it in one go. Fakes stand in for Google, keyring, desktop and clock,
 * so the tests can check where each secret ends up. After a failure nothing may remain, and
 * expect_nothing_kept checks that in one place.
 */
#include "cloud/google_sign_in.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "cloud/sign_in_fixture.hpp"
#include "model/secret_store.hpp"

namespace kestrin {
namespace {

using namespace std::chrono_literals;
using test::FakeGoogleSignIn;

// Whether anything accepts connections on 127.0.0.1:`port`.
bool listening(std::uint16_t port) {
  // Loopback refuses a connection at once when nobody listens, so the answer comes without a time
  // limit. A successful connection is closed again without sending anything.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

TEST(ParseRedirectRequest, DecodesTheQueryOfTheRequestLineOnly) {
  struct Case {
    std::string request;
    std::string method, path;
    std::map<std::string, std::string, std::less<>> params;
  };
  // Values are percent-decoded, so "4%2F0A" gives "4/0A", but names are not: "st%61te" stays a
  // parameter of its own and can't replace "state". Incomplete request lines leave the missing
  // parts empty instead of failing.
  const std::vector<Case> cases = {
      {"GET /?state=abc&code=4%2F0A HTTP/1.1\r\nHost: x\r\n\r\n",
       "GET",
       "/",
       {{"state", "abc"}, {"code", "4/0A"}}},
      // "+" is no blank here, and a "%" without two hexadecimal digits stays as it is.
      {"GET /?a=x+y&b=100%&c=%zz&d=%4 HTTP/1.1",
       "GET",
       "/",
       {{"a", "x+y"}, {"b", "100%"}, {"c", "%zz"}, {"d", "%4"}}},
      // A piece without "=" is skipped; a later parameter replaces an earlier one; names are taken as they
      // are.
      {"GET /?flag&state=one&state=two&st%61te=3 HTTP/1.1", "GET", "/", {{"state", "two"}, {"st%61te", "3"}}},
      // Only the first line counts; the split is at white space of any width.
      {"GET  \t/favicon.ico   HTTP/1.1\r\nX: /?state=s", "GET", "/favicon.ico", {}},
      {"POST /callback?state=s&code=c HTTP/1.1", "POST", "/callback", {{"state", "s"}, {"code", "c"}}},
      {"", "", "", {}},
      {"GET", "GET", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const RedirectRequest r = parse_redirect_request(c.request);
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.params, c.params);
  }
  // Ill-formed UTF-8 is replaced before anything is read, so it never reaches a comparison as raw bytes.
  EXPECT_EQ(parse_redirect_request("GET /?state=\xff HTTP/1.1").param("state"), "\xEF\xBF\xBD");
}

TEST(PkceChallenge, IsTheBase64UrlOfTheVerifiersSha256) {
  // The example of RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// Starts an engine for each test and offers views of the places a sign-in may write to: settings,
// keyring, token cache and the requests to Google. The tests compare these places directly and
// don't rely on the command's result alone.
class GoogleSignInTest : public test::SignInFixture {
 protected:
  void SetUp() override { start(); }

  std::vector<DriveAccount> accounts() const { return settings().drive_accounts; }
  std::optional<std::string> stored(const std::string& key) const { return store.get(*secret_entry(key)); }
  // Asks at the fake clock's current time, so a token that has expired by then counts as absent.
  std::optional<std::string> cached(const std::string& id) const {
    return access_token_cache().usable(id, clock.steady_now());
  }
  // Only the requests to the token endpoint are wanted; the server's list also holds the Drive
  // calls that follow the exchange.
  std::vector<test::FakeRequest> token_requests() const {
    std::vector<test::FakeRequest> out;
    for (auto& r : fakes.server.requests())
      if (r.method == "POST" && r.path() == "/token") out.push_back(r);
    return out;
  }

  // Nothing of a failed sign-in is left: no secret, no cached token, no account, no saved state.
  void expect_nothing_kept() {
    // Counts all entries of the keyring, so a secret left under an unexpected key is found as
    // well.
    EXPECT_EQ(store.size(), 0u);
    EXPECT_FALSE(cached("google:kim@example.org"));
    EXPECT_TRUE(accounts().empty());
    // The file is written when there is an account to save, so even an unchanged one would show
    // that a failed sign-in had saved the state.
    EXPECT_FALSE(std::filesystem::exists(state->paths().config_file));
  }

  // The cache outlives the engine and would hand this test's token to the next one, where
  // expect_nothing_kept would find it. Tests that use another address remove their entry
  // themselves.
  ~GoogleSignInTest() override { access_token_cache().remove("google:kim@example.org"); }
};

TEST_F(GoogleSignInTest, ConnectsTheAccountAndKeepsTheTokensOnlyWhereTheyBelong) {
  auto answer = connect();
  auto c = consent();
  ASSERT_TRUE(c);
  // The listener is on loopback with the port of the redirect address, which has nothing after the port.
  EXPECT_EQ(c->redirect_uri, "http://127.0.0.1:" + std::to_string(c->port));
  const std::string reply = test::browser_request(c->port, {test::browser_get("/?" + c->redirect_query())});
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n")) << reply;
  EXPECT_NE(reply.find("Google Drive ist verbunden"), std::string::npos);
  // The body starts four bytes after the position found, past the empty line. Content-Length must
  // equal the bytes that follow: a larger number leaves a browser waiting, a smaller one cuts the
  // page.
  const std::size_t body = reply.find("\r\n\r\n") + 4;
  EXPECT_NE(reply.find("Content-Length: " + std::to_string(reply.size() - body) + "\r\n"), std::string::npos);

  CommandResult result = wait(answer);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(signin.refusals().empty());
  const nlohmann::json account = nlohmann::json::parse(result.value());
  EXPECT_EQ(account["id"], "google:kim@example.org");
  EXPECT_EQ(account["email"], "kim@example.org");
  EXPECT_EQ(account["name"], "Kim");
  EXPECT_EQ(account["photo"], nullptr);
  EXPECT_EQ(account["ownClient"], false);
  EXPECT_EQ(account["quotaLimit"], 16106127360u);
  EXPECT_EQ(account["quotaUsage"], 1073741824u);
  EXPECT_EQ(account["quotaTrash"], 0u);
  // Both times come from the engine's fake clock, which is why they can be compared with a fixed
  // text.
  EXPECT_EQ(account["quotaAt"], "2026-01-01T00:00:00Z");
  EXPECT_EQ(account["addedAt"], "2026-01-01T00:00:00Z");
  EXPECT_EQ(account["quotaWarned"], false);
  // The top folder was made in the Drive root.
  const auto root = fakes.google.item(account["rootId"].get<std::string>());
  ASSERT_TRUE(root);
  EXPECT_EQ(root->name, "Kestrin");
  EXPECT_EQ(root->parents, std::vector<std::string>{"root"});

  ASSERT_EQ(accounts().size(), 1u);
  EXPECT_EQ(accounts()[0].root_id, account["rootId"].get<std::string>());
  EXPECT_EQ(stored("drive:google:kim@example.org"), FakeGoogleSignIn::kRefreshToken);
  EXPECT_EQ(cached("google:kim@example.org"), FakeGoogleSignIn::kAccessToken);
  // Google's lifetime of 3599 s, less the two minutes the cache keeps in hand.
  EXPECT_TRUE(access_token_cache().usable("google:kim@example.org", clock.steady_now() + 3478s));
  // 3599 − 120 = 3479, so this is the first second at which the token no longer counts.
  EXPECT_FALSE(access_token_cache().usable("google:kim@example.org", clock.steady_now() + 3479s));
  // Reads the file back from disk, which shows that the account was saved and not merely added to
  // the settings in memory.
  const std::string config = test::read_file(state->paths().config_file);
  EXPECT_NE(config.find("\"google:kim@example.org\""), std::string::npos);
  ASSERT_FALSE(state->log().entries().empty());
  EXPECT_EQ(state->log().entries().front().message, "Google Drive verbunden: kim@example.org");
  EXPECT_EQ(state->log().entries().front().level, "success");
  EXPECT_TRUE(fakes.google.revoked().empty());

  // The code, the verifier and the secret went only in the exchange's form body, the code encoded again.
  const auto exchanges = token_requests();
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // The verifier is random, so the body is compared from both ends around it. The code arrived
  // decoded as "4/0A…" and has to be encoded once more. The redirect address must be the one from
  // the consent request, port included, because OAuth requires the two to match.
  EXPECT_TRUE(exchanges[0].body.starts_with(
      "client_id=" + std::string(test::kBuiltinClientId) +
      "&client_secret=GOCSPX-builtin-CANARY-secret-0000000&code=4%2F0AeaYSHfake-code"
      "&code_verifier="))
      << exchanges[0].body;
  EXPECT_TRUE(exchanges[0].body.ends_with(
      "&grant_type=authorization_code&redirect_uri=http%3A%2F%2F127.0.0.1%3A" + std::to_string(c->port)));
  // The target has no query, so none of the values in the form body travels in the address.
  EXPECT_EQ(exchanges[0].target, "/token");
}

TEST_F(GoogleSignInTest, TheListenerAnswersOnlyTheRedirectOfItsOwnSignIn) {
  // A row either expects a 404, after which the same sign-in must still be open, or names the page
  // and, for a refusal, the text of the result. Page and failure stay empty in the 404 rows
  // because they are not read there.
  struct Case {
    std::string what;
    // The listener request; "{state}" and "{code}" stand for this sign-in's values (the code encoded).
    std::vector<std::string> pieces;
    bool not_found;                      // answered 404, and the wait goes on
    std::optional<std::string> page;     // else the page the browser gets
    std::optional<std::string> failure;  // and the text the sign-in ends with (none: it succeeds)
  };
  // A request counts only if it is a GET for "/" with the complete state. This holds for a valid
  // code too: the path, method and cut-off rows all carry one. An error from Google ends the wait
  // only together with the right state, as both error rows have it. The row in two writes splits
  // the parameter name "code", so the listener has to read on until the line is complete.
  const std::vector<Case> cases = {
      {"site icon", {test::browser_get("/favicon.ico")}, true, {}, {}},
      {"foreign state", {test::browser_get("/?state=AAAAAAAAAAAAAAAAAAAAAA&code=x")}, true, {}, {}},
      {"missing state", {test::browser_get("/?code={code}")}, true, {}, {}},
      {"state cut short", {test::browser_get("/?state={state-prefix}&code={code}")}, true, {}, {}},
      {"state on another path", {test::browser_get("/callback?state={state}&code={code}")}, true, {}, {}},
      {"not a GET", {"POST /?state={state}&code={code} HTTP/1.1\r\nContent-Length: 0\r\n\r\n"}, true, {}, {}},
      {"silent connection", {}, true, {}, {}},
      {"line in two writes",
       {"GET /?state={state}&co", "de={code}&scope=x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
       false,
       "Google Drive ist verbunden",
       {}},
      {"access denied",
       {test::browser_get("/?error=access_denied&state={state}")},
       false,
       "Nicht verbunden",
       "Anmeldung abgelehnt."},
      {"another error",
       {test::browser_get("/?state={state}&error=server_error")},
       false,
       "Nicht verbunden",
       "Google hat die Anmeldung nicht bestätigt (server_error)."},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    // The rounds share one cache, so the token of the last successful round goes before the next
    // sign-in.
    access_token_cache().remove("google:kim@example.org");
    auto answer = connect();
    auto c = consent();
    ASSERT_TRUE(c);
    // Fills in the values of the running sign-in, which are known only once consent has returned.
    // The prefix is 21 characters of the state, to show that a partial match is not enough. Each
    // replacement removes its mark and the values contain none, so the inner loop ends.
    auto fill = [&](std::string piece) {
      for (auto [mark, value] :
           {std::pair<std::string, std::string>{"{state-prefix}", c->state.substr(0, 21)},
            {"{state}", c->state},
            {"{code}", "4%2F0AeaYSHfake-code"}})
        for (std::size_t at; (at = piece.find(mark)) != std::string::npos;)
          piece.replace(at, mark.size(), value);
      return piece;
    };
    std::vector<std::string> pieces;
    for (const std::string& p : row.pieces) pieces.push_back(fill(p));
    const std::string reply = test::browser_request(c->port, pieces);
    if (row.not_found) {
      EXPECT_EQ(reply, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      // Waiting for zero seconds only asks for the status: timeout means that the command is still
      // running.
      EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout) << "the wait ended";
      // The wait went on: the real redirect still completes the sign-in.
      test::browser_request(c->port, {test::browser_get("/?" + c->redirect_query())});
      CommandResult result = wait(answer);
      EXPECT_TRUE(result.ok()) << result.error();
      continue;
    }
    // The browser gets a 200 even when the sign-in failed; the page's text tells the two apart.
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_NE(reply.find(*row.page), std::string::npos) << reply;
    CommandResult result = wait(answer);
    if (row.failure) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), *row.failure);
    } else {
      EXPECT_TRUE(result.ok()) << result.error();
    }
  }
  // The fake collects the requests it objected to. An empty list shows that the exchanges in all
  // the rounds were well formed.
  EXPECT_TRUE(signin.refusals().empty());
}

TEST_F(GoogleSignInTest, ACancelEndsTheWaitButNotASignInStartedAfterIt) {
  // A cancel sent before the sign-in starts is meant for another one.
  ASSERT_TRUE(call("drive_cancel").ok());
  auto answer = connect();
  auto c = consent();
  ASSERT_TRUE(c);
  // consent has returned by now, so the sign-in is under way. That it is still waiting shows that
  // the earlier cancel was not kept for it.
  EXPECT_EQ(answer.wait_for(100ms), std::future_status::timeout);
  ASSERT_TRUE(call("drive_cancel").ok());
  CommandResult result = wait(answer);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Anmeldung abgebrochen.");
  expect_nothing_kept();
  // The listener closed with the wait.
  EXPECT_FALSE(listening(c->port));
}

TEST_F(GoogleSignInTest, TheWaitEndsAfterFiveMinutesOnTheEnginesClock) {
  auto answer = connect();
  // At exactly 300 s the wait is still on; the next second ends it. The 200 ms are real time,
  // giving the waiting thread the chance to end too early and be caught.
  clock.advance(300s);
  EXPECT_EQ(answer.wait_for(200ms), std::future_status::timeout);
  clock.advance(1s);
  CommandResult result = wait(answer);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Keine Anmeldung innerhalb von 5 Minuten – bitte erneut versuchen.");
  expect_nothing_kept();
}

TEST_F(GoogleSignInTest, ABrowserThatCannotBeOpenedEndsTheSignInAtOnce) {
  // Makes the desktop's open call fail while still recording it, so that consent can read the port
  // from the address below.
  desktop.fail("open", "no handler for https");
  for (bool english : {false, true}) {
    set_ui_english(english);
    CommandResult result = call("drive_connect");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(),
              english ? "The browser couldn’t be opened. Please set a default browser and try again."
                      : "Der Browser ließ sich nicht öffnen. Bitte einen Standardbrowser einrichten und "
                        "erneut versuchen.");
  }
  expect_nothing_kept();
  // Nobody listens any more on the port the browser was to come back to.
  auto c = consent();
  ASSERT_TRUE(c);
  EXPECT_FALSE(listening(c->port));
}

TEST_F(GoogleSignInTest, AGrantThatIsNotEnoughKeepsNothing) {
  struct Case {
    FakeGoogleSignIn::Answer answer;
    std::string failure;
  };
  // The first two rows are successful replies that lack something: without a refresh token the
  // access would end with the first access token, and without the Drive scope there is nothing to
  // work with. The other two are refusals by Google, where a description is shown in place of the
  // bare error code.
  const std::vector<Case> cases = {
      {FakeGoogleSignIn::Answer::no_refresh_token,
       "Google hat keinen dauerhaften Zugang geliefert – bitte erneut verbinden."},
      {FakeGoogleSignIn::Answer::no_drive_scope,
       "Der Zugriff auf Google Drive wurde nicht erlaubt (Häkchen bei der Anmeldung setzen)."},
      {FakeGoogleSignIn::Answer::invalid_grant, "Google meldet Fehler 400: invalid_grant"},
      {FakeGoogleSignIn::Answer::invalid_grant_described, "Google meldet Fehler 400: Bad Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    signin.set_answer(c.answer);
    CommandResult result = sign_in();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.failure);
    // Checked after every round, so nothing left by one answer can hide behind the next.
    expect_nothing_kept();
  }
  EXPECT_TRUE(signin.refusals().empty());
}

TEST_F(GoogleSignInTest, WithoutALifetimeTheAccessTokenCountsAnHour) {
  signin.set_answer(FakeGoogleSignIn::Answer::no_expires_in);
  ASSERT_TRUE(sign_in().ok());
  // The assumed 3600 s less the 120 s in hand are 3480 s, or 58 minutes: usable one second before,
  // no longer at that point.
  EXPECT_TRUE(access_token_cache().usable("google:kim@example.org", clock.steady_now() + 58min - 1s));
  EXPECT_FALSE(access_token_cache().usable("google:kim@example.org", clock.steady_now() + 58min));
}

TEST_F(GoogleSignInTest, ARefusingKeyringRevokesTheAccessAndKeepsNothing) {
  // By the time the keyring refuses, Google has already granted the access. The refresh token
  // can't be kept, so it is revoked, and the account is not saved.
  store.set_refusing(true);
  for (bool english : {false, true}) {
    set_ui_english(english);
    CommandResult result = sign_in();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(),
              english
                  ? "The system keyring did not accept the access – nothing saved."
                  : "Der Schlüsselbund des Systems hat den Zugang nicht angenommen – nichts gespeichert.");
    expect_nothing_kept();
  }
  // One revocation for each of the two rounds, both with the refresh token.
  EXPECT_EQ(fakes.google.revoked(),
            (std::vector<std::string>{FakeGoogleSignIn::kRefreshToken, FakeGoogleSignIn::kRefreshToken}));
}

TEST_F(GoogleSignInTest, AFolderThatCannotBeMadeLeavesOnlyTheRootIdOut) {
  // Refuses just the POST that creates the folder; all other requests pass through to the fake.
  // The account is still usable without the folder, so the sign-in succeeds with an empty root id
  // and the refresh token stays in the keyring.
  fakes.google.intercept([](const test::FakeRequest& r) -> std::optional<test::FakeReply> {
    if (r.method == "POST" && r.path() == "/drive/v3/files")
      return test::FakeGoogle::error_reply(403, "The user has not granted the app access.");
    return std::nullopt;
  });
  CommandResult result = sign_in();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(nlohmann::json::parse(result.value())["rootId"], nullptr);
  ASSERT_EQ(accounts().size(), 1u);
  EXPECT_FALSE(accounts()[0].root_id);
  EXPECT_TRUE(stored("drive:google:kim@example.org"));
}

TEST_F(GoogleSignInTest, AnAddressWithCapitalsGivesALowerCaseIdAndOneRecordPerAccount) {
  // Starts with a record for the same address in lower case and its warning flag set. The sign-in
  // must recognise it by the lower-case id although Google reports capitals.
  DriveAccount old;
  old.id = "google:kim.doe@example.org";
  old.email = "kim.doe@example.org";
  old.quota_warned = true;
  DriveAccount other;
  other.id = "google:lee@example.org";
  other.email = "lee@example.org";
  state->config.with([&](AppConfig& c) { c.settings.drive_accounts = {old, other}; });
  fakes.google.set_user({{"emailAddress", "Kim.Doe@Example.org"},
                         {"displayName", "Kim Doe"},
                         {"photoLink", "https://lh3.googleusercontent.com/a/kim"}});
  // The second round meets the record that the first one wrote, so a comparison using the address
  // as Google spells it would add a duplicate.
  for (int round = 0; round < 2; ++round) {
    CommandResult result = sign_in();
    ASSERT_TRUE(result.ok()) << result.error();
  }
  const auto list = accounts();
  // The old record is taken out and the new one goes to the end: {old, other} becomes {other,
  // new}. The e-mail keeps Google's spelling, while the id and the keyring entry use lower case.
  // The warning flag starts again at false.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "google:lee@example.org");
  EXPECT_EQ(list[1].id, "google:kim.doe@example.org");
  EXPECT_EQ(list[1].email, "Kim.Doe@Example.org");
  EXPECT_EQ(list[1].photo, "https://lh3.googleusercontent.com/a/kim");
  EXPECT_FALSE(list[1].quota_warned);
  EXPECT_EQ(stored("drive:google:kim.doe@example.org"), FakeGoogleSignIn::kRefreshToken);
  EXPECT_EQ(store.size(), 1u);
  // The fixture's destructor clears the default account only, so this id is removed here.
  access_token_cache().remove("google:kim.doe@example.org");
}

TEST_F(GoogleSignInTest, TheUsersOwnClientIsUsedWhenComplete) {
  state->config.with(
      [](AppConfig& c) { c.settings.google_client_id = " own-77.apps.googleusercontent.com "; });
  // The identifier comes from the settings and the secret from the keyring; both must be there
  // before the sign-in starts. The blanks around the identifier must not reach Google, since the
  // fake is told to expect the trimmed one.
  store.put(*secret_entry("google-client-secret"), "own-CANARY-secret");
  signin.set_client("own-77.apps.googleusercontent.com", "own-CANARY-secret");
  CommandResult result = sign_in();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(nlohmann::json::parse(result.value())["ownClient"], true);
  EXPECT_TRUE(signin.refusals().empty());
}

TEST_F(GoogleSignInTest, WithoutAUsableClientNothingIsOpened) {
  struct Case {
    std::string what;
    bool builtin;
    std::optional<std::string> own_id;
    bool keyring_unavailable;
    std::string failure;
  };
  const std::string no_client =
      "Dieses Kestrin hat keinen eingebauten Google-Zugang – bitte zuerst einen eigenen Zugang (JSON-Datei) "
      "hinterlegen.";
  const std::string locked =
      "Der Schlüsselbund des Systems ist gesperrt oder nicht erreichbar – bitte entsperren und erneut "
      "versuchen.";
  // The first two rows end alike, because an identifier without a secret is no complete client. In
  // the third a built-in client is available and still not used: an unreadable keyring is not the
  // same as a missing secret, and the user is asked to unlock it.
  const std::vector<Case> cases = {
      {"no built-in, no own", false, std::nullopt, false, no_client},
      {"no built-in, own without secret", false, "own.apps.googleusercontent.com", false, no_client},
      // With an own client chosen, an unreadable keyring must not sign in through the built-in one.
      {"keyring unavailable", true, "own.apps.googleusercontent.com", true, locked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceAddresses s = services();
    s.google_client_id = c.builtin ? test::kBuiltinClientId : "";
    s.google_client_secret = c.builtin ? test::kBuiltinClientSecret : "";
    set_services(s);
    state->config.with([&](AppConfig& a) { a.settings.google_client_id = c.own_id; });
    // Set in each round, to false as well, so that no row depends on the one before it.
    store.set_unavailable(c.keyring_unavailable);
    CommandResult result = call("drive_connect");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.failure);
    // The client is settled before the browser is involved, so the user is not sent to a consent
    // page that could lead nowhere.
    EXPECT_TRUE(desktop.calls_named("open").empty());
  }
  set_ui_english(true);
  // The settings of the last round still hold, own client and unavailable keyring, so this is the
  // same failure in English.
  EXPECT_EQ(call("drive_connect").error(),
            "The system keyring is locked or unavailable – please unlock it and try again.");
}

}  // namespace
}  // namespace kestrin
