/*
 * Plays both Google's side of a sign-in and the browser's. A test hands the opened address to
 * consent, which checks it and stores an Issued record under the code; redirect_query gives the
 * query that browser_get and browser_request carry to the listener. The token request that follows
 * reaches grant through FakeGoogle and uses up the record. Records, client, scripted answer and
 * counters are shared under mu_, since token requests arrive on server threads. Without a consent
 * first, grant finds no code.
 */
#include "support/fake_google_sign_in.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <thread>

namespace kestrin::test {

namespace {

bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Only unreserved characters and %XX, as a form value is encoded.
bool strictly_encoded(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%') {
      // Both digits must lie inside the text: in "%4" i + 2 is 2, the size, so it fails, while
      // "%41" has size 3. This step and the loop's own leave i just past the escape.
      if (i + 2 >= raw.size() || !is_hex(raw[i + 1]) || !is_hex(raw[i + 2])) return false;
      i += 2;
    } else if (!unreserved(raw[i])) {
      return false;
    }
  }
  return true;
}

// Looks at length and alphabet alone and decodes nothing. Unpadded base64url takes 43 characters
// for 32 bytes and 22 for 16, the two lengths consent asks for.
bool base64url_of_length(const std::string& text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_';
         });
}

std::string encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (unreserved(static_cast<char>(c))) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

FakeReply oauth_error(int status, const std::string& error, std::optional<std::string> description) {
  nlohmann::json body{{"error", error}};
  if (description) body["error_description"] = *description;
  return FakeReply::json(body.dump(), status);
}

}  // namespace

std::string s256(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  // The encoder writes 4 characters for each started group of 3 bytes and then a null, which lands
  // on the string's own terminator. 32 bytes give 4 * (34 / 3) = 44 characters, and dropping the
  // one '=' leaves 43.
  std::string out(4 * ((length + 2) / 3), '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(length));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

FakeGoogleSignIn::FakeGoogleSignIn(FakeGoogle& google, std::string client_id, std::string client_secret)
    : google_(google), client_id_(std::move(client_id)), client_secret_(std::move(client_secret)) {
  google_.accept_access_token(kAccessToken);
  // The handler holds a bare pointer to this object, which must therefore outlive the last token
  // request google can receive.
  google_.on_grant("authorization_code",
                   [this](const std::map<std::string, std::string>& form) { return grant(form); });
}

// Codes issued before a change of id keep the old one in their record, so exchanging them with the
// new credentials is refused as issued to another client.
void FakeGoogleSignIn::set_client(std::string client_id, std::string client_secret) {
  std::lock_guard lock(mu_);
  client_id_ = std::move(client_id);
  client_secret_ = std::move(client_secret);
}

void FakeGoogleSignIn::set_answer(Answer answer) {
  std::lock_guard lock(mu_);
  answer_ = answer;
}

std::string FakeGoogleSignIn::Consent::redirect_query() const {
  return "state=" + encode(state) + "&code=" + encode(code) +
         "&scope=" + encode("https://www.googleapis.com/auth/drive.file");
}

std::optional<FakeGoogleSignIn::Consent> FakeGoogleSignIn::consent(const std::string& url) {
  constexpr std::string_view page = "https://accounts.google.com/o/oauth2/v2/auth?";
  if (url.compare(0, page.size(), page) != 0) {
    ADD_FAILURE() << "not the consent page: " << url;
    return std::nullopt;
  }
  Consent c;
  std::string_view query = std::string_view(url).substr(page.size());
  // The last pair has no '&', so substr runs to the end. A repeated name overwrites its value in
  // params but shows twice in names, which the comparison below then rejects.
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    const std::string_view raw = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (eq == std::string_view::npos || !strictly_encoded(raw)) {
      ADD_FAILURE() << "badly encoded parameter: " << pair;
      return std::nullopt;
    }
    c.names.emplace_back(pair.substr(0, eq));
    c.params[c.names.back()] = percent_decode(raw);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  const std::vector<std::string> expected_names = {"client_id", "redirect_uri",   "response_type",
                                                   "scope",     "code_challenge", "code_challenge_method",
                                                   "state",     "access_type",    "prompt"};
  EXPECT_EQ(c.names, expected_names);
  std::lock_guard lock(mu_);
  // Using &= runs through all the checks. Indexing params with a missing name inserts an empty
  // text, which changes nothing, as the name list has then already turned good false.
  bool good = c.names == expected_names;
  good &= c.params["client_id"] == client_id_;
  good &= c.params["response_type"] == "code";
  good &= c.params["scope"] == "https://www.googleapis.com/auth/drive.file";
  good &= c.params["code_challenge_method"] == "S256";
  good &= c.params["access_type"] == "offline";
  good &= c.params["prompt"] == "consent select_account";
  good &= base64url_of_length(c.params["code_challenge"], 43);
  good &= base64url_of_length(c.params["state"], 22);
  c.redirect_uri = c.params["redirect_uri"];
  constexpr std::string_view loopback = "http://127.0.0.1:";
  int port = 0;
  // Port 0 marks a failed parse. The digits must reach the end of the text, so ":8080/" fails on
  // its slash and ":70000" on the range.
  if (c.redirect_uri.compare(0, loopback.size(), loopback) == 0) {
    const char* first = c.redirect_uri.data() + loopback.size();
    const char* last = c.redirect_uri.data() + c.redirect_uri.size();
    auto [end, ec] = std::from_chars(first, last, port);
    if (ec != std::errc() || end != last || port <= 0 || port > 65535) port = 0;
  }
  good &= port != 0;
  if (!good) {
    ADD_FAILURE() << "Google would not accept this authorization request: " << url;
    return std::nullopt;
  }
  c.port = static_cast<std::uint16_t>(port);
  c.state = c.params["state"];
  c.code = kCode;
  // kCode is the same for each consent, so a second one replaces the first record, and also makes
  // the code good again after an exchange.
  issued_[c.code] = Issued{c.params["code_challenge"], c.redirect_uri, c.params["client_id"]};
  return c;
}

// Called from grant with mu_ held; taking the lock here as well would deadlock.
FakeReply FakeGoogleSignIn::refuse(std::string reason) {
  refusals_.push_back(reason);
  return oauth_error(400, "invalid_grant", reason);
}

FakeReply FakeGoogleSignIn::grant(const std::map<std::string, std::string>& form) {
  auto value = [&](const char* key) {
    auto it = form.find(key);
    return it == form.end() ? std::string() : it->second;
  };
  std::lock_guard lock(mu_);
  // The client is checked before the code is looked up, so a wrong secret leaves the code usable,
  // whereas a wrong redirect address or verifier below uses it up.
  if (value("client_id") != client_id_ || value("client_secret") != client_secret_) {
    refusals_.push_back("invalid_client");
    return oauth_error(401, "invalid_client", "The OAuth client was not found.");
  }
  auto issued = issued_.find(value("code"));
  if (issued == issued_.end()) return refuse("Malformed auth code.");
  const Issued code = issued->second;
  // A code is good for one exchange.
  issued_.erase(issued);
  if (code.client_id != client_id_) return refuse("The code was issued to another client.");
  if (value("redirect_uri") != code.redirect_uri) return refuse("redirect_uri_mismatch");
  const std::string verifier = value("code_verifier");
  if (verifier.size() < 43 || verifier.size() > 128 || s256(verifier) != code.challenge)
    return refuse("Invalid code verifier.");

  // Counts exchanges that passed the checks, before the scripted answer is chosen, so the two
  // invalid_grant answers count here too and leave nothing in refusals_.
  ++grants_;
  const std::string scope = "https://www.googleapis.com/auth/drive.file openid";
  nlohmann::json tokens{{"access_token", kAccessToken},
                        {"expires_in", 3599},
                        {"refresh_token", kRefreshToken},
                        {"scope", scope},
                        {"token_type", "Bearer"}};
  switch (answer_) {
    case Answer::tokens:
      break;
    case Answer::no_refresh_token:
      tokens.erase("refresh_token");
      break;
    case Answer::no_drive_scope:
      tokens["scope"] = "openid https://www.googleapis.com/auth/userinfo.email";
      break;
    case Answer::no_expires_in:
      tokens.erase("expires_in");
      break;
    case Answer::invalid_grant:
      return oauth_error(400, "invalid_grant", std::nullopt);
    case Answer::invalid_grant_described:
      return oauth_error(400, "invalid_grant", "Bad Request");
  }
  return FakeReply::json(tokens.dump());
}

std::vector<std::string> FakeGoogleSignIn::refusals() const {
  std::lock_guard lock(mu_);
  return refusals_;
}

int FakeGoogleSignIn::grants() const {
  std::lock_guard lock(mu_);
  return grants_;
}

std::string browser_request(std::uint16_t port, const std::vector<std::string>& pieces) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ADD_FAILURE() << "socket";
    return {};
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    ADD_FAILURE() << "nothing listens on " << port;
    return {};
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // With Nagle's algorithm off, the pause lets one piece leave before the next is written, so
    // the listener has to cope with a split request.
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    (void)::send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL);
  }
  std::string reply;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // A close, an error and 20 seconds of silence all end the loop alike, and the caller gets what
    // had arrived by then.
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

// The target begins with the slash, as in "/?" + redirect_query(). The request asks for
// keep-alive, yet browser_request goes on reading until the listener closes or its time limit
// passes.
std::string browser_get(const std::string& target) {
  return "GET " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Mozilla/5.0\r\nAccept: text/html\r\nConnection: "
         "keep-alive\r\n\r\n";
}

}  // namespace kestrin::test
