#pragma once
// Connecting a Google account for Drive backups: the OAuth flow for installed
// applications with PKCE. The consent page opens in the user's browser, which
// comes back to a listener of the sign-in's own on 127.0.0.1 (the loopback
// redirect); the code it brings is exchanged for a refresh token and an access
// token, Google is asked who the user is, the refresh token goes to the secret
// store, the program's top folder is made in the user's Drive and the account
// is recorded in the settings.
//
// The codes, the verifier, the client secret and the tokens travel only in
// POST bodies and in the secret store; none of them reaches the state file, an
// event, a log line or a failure text.
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine_state.hpp"
#include "model/accounts.hpp"
#include "model/result.hpp"

namespace kestrin {

// Set by drive_cancel, cleared by each sign-in when it starts, read by its
// wait. One flag for the process: one cancel stops every sign-in that waits.
std::atomic<bool>& drive_login_cancel();

// How the wait for the browser is paced. The two short limits run on the real
// clock (they pace system calls); the whole wait is counted on the engine's
// clock.
struct SignInLimits {
  // One wait for a connection; a cancel or the end of the wait is noticed
  // within it.
  std::chrono::milliseconds accept_slice{500};
  // How long a connection may take to send its request line.
  std::chrono::milliseconds read_limit{5000};
  // How long the browser has to come back.
  std::chrono::seconds wait_limit{300};
};
SignInLimits sign_in_limits();
// For tests; gives the limits before.
SignInLimits set_sign_in_limits(SignInLimits limits);

// The most of a request the listener reads.
inline constexpr std::size_t kRedirectRequestMax = 8192;

// The request the browser sent to the listener: method, the path of its target
// (up to the first "?") and the query parameters, percent-decoded ("%XX" with
// two hexadecimal digits becomes that byte, any other "%" stays, "+" stays
// "+"); a piece without "=" is skipped and a later parameter of a name
// replaces an earlier one. Made from the first line of the text, read as UTF-8
// with every ill-formed sequence replaced.
struct RedirectRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string, std::less<>> params;

  std::optional<std::string> param(std::string_view name) const;
};
RedirectRequest parse_redirect_request(std::string_view request);

// The PKCE challenge of a verifier: base64url (no padding) of the SHA-256 of
// its characters.
std::string pkce_challenge(std::string_view verifier);

// The whole sign-in; the connected account (also in the settings, saved), or
// the text for the user. Blocks its thread for up to the wait limit while the
// browser is out; call it on a task.
Result<DriveAccount> google_sign_in(EngineState& state);

}  // namespace kestrin
