#pragma once
// Google's consent page and the authorization-code grant of its OAuth for
// installed applications, on a FakeGoogle (through on_grant), and the browser
// that carries the consent back to the program's loopback listener.
//
// consent() reads the authorization address the program opened as Google
// would and issues a code bound to that request's PKCE challenge and redirect
// address; the grant gives tokens only for that code, the client's id and
// secret, the verifier whose base64url(SHA-256) is the challenge and the very
// same redirect address text. The browser speaks plain TCP to 127.0.0.1:
// FakeNetwork routes the HTTP layer's loopback requests to the fake server.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_google.hpp"

namespace kestrin::test {

class FakeGoogleSignIn {
 public:
  // What the grant hands out: canaries that must never show up anywhere but in the secret store.
  static constexpr const char* kRefreshToken = "1//0refresh-CANARY-7fa1c0";
  static constexpr const char* kAccessToken = "ya29.access-CANARY-41bd9e";
  // With a slash, as Google's codes have one: it arrives as %2F and must go out encoded again.
  static constexpr const char* kCode = "4/0AeaYSHfake-code";

  // How the grant answers once its checks pass.
  enum class Answer {
    tokens,  // refresh and access token, drive.file in the scope, expires_in 3599
    no_refresh_token,
    no_drive_scope,  // the user left the Drive permission unticked
    no_expires_in,
    invalid_grant,            // 400 {"error":"invalid_grant"}
    invalid_grant_described,  // the same with an error_description
  };

  // Registers the authorization-code grant of the client with `client_id` and `client_secret`.
  FakeGoogleSignIn(FakeGoogle& google, std::string client_id, std::string client_secret);

  void set_client(std::string client_id, std::string client_secret);
  void set_answer(Answer answer);

  // The consent as the browser brings it back.
  struct Consent {
    std::map<std::string, std::string> params;  // of the authorization address, decoded
    std::vector<std::string> names;             // their names in the order sent
    std::string redirect_uri;
    std::uint16_t port = 0;
    std::string state;
    std::string code;
    // The query of the redirect Google sends the browser to: state, the code percent-encoded, the scope.
    std::string redirect_query() const;
  };
  // Checks the address (the consent page's host and path, the nine parameters, this client, S256, a
  // redirect to http://127.0.0.1 with a port and nothing after it) and issues kCode for it. A failed check
  // fails the test and gives none.
  std::optional<Consent> consent(const std::string& authorization_url);

  // What the grant turned down, one reason per refused request.
  std::vector<std::string> refusals() const;
  int grants() const;  // token replies given

 private:
  struct Issued {
    std::string challenge, redirect_uri, client_id;
  };
  FakeReply grant(const std::map<std::string, std::string>& form);
  FakeReply refuse(std::string reason);

  FakeGoogle& google_;
  mutable std::mutex mu_;
  std::string client_id_, client_secret_;
  Answer answer_ = Answer::tokens;
  std::map<std::string, Issued> issued_;  // by code
  std::vector<std::string> refusals_;
  int grants_ = 0;
};

// base64url without padding of the SHA-256 of `text`, the PKCE S256 transform.
std::string s256(const std::string& text);

// The browser's side of the loopback redirect: connects to 127.0.0.1:`port`, writes each piece in turn
// (a short pause between them, so that they arrive as separate packets), and reads the reply until the
// listener closes the connection; `pieces` may be empty for a connection that says nothing.
std::string browser_request(std::uint16_t port, const std::vector<std::string>& pieces);

// "GET /?{query} HTTP/1.1" with the headers a browser sends.
std::string browser_get(const std::string& target);

}  // namespace kestrin::test
