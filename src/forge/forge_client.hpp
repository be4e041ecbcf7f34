#pragma once
// The general forge client that accounts, mirroring and releases use: one
// forge, one host, an optional token and an HTTP client of its own. Unlike the
// engine's requests, every failure here is one German text, because it ends up
// in mirror histories, release errors and command answers as it stands.
//
// All calls block the calling thread until the forge has answered.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "forge/forge_requests.hpp"
#include "forge/http_client.hpp"
#include "model/accounts.hpp"
#include "model/result.hpp"
#include "model/text.hpp"

namespace kestrin {

inline constexpr std::string_view kForgeUserAgent = "Kestrin/2.1.0 (Feldrune)";

// The settings every forge client's HTTP client is built with.
HttpClientOptions forge_client_options();

struct ForgeClient {
  ForgeKind forge = ForgeKind::github;
  std::string host;                  // lower case
  std::optional<std::string> token;  // never blank; kept exactly as given
  std::shared_ptr<HttpClient> http;  // this client's own, with its own connections
};

// The host is lower-cased; a blank token counts as none. Ends the program if
// no HTTP client can be built at all.
ForgeClient new_forge_client(ForgeKind forge, std::string_view host, std::optional<std::string> token);

std::string forge_api_base(const ForgeClient& client);

// An unsent request with the forge's headers (and its credential header when
// the client has a token).
HttpRequest forge_request(const ForgeClient& client, std::string method, std::string url);

struct ForgeReply {
  nlohmann::json value;  // null when the body was empty or not JSON
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;
  // The body held text that is not one JSON value. A 2xx reply like that is
  // an error for every caller that reads JSON; an empty body is not.
  bool body_not_json = false;

  const std::string* header(std::string_view name) const;
};

// Sends and reads the whole reply; only a transport failure (a broken body
// included) is an error. The status is not judged.
Result<ForgeReply> forge_send(const ForgeClient& client, const HttpRequest& request);

// `path` is appended to the API base; `body` is sent as JSON.
Result<nlohmann::json> forge_request_json(const ForgeClient& client, std::string method,
                                          std::string_view path,
                                          const std::optional<nlohmann::json>& body = std::nullopt);

// The most pages a listing reads, and their size.
inline constexpr int kMaxForgePages = 50;
inline constexpr int kForgePageSize = 100;

// What a listing read: every element in the forge's order, and whether the
// forge still named a next page after the last page read, so the list is cut
// short at kMaxForgePages pages.
struct ForgePages {
  std::vector<nlohmann::json> items;
  bool cut = false;
};

// Every element of up to 50 pages of 100; a failing page fails the whole list.
Result<ForgePages> forge_get_pages(const ForgeClient& client, std::string_view path);
// The same for callers that do not tell the user about a cut.
Result<std::vector<nlohmann::json>> forge_get_all_pages(const ForgeClient& client, std::string_view path);
// One page of `page_size` elements, or all pages without a size.
Result<std::vector<nlohmann::json>> forge_get_list(const ForgeClient& client, std::string_view path,
                                                   std::optional<std::uint32_t> page_size);

struct ForgeRepo {
  std::string path;  // owner path "/" name
  std::optional<std::string> description;
  std::optional<std::string> homepage;
  std::vector<std::string> topics;
  std::optional<std::string> default_branch;
  bool is_private = false;
  bool is_fork = false;
  bool archived = false;
  bool has_wiki = false;
  bool own = false;  // owned by the login given when reading
  std::optional<std::string> updated_at;
  std::optional<std::uint64_t> size_kb;
  std::optional<std::uint64_t> id;

  bool operator==(const ForgeRepo&) const = default;
};

// Reads what it can and leaves the rest empty; it never fails. `login` is the
// account that `own` compares with (empty when there is none).
ForgeRepo parse_forge_repo(ForgeKind forge, const nlohmann::json& value, std::string_view login);
inline std::optional<ForgeRepo> clone_forge_repo(const std::optional<ForgeRepo>& repo) { return repo; }

// `repo_path` is owner path "/" name. None when the forge answers 404.
Result<std::optional<ForgeRepo>> fetch_forge_repo(const ForgeClient& client, std::string_view repo_path);

std::string forge_http_error_text(int status, const nlohmann::json& value);
std::string forge_network_error_text(const HttpError& failure);

// Lenient readers of forge replies shared by the forge calls: a value only
// when the JSON has exactly that kind, a non-negative integer for numbers.
namespace forge_json {
const nlohmann::json* member(const nlohmann::json& object, std::string_view key);
std::optional<std::string> text(const nlohmann::json& object, std::string_view key);
bool flag(const nlohmann::json& object, std::string_view key);
std::optional<std::uint64_t> number(const nlohmann::json& object, std::string_view key);
}  // namespace forge_json

}  // namespace kestrin
