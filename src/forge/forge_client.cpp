/*
 * Turns calls on GitHub or GitLab into HTTPS requests, and the replies into JSON, repository facts
 * or a German error text. A request gets its address from forge_api_base and its headers from
 * forge_request, then goes through forge_send, which decodes and parses the body but leaves the
 * status alone. The functions on top of that judge the reply in a fixed order: first the status,
 * then whether the body was JSON, then the content. Listings repeat this page by page until a page
 * is empty, no next page is named or the page limit is reached.
 */
#include "forge/forge_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <stdexcept>

#include "model/services.hpp"
#include "model/text.hpp"

namespace kestrin {
namespace {

// An empty string counts as blank too, since all_of holds for an empty range. The unsigned char
// parameter matters: isspace is undefined for negative char values, which bytes from 0x80 up can
// be.
bool is_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Header values the forges send are ASCII; anything else is not trusted as a
// paging signal.
bool visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); });
}

bool success(int status) { return status >= 200 && status <= 299; }

// The charset parameter of a Content-Type, lower-cased and unquoted; empty when none.
std::string charset_of(const std::string* content_type) {
  if (!content_type) return {};
  std::string lower;
  for (unsigned char c : *content_type) lower.push_back(static_cast<char>(std::tolower(c)));
  // Searched in the lowered copy, so the parameter matches in any case: `text/html;
  // Charset="ISO-8859-1"` gives `iso-8859-1`.
  size_t at = lower.find("charset=");
  if (at == std::string::npos) return {};
  std::string_view v = std::string_view(lower).substr(at + 8);
  // Without a further parameter find gives npos, and substr then keeps everything to the end.
  v = v.substr(0, v.find(';'));
  v = trim(v);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

// The body as UTF-8 text; bytes the charset cannot decode become U+FFFD. A
// charset nobody knows is read as UTF-8, the forges' own encoding.
std::string decode_body(const std::string& body, const std::string* content_type) {
  const std::string charset = charset_of(content_type);
  if (charset.empty() || charset == "utf-8" || charset == "utf8" || body.empty()) return to_valid_utf8(body);
  UErrorCode status = U_ZERO_ERROR;
  // Opened only to learn whether ICU knows the name; the conversion below takes the name again and
  // not this converter.
  UConverter* probe = ucnv_open(charset.c_str(), &status);
  if (U_FAILURE(status)) return to_valid_utf8(body);
  ucnv_close(probe);
  // A first guess of four output bytes per input byte plus some room: a body of 100 bytes gets
  // 416.
  std::string out(body.size() * 4 + 16, '\0');
  status = U_ZERO_ERROR;
  int32_t n = ucnv_convert("UTF-8", charset.c_str(), out.data(), static_cast<int32_t>(out.size()),
                           body.data(), static_cast<int32_t>(body.size()), &status);
  // On overflow ICU still returns the full length needed, so the second try has exactly that plus
  // one byte for the terminator. The status has to be reset first, because ICU functions return at
  // once when handed a failure.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<size_t>(n) + 1, '\0');
    status = U_ZERO_ERROR;
    n = ucnv_convert("UTF-8", charset.c_str(), out.data(), static_cast<int32_t>(out.size()), body.data(),
                     static_cast<int32_t>(body.size()), &status);
  }
  if (U_FAILURE(status)) return to_valid_utf8(body);
  // Cuts off the unused zero bytes, which would otherwise end up in the text and break JSON
  // parsing.
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string separator_for(std::string_view path) {
  return path.find('?') == std::string_view::npos ? "?" : "&";
}

std::string not_json_text(int status) {
  return fmt::format("Unerwartete Antwort des Servers (HTTP {}, kein JSON)", status);
}

// GitLab sends x-next-page with an empty value on the last page, so its presence alone proves
// nothing. GitHub names the relation in the Link header and leaves rel="next" out at the end. A
// missing header means no next page for either.
bool has_next_page(ForgeKind forge, const ForgeReply& reply) {
  if (forge == ForgeKind::gitlab) {
    const std::string* next = reply.header("x-next-page");
    return next && visible_ascii(*next) && !trim(*next).empty();
  }
  const std::string* link = reply.header("link");
  return link && visible_ascii(*link) && link->find("rel=\"next\"") != std::string::npos;
}

// A failed reply's message for the error text, cut to 300 bytes on a character boundary.
std::string reply_message(const nlohmann::json& value) {
  // The first of the three members that holds a string wins. If none does, for example when
  // `message` is an object of field errors, the whole JSON becomes the message. A null value
  // leaves it empty.
  std::string message;
  if (auto m = forge_json::text(value, "message")) {
    message = *m;
  } else if (auto e = forge_json::text(value, "error")) {
    message = *e;
  } else if (auto d = forge_json::text(value, "error_description")) {
    message = *d;
  } else if (!value.is_null()) {
    message = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  message.resize(first_bytes(message, 300).size());
  return message;
}

// A successful reply whose JSON is not an array, or whose body was empty, gives an empty list and
// no error; forge_get_pages then stops there.
Result<std::vector<nlohmann::json>> elements_of(const ForgeReply& reply) {
  if (!success(reply.status)) return fail(forge_http_error_text(reply.status, reply.value));
  if (reply.body_not_json) return fail(not_json_text(reply.status));
  std::vector<nlohmann::json> out;
  if (reply.value.is_array())
    for (const auto& element : reply.value) out.push_back(element);
  return out;
}

}  // namespace

namespace forge_json {

// The pointer leads into `object` and is good only while that lives unchanged. A member that is
// present with the value null still gives a pointer, so callers check the kind themselves.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = member(object, key);
  return v ? json_string_value(*v) : std::nullopt;
}

bool flag(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = member(object, key);
  return v && v->is_boolean() && v->get<bool>();
}

std::optional<std::uint64_t> number(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = member(object, key);
  if (!v) return std::nullopt;
  // The parser stores non-negative integers as unsigned; the signed case below is for values set
  // from signed numbers in code. -1 and 3.0 both give nothing.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace forge_json

HttpClientOptions forge_client_options() {
  HttpClientOptions o;
  o.connect_timeout = std::chrono::seconds(20);
  o.overall_timeout = std::chrono::seconds(3600);
  o.max_redirects = 10;
  o.user_agent = std::string(kForgeUserAgent);
  return o;
}

ForgeClient new_forge_client(ForgeKind forge, std::string_view host, std::optional<std::string> token) {
  auto http = HttpClient::create(forge_client_options());
  // Only a broken libcurl installation gets here; nothing could talk to a forge.
  if (!http) throw std::runtime_error("HTTP-Client");
  ForgeClient client;
  client.forge = forge;
  // forge_api_base compares the host byte for byte with the configured GitHub host, so a host kept
  // in mixed case would get the wrong API base.
  client.host = lowercase(host);
  if (token && !is_blank(*token)) client.token = std::move(token);
  client.http = std::move(http.value());
  return client;
}

// GitLab and self-hosted GitHub serve the API under a path on their own host, while the public
// GitHub has a separate API host. No base ends in a slash, so the paths appended to it have to
// begin with one.
std::string forge_api_base(const ForgeClient& client) {
  if (client.forge == ForgeKind::gitlab) return fmt::format("https://{}/api/v4", client.host);
  if (client.host == services().github_host) return "https://" + services().github_api_host;
  return fmt::format("https://{}/api/v3", client.host);
}

HttpRequest forge_request(const ForgeClient& client, std::string method, std::string url) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  if (client.forge == ForgeKind::github) {
    r.set_header("Accept", "application/vnd.github+json");
    r.set_header("X-GitHub-Api-Version", "2022-11-28");
    if (client.token) r.set_header("Authorization", "Bearer " + *client.token, true);
  } else if (client.token) {
    r.set_header("PRIVATE-TOKEN", *client.token, true);
  }
  return r;
}

// Names are compared without regard to case, as HTTP demands. If a header came more than once,
// only the first is seen. The pointer belongs to this reply and must not outlive it.
const std::string* ForgeReply::header(std::string_view name) const {
  for (const auto& h : headers)
    if (ascii_iequals(h.name, name)) return &h.value;
  return nullptr;
}

Result<ForgeReply> forge_send(const ForgeClient& client, const HttpRequest& request) {
  auto reply = client.http->fetch(request);
  if (!reply) return fail(forge_network_error_text(reply.error()));
  ForgeReply out;
  // Clamped so that the narrowing cannot wrap into a plausible status: -1 becomes 0, which no
  // caller takes for success.
  out.status = static_cast<std::uint16_t>(std::clamp(reply->head.status, 0, 0xFFFF));
  const std::string text = decode_body(reply->body, reply->head.header("Content-Type"));
  // A blank body, such as that of a 204, leaves the value null without setting body_not_json, so
  // it passes as a valid reply.
  if (!is_blank(text)) {
    // With exceptions turned off, a parse error comes back as a discarded value, which is swapped
    // for null so that the readers and reply_message can handle it.
    out.value = nlohmann::json::parse(text, nullptr, false);
    if (out.value.is_discarded()) {
      out.value = nullptr;
      out.body_not_json = true;
    }
  }
  // Moved last, because the Content-Type was still needed for decoding above.
  out.headers = std::move(reply->head.headers);
  return out;
}

Result<nlohmann::json> forge_request_json(const ForgeClient& client, std::string method,
                                          std::string_view path, const std::optional<nlohmann::json>& body) {
  // `method` is moved from here, which is why the check for an empty body below reads
  // request.method.
  HttpRequest request = forge_request(client, std::move(method), forge_api_base(client) + std::string(path));
  if (body) {
    request.set_header("Content-Type", "application/json");
    // Bytes that are not valid UTF-8 are replaced; by default dump would throw on them.
    request.body = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
    // An empty body said as such: without a length a server may wait for one that never comes.
    request.body = "";
  }
  auto reply = forge_send(client, request);
  if (!reply) return fail(reply.error());
  // Checked before the JSON test, so an HTML error page with status 502 is reported as 502 and not
  // as a reply without JSON.
  if (!success(reply->status)) return fail(forge_http_error_text(reply->status, reply->value));
  if (reply->body_not_json) return fail(not_json_text(reply->status));
  return std::move(reply->value);
}

Result<ForgePages> forge_get_pages(const ForgeClient& client, std::string_view path) {
  const std::string prefix = forge_api_base(client) + std::string(path) + separator_for(path);
  ForgePages all;
  for (int page = 1; page <= kMaxForgePages; ++page) {
    auto reply = forge_send(
        client,
        forge_request(client, "GET", fmt::format("{}per_page={}&page={}", prefix, kForgePageSize, page)));
    if (!reply) return fail(reply.error());
    auto elements = elements_of(*reply);
    if (!elements) return fail(elements.error());
    const bool added = !elements->empty();
    std::move(elements->begin(), elements->end(), std::back_inserter(all.items));
    // An empty page ends the listing even if the forge names another one, so a faulty paging
    // header cannot keep it running.
    if (!added || !has_next_page(client.forge, *reply)) break;
    // Reached only when a next page was named, so it turns true just on page 50: at 100 elements a
    // page, the list then ends after at most 5000.
    all.cut = page == kMaxForgePages;
  }
  return all;
}

Result<std::vector<nlohmann::json>> forge_get_all_pages(const ForgeClient& client, std::string_view path) {
  auto pages = forge_get_pages(client, path);
  if (!pages) return fail(std::move(pages.error()));
  return std::move(pages->items);
}

Result<std::vector<nlohmann::json>> forge_get_list(const ForgeClient& client, std::string_view path,
                                                   std::optional<std::uint32_t> page_size) {
  // Tests whether a size was given, not its value: a size of 0 is sent as it stands.
  if (!page_size) return forge_get_all_pages(client, path);
  const std::string url =
      fmt::format("{}{}{}per_page={}&page=1", forge_api_base(client), path, separator_for(path), *page_size);
  auto reply = forge_send(client, forge_request(client, "GET", url));
  if (!reply) return fail(reply.error());
  return elements_of(*reply);
}

ForgeRepo parse_forge_repo(ForgeKind forge, const nlohmann::json& value, std::string_view login) {
  using namespace forge_json;
  ForgeRepo r;
  const bool github = forge == ForgeKind::github;
  r.path = text(value, github ? "full_name" : "path_with_namespace").value_or("");
  r.description = text(value, "description");
  // An empty GitLab description becomes none, while GitHub's is kept as sent; only its homepage
  // gets the same treatment.
  if (!github && r.description && r.description->empty()) r.description.reset();
  if (github) {
    r.homepage = text(value, "homepage");
    if (r.homepage && r.homepage->empty()) r.homepage.reset();
  }
  if (const nlohmann::json* topics = member(value, "topics"); topics && topics->is_array())
    for (const auto& t : *topics)
      if (t.is_string()) r.topics.push_back(t.get<std::string>());
  r.default_branch = text(value, "default_branch");
  r.archived = flag(value, "archived");
  r.id = number(value, "id");
  // A null value that stands in for a missing owner, namespace or statistics object, so that the
  // readers simply find nothing in it.
  const nlohmann::json empty;
  if (github) {
    r.is_private = flag(value, "private");
    r.is_fork = flag(value, "fork");
    r.has_wiki = flag(value, "has_wiki");
    const nlohmann::json* owner = member(value, "owner");
    auto owner_login = text(owner ? *owner : empty, "login");
    r.own = owner_login && ascii_iequals(*owner_login, login);
    r.updated_at = text(value, "pushed_at");
    r.size_kb = number(value, "size");
  } else {
    auto visibility = text(value, "visibility");
    // "internal" counts as private along with "private". Without a visibility in the reply the
    // project is taken as public.
    r.is_private = visibility && *visibility != "public";
    const nlohmann::json* parent = member(value, "forked_from_project");
    r.is_fork = parent && parent->is_object();
    r.has_wiki = flag(value, "wiki_enabled");
    const nlohmann::json* ns = member(value, "namespace");
    auto kind = text(ns ? *ns : empty, "kind");
    auto ns_path = text(ns ? *ns : empty, "path");
    // Only a personal namespace counts: a group whose path equals the login is not the user's own.
    r.own = kind == "user" && ns_path && ascii_iequals(*ns_path, login);
    r.updated_at = text(value, "last_activity_at");
    const nlohmann::json* stats = member(value, "statistics");
    // GitLab reports bytes, so they are divided down to the unit of size_kb, dropping the rest:
    // 1536 becomes 1. Without statistics the size stays empty.
    if (auto bytes = number(stats ? *stats : empty, "repository_size")) r.size_kb = *bytes / 1024;
  }
  return r;
}

Result<std::optional<ForgeRepo>> fetch_forge_repo(const ForgeClient& client, std::string_view repo_path) {
  const std::string path = client.forge == ForgeKind::github ? "/repos/" + path_segments(repo_path)
                                                             : "/projects/" + path_as_one_segment(repo_path);
  auto reply = forge_send(client, forge_request(client, "GET", forge_api_base(client) + path));
  if (!reply) return fail(reply.error());
  // Has to come before the general status check, which would turn it into an error. Forges also
  // answer 404 for repositories the token may not see, so none does not prove that the repository
  // is absent.
  if (reply->status == 404) return std::optional<ForgeRepo>();
  if (!success(reply->status)) return fail(forge_http_error_text(reply->status, reply->value));
  // Facts read from a body that is not JSON would all be empty: reported as such, not as a bare repository.
  if (reply->body_not_json) return fail(not_json_text(reply->status));
  // Read without a login, so `own` is false for any repository with a named owner and says nothing
  // here.
  return std::optional<ForgeRepo>(parse_forge_repo(client.forge, reply->value, ""));
}

std::string forge_http_error_text(int status, const nlohmann::json& value) {
  const std::string message = reply_message(value);
  switch (status) {
    case 401:
      return "Zugang abgelehnt: Der Schlüssel ist ungültig oder abgelaufen.";
    case 403:
      // GitHub also uses 403 for its rate limit, so only the message tells it from missing rights:
      // "API rate limit exceeded" matches after lower-casing. A 429 is not caught here and falls
      // to the default text with its number.
      if (lowercase(message).find("rate limit") != std::string::npos)
        return "Zu viele Anfragen: Der Server bremst gerade. Später geht es weiter.";
      return fmt::format("Keine Berechtigung ({}). Hat der Schlüssel die nötigen Rechte?", message);
    case 404:
      return "Nicht gefunden (oder kein Zugang).";
    default:
      return fmt::format("Server meldet {}: {}", status, message);
  }
}

std::string forge_network_error_text(const HttpError& failure) {
  const int code = failure.curl_code;
  if (code == CURLE_OPERATION_TIMEDOUT) return "Zeitüberschreitung bei der Verbindung";
  if (code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_COULDNT_RESOLVE_HOST ||
      code == CURLE_COULDNT_CONNECT)
    return "Keine Verbindung zum Server (Internet?)";
  return "Netzwerkfehler: " + http_error_text(failure);
}

}  // namespace kestrin
