/*
 * Signs a user in to Google Drive through the system browser and records the account.
 * google_sign_in listens on a loopback port, opens the consent page with a random state and a PKCE
 * challenge, and waits for the redirect that brings a code. The code and the verifier are then
 * traded for tokens, and complete_account stores the refresh token before it writes the account to
 * the settings. Failures come back as text for the user. The cancel flag and the limits are shared
 * by the whole process: a sign-in clears the flag and copies the limits before it starts to
 * listen.
 */
#include "cloud/google_sign_in.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "cloud/drive_api.hpp"
#include "cloud/google_client.hpp"
#include "forge/repo_refs.hpp"
#include "model/file_descriptor.hpp"
#include "model/secret_store.hpp"
#include "model/settings.hpp"
#include "model/text.hpp"

namespace kestrin {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Guards limits_in_force, which sign_in_limits and set_sign_in_limits read and replace whole, so a
// reader gets one consistent set.
std::mutex limits_mu;
SignInLimits limits_in_force;

std::string system_text(int err) { return std::system_category().message(err); }

// The listener of one sign-in: 127.0.0.1 only, a port the system picks, closed with the object.
class LoopbackListener {
 public:
  // Fails with the text for the user.
  static Result<LoopbackListener> open() {
    // SOCK_CLOEXEC keeps the socket out of programs started from this process, such as a browser,
    // which would otherwise hold the port open.
    FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.open()) return fail(cannot_listen_text(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 lets the system choose a free port, so a port already in use by another program does
    // not block the sign-in.
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // listen runs only if bind succeeded, so errno belongs to the call that failed. From here on
    // the browser can connect, even before accept is called.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), 128) != 0)
      return fail(cannot_listen_text(errno));
    socklen_t length = sizeof address;
    // Overwrites address with what the socket is really bound to; this is the only way to learn
    // the port chosen for sin_port 0. It arrives in network byte order, hence the ntohs below.
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return fail(system_text(errno));
    return LoopbackListener(std::move(fd), ntohs(address.sin_port));
  }

  std::uint16_t port() const { return port_; }

  // One connection, waiting at most `limit`; none when none came or accepting failed.
  std::optional<FileDescriptor> accept(std::chrono::milliseconds limit) const {
    pollfd p{fd_.get(), POLLIN, 0};
    // A time-out gives 0 and a failure, including an interrupting signal, gives -1. Both read as
    // no connection, which is harmless because wait_for_code checks cancel and the time limit and
    // then asks again.
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    FileDescriptor connection(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.open()) return std::nullopt;
    return connection;
  }

 private:
  LoopbackListener(FileDescriptor fd, std::uint16_t port) : fd_(std::move(fd)), port_(port) {}

  static std::string cannot_listen_text(int err) {
    return fmt::format("Anmeldung nicht möglich: {}", system_text(err));
  }

  FileDescriptor fd_;
  std::uint16_t port_ = 0;
};

// What the connection sends until its request line is complete, it has sent the most the listener reads,
// it closes, or `limit` passes; then whatever else has already arrived, without waiting for it, so that the
// connection is not closed on unread data (which would reset it before the browser shows the page). A
// failed read ends it with what came so far; a cancel with nothing.
std::string read_request(int fd, std::chrono::milliseconds limit, std::chrono::milliseconds slice,
                         const std::atomic<bool>& cancel) {
  // Two phases: the first waits for a line feed in slices, so that a cancel is noticed within
  // about one slice; the second takes only what is already there. Together they never hold more
  // than kRedirectRequestMax bytes.
  std::string data;
  char buffer[kRedirectRequestMax];
  // Counted for the whole request rather than per read, so a client sending one byte at a time
  // cannot stretch the wait beyond the limit.
  const auto deadline = SteadyClock::now() + limit;
  while (data.size() < kRedirectRequestMax && data.find('\n') == std::string::npos) {
    if (cancel.load()) return {};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    // duration_cast rounds down, so the extra millisecond covers the lost fraction. With 1.7 ms
    // left, left is 1 and poll waits up to 2, instead of waking early and going round again.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min(left, slice).count()) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;
    // Asking only for the room that is left keeps data within the maximum and the read within
    // buffer, which has that same size.
    const ssize_t n = ::recv(fd, buffer, kRedirectRequestMax - data.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // 0 means the peer closed, a negative value that the read failed. Nothing more can come, so
    // the draining loop is skipped; the partial text is still parsed by the caller.
    if (n <= 0) return data;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  // MSG_DONTWAIT makes recv return -1 when nothing is waiting, which ends the loop. The remaining
  // headers are collected only to empty the socket, since the parser looks at the first line
  // alone.
  while (data.size() < kRedirectRequestMax) {
    const ssize_t n = ::recv(fd, buffer, kRedirectRequestMax - data.size(), MSG_DONTWAIT);
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

// Sends the answer and closes the connection; failures are of no consequence.
void answer_and_close(FileDescriptor connection, std::string_view reply) {
  // A browser that stops reading must not hold the sign-in.
  timeval send_limit{5, 0};
  ::setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
  // send may take only part of the reply, so the part sent is cut from the front and the rest is
  // tried again. An interrupted call is repeated; the send time-out or a vanished browser ends the
  // loop.
  while (!reply.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // could end the process.
    const ssize_t n = ::send(connection.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(connection.get(), SHUT_WR);
}

constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Content-Length counts bytes, and page.size() gives just that: the ✓ of the success page counts
// as three in UTF-8.
std::string page_reply(std::string_view page) {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: "
      "close\r\n\r\n{}",
      page.size(), page);
}

// The three texts go into the HTML unescaped, so they must be fixed markup of the program. Nothing
// taken from the request may be passed here.
std::string page(std::string_view mark, std::string_view heading, std::string_view text) {
  return fmt::format(
      "<!doctype html><html lang=\"de\"><head><meta charset=\"utf-8\"><title>Kestrin</title></head>"
      "<body style=\"margin:0;min-height:100vh;display:grid;place-items:center;"
      "font-family:Segoe UI,system-ui,sans-serif;background:#f6f3ec;color:#2b2620\">"
      "<div style=\"text-align:center\">{}<h2 style=\"font-weight:600;margin:.3em 0\">{}</h2>"
      "<p style=\"color:#6b6257\">{}</p></div></body></html>",
      mark, heading, text);
}

const std::string& success_page() {
  static const std::string text = page("<div style=\"font-size:42px\">✓</div>", "Google Drive ist verbunden",
                                       "Du kannst dieses Fenster schließen und zu Kestrin zurückkehren.");
  return text;
}

const std::string& failure_page() {
  static const std::string text = page(
      "", "Nicht verbunden", "Die Anmeldung wurde abgebrochen. Du kannst es in Kestrin erneut versuchen.");
  return text;
}

// Carries the raw bytes over unchanged, zero bytes included, because base64url_encode is fed text
// rather than a byte vector.
std::string bytes_text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Waits for the browser's redirect carrying `expected_state`; gives its code, or the text the sign-in ends
// with. Every other request gets the 404 and the wait goes on.
Result<std::string> wait_for_code(const LoopbackListener& listener, const std::string& expected_state,
                                  const Clock& clock, const SignInLimits& limits) {
  const std::atomic<bool>& cancel = drive_login_cancel();
  // The whole wait is measured on the passed Clock, whereas read_request uses the real steady
  // clock for a single connection.
  const auto start = clock.steady_now();
  for (;;) {
    if (cancel.load()) return fail(std::string("Anmeldung abgebrochen."));
    if (clock.steady_now() - start > limits.wait_limit)
      return fail(std::string("Keine Anmeldung innerhalb von 5 Minuten – bitte erneut versuchen."));
    // The short slice is what lets the loop return to the cancel and time checks while no browser
    // connects.
    std::optional<FileDescriptor> connection = listener.accept(limits.accept_slice);
    if (!connection) continue;
    const RedirectRequest request = parse_redirect_request(
        read_request(connection->get(), limits.read_limit, limits.accept_slice, cancel));
    // The redirect address has no path, so the browser asks for "/"; the site icon and anything else,
    // and whatever does not carry this sign-in's state in full, are no answer.
    const auto state_value = request.param("state");
    // A missing state is an empty optional, which never equals a string, so such a request is
    // turned away too. A stray local request can therefore neither end the sign-in nor slip in a
    // foreign code.
    if (request.method != "GET" || request.path != "/" || state_value != expected_state) {
      answer_and_close(std::move(*connection), kNotFound);
      continue;
    }
    // A code wins over an error in the same request. The page is sent before the exchange with
    // Google, so it confirms only that the consent came back.
    if (auto code = request.param("code")) {
      answer_and_close(std::move(*connection), page_reply(success_page()));
      return std::move(*code);
    }
    // The state matched but there is no code, so this is Google's final answer and the wait ends
    // here instead of going on.
    answer_and_close(std::move(*connection), page_reply(failure_page()));
    const std::string error = request.param("error").value_or("");
    if (error == "access_denied") return fail(std::string("Anmeldung abgelehnt."));
    return fail(fmt::format("Google hat die Anmeldung nicht bestätigt ({}).", error));
  }
}

struct TokenGrant {
  std::string refresh_token;
  std::string access_token;
  // Stays in force when the reply has no expires_in or one that is not an unsigned number.
  std::uint64_t lifetime_seconds = 3600;
};

// Gives none for a body that is no object, such as the null of an unreadable reply, so callers
// need not check the body first.
std::optional<std::string> text_member(const nlohmann::json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end()) return std::nullopt;
  return json_string_value(*it);
}

// Redeems the code. Google compares redirect_uri with the one of the consent request and hashes
// the verifier to compare it with the challenge sent there, so both must be the values of this
// same sign-in.
Result<TokenGrant> exchange_code(const GoogleClient& client, const std::string& code,
                                 const std::string& verifier, const std::string& redirect_uri) {
  auto reply = google_post_form(google_token_url(), {{"client_id", client.client_id},
                                                     {"client_secret", client.client_secret},
                                                     {"code", code},
                                                     {"code_verifier", verifier},
                                                     {"grant_type", "authorization_code"},
                                                     {"redirect_uri", redirect_uri}});
  if (!reply) return fail(google_network_error_text(reply.error()));
  const nlohmann::json& body = reply->body;
  if (reply->head.status != 200)
    return fail(google_error_text(static_cast<std::uint16_t>(reply->head.status), body));
  TokenGrant grant;
  // Checked first because the account lives on the refresh token: the access token alone would
  // stop working when its lifetime ends.
  auto refresh = text_member(body, "refresh_token");
  if (!refresh)
    return fail(std::string("Google hat keinen dauerhaften Zugang geliefert – bitte erneut verbinden."));
  auto access = text_member(body, "access_token");
  if (!access) return fail(no_access_token_text());
  // Left unticked on the consent page, the Drive permission is missing from an otherwise good grant.
  if (text_member(body, "scope").value_or("").find("drive.file") == std::string::npos)
    return fail(
        std::string("Der Zugriff auf Google Drive wurde nicht erlaubt (Häkchen bei der Anmeldung setzen)."));
  grant.refresh_token = std::move(*refresh);
  grant.access_token = std::move(*access);
  // body is an object here, since the members above were found in it. A lifetime of 3599 is taken
  // as it is and cached for 3479 s; the text "3599" would leave the default of 3600.
  if (auto it = body.find("expires_in"); it != body.end() && it->is_number_unsigned())
    grant.lifetime_seconds = it->get<std::uint64_t>();
  return grant;
}

// Asks Google who signed in, stores the refresh token and records the account.
Result<DriveAccount> complete_account(EngineState& state, const GoogleClient& client, TokenGrant grant) {
  auto about = drive_get_json(grant.access_token,
                              drive_api_url() + "/about?fields=user(emailAddress,displayName,photoLink)");
  if (!about) return fail(about.error());
  // value() throws on anything but an object, hence the check. A missing user becomes null, which
  // text_member turns into an empty address and so into the failure below.
  const nlohmann::json user = about->is_object() ? about->value("user", nlohmann::json()) : nlohmann::json();
  const std::string email = text_member(user, "emailAddress").value_or("");
  if (email.empty()) return fail(std::string("Google hat keine E-Mail-Adresse geliefert."));

  DriveAccount account;
  account.id = "google:" + lowercase(email);
  account.email = email;
  account.name = text_member(user, "displayName");
  account.photo = text_member(user, "photoLink");
  account.own_client = client.own;
  // Optional: when the quota cannot be read, its fields keep their defaults and the sign-in still
  // succeeds.
  if (auto quota = drive_read_quota(grant.access_token)) {
    account.quota_limit = quota->limit;
    account.quota_usage = quota->usage;
    account.quota_trash = quota->usage_in_drive_trash;
    account.quota_at = state.clock().now();
  }

  // Comes before the settings are touched, so that no account is listed whose refresh token was
  // never stored.
  if (!succeeded(store_secret(state.secrets(), drive_secret_key(account.id), grant.refresh_token))) {
    // Nothing of the grant is kept, so nothing may stay usable at Google either.
    revoke_google_token(grant.refresh_token);
    return fail(
        pick_text("Der Schlüsselbund des Systems hat den Zugang nicht angenommen – nichts gespeichert.",
                  "The system keyring did not accept the access – nothing saved."));
  }
  cache_access_token(state.clock(), account.id, grant.access_token, grant.lifetime_seconds);
  // Without the folder the upload makes it later.
  if (auto root = drive_ensure_folder(grant.access_token, "Kestrin", std::nullopt))
    account.root_id = std::move(*root);
  account.added_at = state.clock().now();

  // Signing in again with the same account replaces its entry and moves it to the end. The new
  // entry is built from scratch, so nothing of the old one carries over. The list is normalized in
  // the same step as the change.
  state.config.with([&](AppConfig& config) {
    std::vector<DriveAccount>& accounts = config.settings.drive_accounts;
    std::erase_if(accounts, [&](const DriveAccount& a) { return a.id == account.id; });
    accounts.push_back(account);
    normalize_settings(config.settings);
  });
  (void)save_config(state);
  write_log(state, "success", fmt::format("Google Drive verbunden: {}", account.email));
  return account;
}

}  // namespace

// One flag for the process, made on first use. Setting it to true ends a running wait; it stays
// set until the next google_sign_in clears it.
std::atomic<bool>& drive_login_cancel() {
  static std::atomic<bool> flag{false};
  return flag;
}

SignInLimits sign_in_limits() {
  std::lock_guard lock(limits_mu);
  return limits_in_force;
}

// Returns the limits that were in force, so a caller can put them back later. A sign-in already
// running keeps the copy it took.
SignInLimits set_sign_in_limits(SignInLimits limits) {
  std::lock_guard lock(limits_mu);
  return std::exchange(limits_in_force, limits);
}

// Tells a missing parameter (none) from an empty one (an empty string).
std::optional<std::string> RedirectRequest::param(std::string_view name) const {
  auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  return it->second;
}

// Reads only the request line. "GET /?state=ab&code=4%2Fx HTTP/1.1" gives method GET, path "/",
// state "ab" and code "4/x". Malformed input yields empty fields rather than a failure, and
// wait_for_code then answers it with 404.
RedirectRequest parse_redirect_request(std::string_view raw) {
  // line, pieces, target and query are views into this string, so it must live until the function
  // returns.
  const std::string text = to_valid_utf8(raw);
  std::string_view line = text;
  if (const std::size_t end = line.find_first_of("\r\n"); end != std::string_view::npos)
    line = line.substr(0, end);
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0; at < line.size();) {
    at = line.find_first_not_of(" \t\v\f", at);
    if (at == std::string_view::npos) break;
    // Without a further blank find_first_of gives npos, and min turns that into the end of the
    // line.
    const std::size_t end = std::min(line.find_first_of(" \t\v\f", at), line.size());
    pieces.push_back(line.substr(at, end - at));
    at = end;
  }
  RedirectRequest request;
  if (!pieces.empty()) request.method = std::string(pieces[0]);
  const std::string_view target = pieces.size() > 1 ? pieces[1] : std::string_view();
  const std::size_t question = target.find('?');
  // With no question mark the count is npos, so the whole target becomes the path.
  request.path = std::string(target.substr(0, question));
  if (question == std::string_view::npos) return request;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // A pair without "=" is skipped, and of repeated names the last one wins. Only the value is
    // percent-decoded; the name is stored as sent.
    if (const std::size_t eq = pair.find('='); eq != std::string_view::npos)
      request.params[std::string(pair.substr(0, eq))] = percent_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return request;
}

// The challenge goes through the browser while the verifier stays here until the exchange, so
// whoever sees only the consent address cannot redeem the code. The raw digest bytes are encoded,
// not their hex form, as S256 requires.
std::string pkce_challenge(std::string_view verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256");
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

Result<DriveAccount> google_sign_in(EngineState& state) {
  auto client = usable_google_client(state);
  if (!client) return fail(client.error());
  // A cancel meant for an earlier sign-in must not end this one.
  drive_login_cancel().exchange(false);
  // Copied once so that a change made meanwhile does not affect this wait.
  const SignInLimits limits = sign_in_limits();

  // Optional so that it can be closed before the function ends. It must be open before the browser
  // is, because its port is part of the redirect address.
  std::optional<LoopbackListener> listener;
  {
    auto opened = LoopbackListener::open();
    if (!opened) return fail(opened.error());
    listener.emplace(std::move(opened).value());
  }
  // No path after the port, not even "/": the exchange must send this very text again.
  const std::string redirect_uri = fmt::format("http://127.0.0.1:{}", listener->port());
  // 48 bytes become 64 base64url characters, within the 43 to 128 that PKCE allows for a verifier.
  // The state is drawn separately, as it travels openly in the address and must reveal nothing of
  // the verifier.
  const std::string verifier = base64url_encode(bytes_text(oauth_random_bytes(48)));
  const std::string expected_state = base64url_encode(bytes_text(oauth_random_bytes(16)));
  // access_type offline asks for a refresh token, and prompt consent makes Google issue one even
  // if the user has agreed before. Without them exchange_code could end for lack of one.
  const std::string consent = google_auth_url() + "?" +
                              form_urlencode({{"client_id", client->client_id},
                                              {"redirect_uri", redirect_uri},
                                              {"response_type", "code"},
                                              {"scope", google_drive_file_scope()},
                                              {"code_challenge", pkce_challenge(verifier)},
                                              {"code_challenge_method", "S256"},
                                              {"state", expected_state},
                                              {"access_type", "offline"},
                                              {"prompt", "consent select_account"}});
  // Without a browser nobody can come back: waiting five minutes would only hide that.
  if (!state.desktop().open(consent))
    return fail(pick_text(
        "Der Browser ließ sich nicht öffnen. Bitte einen Standardbrowser einrichten und erneut versuchen.",
        "The browser couldn’t be opened. Please set a default browser and try again."));

  auto code = wait_for_code(*listener, expected_state, state.clock(), limits);
  // The port is closed as soon as the wait is over, whether it succeeded or not; the exchange
  // needs only the text of redirect_uri.
  listener.reset();
  if (!code) return fail(code.error());

  auto grant = exchange_code(*client, *code, verifier, redirect_uri);
  if (!grant) return fail(grant.error());
  return complete_account(state, *client, std::move(grant).value());
}

}  // namespace kestrin
