/*
 * Sends requests to Google through one shared HTTP client and turns replies into JSON and failures
 * into texts for the user. It also picks the OAuth client, keeps access tokens in a process-wide
 * cache behind a mutex, and builds the endpoint addresses from the configured service bases. Form
 * posts and token revocation go through google_exchange, as the uploads do. An error status still
 * counts as a reply there, so callers test the status themselves and hand the body to
 * google_error_text; only a missing reply becomes an HttpError, which google_network_error_text
 * puts into words.
 */
#include "cloud/google_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "model/secret_store.hpp"
#include "model/services.hpp"
#include "model/text.hpp"

namespace kestrin {

using namespace std::chrono_literals;

namespace {

// Drive's JSON replies are small; a listing page of 1000 entries is a few hundred KiB.
constexpr std::size_t kMaxReplyBody = 32u << 20;

// Parses with exceptions switched off, so an empty or malformed body gives null instead of
// throwing. Callers therefore have to test is_object before they look up a field.
nlohmann::json json_or_null(const std::string& body) {
  if (body.empty()) return nullptr;
  nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return nullptr;
  return parsed;
}

bool scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// Takes out every "scheme://…" up to the next blank or quote (punctuation at its end stays), with the
// blank before it.
std::string without_addresses(std::string_view text) {
  std::string out(text);
  // Each round erases at least the "://" it found, so the loop ends. The search starts again from
  // the front because the erase has shifted the positions.
  for (std::size_t at = out.find("://"); at != std::string::npos; at = out.find("://")) {
    std::size_t begin = at;
    while (begin > 0 && scheme_char(out[begin - 1])) --begin;
    std::size_t end = at + 3;
    while (end < out.size() && out[end] != ' ' && out[end] != '\t' && out[end] != '"' && out[end] != '\'' &&
           out[end] != '\n' && out[end] != '\r')
      ++end;
    while (end > at + 3 && std::string_view(".,:;)").find(out[end - 1]) != std::string_view::npos) --end;
    if (begin > 0 && out[begin - 1] == ' ') {
      if (end < out.size() && out[end] == ' ')
        ++end;
      else
        --begin;
    }
    out.erase(begin, end - begin);
  }
  std::string_view trimmed = out;
  while (!trimmed.empty() && trimmed.back() == ' ') trimmed.remove_suffix(1);
  while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
  // The view points into the local string, so the result has to be a copy.
  return std::string(trimmed);
}

}  // namespace

HttpClientOptions google_client_options() {
  HttpClientOptions o;
  o.connect_timeout = 20s;
  // For ordinary requests; an upload chunk brings its own time_limit of 300 s. If that limit
  // grows, read_timeout below has to grow with it, or a silent connection would end the chunk
  // earlier.
  o.overall_timeout = 120s;
  // No limit of its own for a silent connection: it is as long as the longest request may take, so the
  // request's whole-exchange limit always decides.
  o.read_timeout = 300s;
  o.user_agent = std::string(kGoogleUserAgent);
  return o;
}

HttpClient& google_http_client() {
  // A function-local static is made exactly once, also under concurrent first use.
  static const std::shared_ptr<HttpClient> client = [] {
    auto made = HttpClient::create(google_client_options());
    if (made) return std::move(made.value());
    // The default settings take its place; creation fails only when memory runs out.
    auto fallback = HttpClient::create();
    if (fallback) return std::move(fallback.value());
    // An exception here leaves the static uninitialised, so the next call tries to create the
    // client again.
    throw std::bad_alloc();
  }();
  return *client;
}

GoogleClient builtin_google_client() {
  return GoogleClient{services().google_client_id, services().google_client_secret, false};
}

// Has three outcomes: a failure when the keyring cannot be read, an empty optional when the id or
// the secret is absent, and a client when both are there. Callers need the first two kept apart,
// because only the second means that the user has no complete client of their own.
Result<std::optional<GoogleClient>, SecretRead::Kind> own_google_client(EngineState& state) {
  const Settings settings = state.settings_snapshot();
  if (!settings.google_client_id) return std::optional<GoogleClient>();
  const std::string_view id = trim_white_space(*settings.google_client_id);
  if (id.empty()) return std::optional<GoogleClient>();
  // read_secret reads an empty value as absent.
  SecretRead secret = read_secret(state.secrets(), kGoogleClientSecretKey);
  if (secret.unavailable()) return fail(secret.kind);
  if (!secret.found()) return std::optional<GoogleClient>();
  return std::optional<GoogleClient>(GoogleClient{std::string(id), std::move(secret.value), true});
}

// Cannot fail: an unreadable keyring leads to the built-in client just as an absent own client
// does. Use usable_google_client where that difference matters.
GoogleClient google_client_config(EngineState& state) {
  auto own = own_google_client(state);
  if (own && *own) return std::move(**own);
  return builtin_google_client();
}

Result<GoogleClient> usable_google_client(EngineState& state) {
  auto own = own_google_client(state);
  // Falling back here would connect the account through the built-in client while the user chose their own.
  if (!own) return fail(keyring_locked_text());
  // The first test above asks whether the lookup worked, this one whether it found a client.
  if (*own) return std::move(**own);
  if (!has_builtin_google_client()) return fail(no_google_client_text());
  return builtin_google_client();
}

std::string keyring_locked_text() {
  return pick_text(
      "Der Schlüsselbund des Systems ist gesperrt oder nicht erreichbar – bitte entsperren und erneut "
      "versuchen.",
      "The system keyring is locked or unavailable – please unlock it and try again.");
}

std::string no_google_client_text() {
  return pick_text(
      "Dieses Kestrin hat keinen eingebauten Google-Zugang – bitte zuerst einen eigenen Zugang (JSON-Datei) "
      "hinterlegen.",
      "This Kestrin has no built-in Google client – please add your own client (JSON file) first.");
}

void AccessTokenCache::put(const std::string& account_id, std::string token,
                           std::chrono::steady_clock::time_point expiry) {
  std::lock_guard lock(mu_);
  entries_[account_id] = Entry{std::move(token), expiry};
}

// Gives out a copy, so the token stays valid for the caller after the lock is released. An entry
// whose expiry equals `now` already counts as expired; expired entries stay in the map until they
// are replaced or removed.
std::optional<std::string> AccessTokenCache::usable(const std::string& account_id,
                                                    std::chrono::steady_clock::time_point now) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(account_id);
  if (it == entries_.end() || !(now < it->second.expiry)) return std::nullopt;
  return it->second.token;
}

void AccessTokenCache::remove(const std::string& account_id) {
  std::lock_guard lock(mu_);
  entries_.erase(account_id);
}

// Erases the entry only while it still holds the given token. A newer token that another thread
// has put there meanwhile survives, which remove would not allow for.
void AccessTokenCache::drop(const std::string& account_id, const std::string& token) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(account_id); it != entries_.end() && it->second.token == token)
    entries_.erase(it);
}

AccessTokenCache& access_token_cache() {
  static AccessTokenCache cache;
  return cache;
}

void cache_access_token(const Clock& clock, const std::string& account_id, std::string token,
                        std::uint64_t lifetime_seconds) {
  // Renewed two minutes early, so that a token never runs out in the middle of a request.
  constexpr std::uint64_t kMargin = 120;
  // The steady clock keeps changes of the system time from lengthening or shortening a token's
  // life.
  const auto now = clock.steady_now();
  // A lifetime of 3600 s is cached for 3480 s. One of 100 s expires at once, so usable never
  // returns it; the comparison comes first because the unsigned subtraction would wrap around to a
  // huge number.
  const auto expiry = lifetime_seconds < kMargin
                          ? now
                          : now + std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(
                                      lifetime_seconds - kMargin, std::uint64_t{1} << 40)));
  access_token_cache().put(account_id, std::move(token), expiry);
}

// Only the values are encoded. Keys go in as they are, so they must be names that need no
// encoding.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    out += key;
    out += '=';
    out += percent_encode(value);
  }
  return out;
}

// Looks for the message in three places, in this order: "message" inside an "error" object,
// "error_description", then "error" as a plain string. Status 400 with {"error":"invalid_grant"}
// gives "Google meldet Fehler 400: invalid_grant". With a null body the text is empty and the
// default case shows the status alone.
std::string google_error_text(std::uint16_t status, const nlohmann::json& body) {
  std::optional<std::string> message;
  if (body.is_object()) {
    if (auto error = body.find("error"); error != body.end() && error->is_object())
      message = json_string_value(error->value("message", nlohmann::json()));
    if (!message) message = json_string_value(body.value("error_description", nlohmann::json()));
    if (!message) message = json_string_value(body.value("error", nlohmann::json()));
  }
  const std::string text = message.value_or("");
  switch (status) {
    case 401:
      return google_refused_access_text();
    case 403:
      // A 403 stands for missing room as well as for missing permission, so the message text has
      // to decide between them.
      if (text.find("storageQuotaExceeded") != std::string::npos ||
          lowercase(text).find("quota") != std::string::npos)
        return fmt::format("Google Drive ist voll oder das Kontingent ist erschöpft ({})", text);
      return fmt::format("Google verweigert den Zugriff ({})", text);
    case 404:
      return "In Google Drive nicht (mehr) gefunden.";
    default:
      return text.empty() ? fmt::format("Google meldet Fehler {}", status)
                          : fmt::format("Google meldet Fehler {}: {}", status, text);
  }
}

std::string google_network_error_text(const HttpError& error) {
  switch (error.curl_code) {
    case CURLE_OPERATION_TIMEDOUT:
      return "Zeitüberschreitung bei Google";
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return "Keine Verbindung zu Google";
    default:
      break;
  }
  // libcurl's text of its code and its detail, never the error's own text, which names the address.
  std::string description;
  // A nonzero code means that libcurl failed and can describe the failure itself. With code 0 the
  // causes are joined instead, "a" and "b" becoming "a: b", and an empty list falls back to a
  // fixed word.
  if (error.curl_code != 0) {
    description = curl_easy_strerror(static_cast<CURLcode>(error.curl_code));
    if (error.causes.size() > 1) description += ": " + error.causes[1];
  } else {
    for (const std::string& cause : error.causes) {
      if (!description.empty()) description += ": ";
      description += cause;
    }
    if (description.empty()) description = error.stopped ? "abgebrochen" : "unbekannt";
  }
  // Causes can carry an address too, so the finished description is cleaned as a whole.
  return "Netzwerkfehler: " + without_addresses(description);
}

std::string google_refused_access_text() {
  return "Google-Zugang abgelaufen oder widerrufen – bitte das Drive-Konto neu verbinden.";
}

std::string no_access_token_text() { return "Kein Zugangsschlüssel erhalten."; }

// Loops because getrandom may deliver fewer bytes than asked for or be interrupted by a signal. A
// count of 0 returns an empty vector without a system call.
std::vector<std::uint8_t> oauth_random_bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = ::getrandom(out.data() + got, count - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Ends the process, since returning here would hand out bytes that are still zero and thus
      // predictable.
      std::fputs("Zufall\n", stderr);
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  return out;
}

// The configured bases must not end in a slash, because each path added here begins with one.
std::string drive_api_url() { return services().drive_api_base + "/drive/v3"; }
std::string drive_upload_url() { return services().drive_api_base + "/upload/drive/v3/files"; }
std::string google_token_url() { return services().google_token_base + "/token"; }
std::string google_revoke_url() { return services().google_token_base + "/revoke"; }
std::string google_auth_url() { return services().google_auth_base + "/o/oauth2/v2/auth"; }
std::string google_drive_file_scope() { return services().drive_api_base + "/auth/drive.file"; }

// The result is dropped, so a caller cannot tell whether Google accepted the revocation.
void revoke_google_token(const std::string& token) {
  (void)google_post_form(google_revoke_url(), {{"token", token}});
}

Result<GoogleReply, HttpError> google_post_form(
    const std::string& url, const std::vector<std::pair<std::string, std::string>>& pairs) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.set_header("Content-Type", "application/x-www-form-urlencoded");
  request.body = form_urlencode(pairs);
  // No stop check is passed on, so a form post ends only with a reply, an error or a timeout.
  return google_exchange(request);
}

// Collects the reply through the handlers and gives it back whatever its status. The head is
// copied when it arrives, so the status is still known if the transfer breaks later.
Result<GoogleReply, HttpError> google_exchange(const HttpRequest& request,
                                               const std::function<bool()>& keep_going) {
  std::optional<HttpResponseHead> head;
  std::string body;
  // Tells a stop made by on_data from one made by the caller's keep_going, since both can end the
  // transfer as stopped.
  bool too_big = false;
  HttpHandlers handlers;
  handlers.on_head = [&](const HttpResponseHead& h) {
    head = h;
    return true;
  };
  handlers.on_data = [&](std::string_view piece) {
    // Tested before appending, so the collected body never grows beyond the limit.
    if (body.size() + piece.size() > kMaxReplyBody) {
      too_big = true;
      return false;
    }
    body.append(piece);
    return true;
  };
  handlers.keep_going = keep_going;
  auto sent = google_http_client().send(request, handlers);
  GoogleReply reply;
  if (sent) {
    reply.head = std::move(sent.value());
    reply.body = json_or_null(body);
    return reply;
  }
  // Once the status is there, a body that breaks off or is too large reads as null; only the caller's own
  // stop and a missing status count as no reply.
  if (!head || (sent.error().stopped && !too_big)) return fail(sent.error());
  // For example, a 200 whose connection drops halfway through the body arrives here and is
  // returned as status 200 with a null body. A caller that needs a field must therefore check the
  // body even after a good status.
  reply.head = std::move(*head);
  reply.body = nullptr;
  return reply;
}

}  // namespace kestrin
