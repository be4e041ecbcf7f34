/*
 * Builds Drive requests with the bearer token, sends them through google_exchange and reduces the
 * JSON replies to plain values. Most calls go through json_reply, which turns a network failure or
 * a status outside 200 to 299 into the user's text; drive_item_alive reads the status itself.
 * Nothing is kept between calls, so each one gets the access token from its caller. Members are
 * read leniently: a missing one becomes an empty text, a zero or none, depending on the field.
 */
#include "cloud/drive_api.hpp"

#include <fmt/format.h>

#include <charconv>

#include "cloud/google_client.hpp"
#include "model/text.hpp"

namespace kestrin {

namespace {

HttpRequest drive_request(std::string method, const std::string& url, const std::string& access_token) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = url;
  request.set_header("Authorization", "Bearer " + access_token, true);
  return request;
}

// The body arrives already parsed, so the error text is built from the reply's JSON as well.
Result<nlohmann::json> json_reply(const HttpRequest& request) {
  auto reply = google_exchange(request);
  if (!reply) return fail(google_network_error_text(reply.error()));
  const int status = reply->head.status;
  if (status < 200 || status > 299)
    return fail(google_error_text(static_cast<std::uint16_t>(status), reply->body));
  return std::move(reply->body);
}

std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return json_string_value(*it);
}

// Zero stands for a missing count and for an unreadable one alike; a caller that must tell them
// apart uses string_member with parse_drive_count, as the quota's limit does.
std::uint64_t count_member(const nlohmann::json& object, const char* key) {
  auto text = string_member(object, key);
  return text ? parse_drive_count(*text).value_or(0) : 0;
}

// Only the id is encoded. `fields` goes into the URL as it is, so it must be text that is valid
// there, such as "id,trashed".
std::string file_url(const std::string& id, std::string_view fields) {
  return fmt::format("{}/files/{}?fields={}", drive_api_url(), percent_encode(id), fields);
}

}  // namespace

std::optional<std::uint64_t> parse_drive_count(std::string_view text) {
  // from_chars takes no plus sign, so one is cut off here. "+42" gives 42, while "+" and "++42"
  // give none.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The digits are already checked, so what fails here is a number too large: 18446744073709551615
  // passes, one more gives none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::string drive_query_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out;
}

Result<nlohmann::json> drive_get_json(const std::string& access_token, const std::string& url) {
  return json_reply(drive_request("GET", url, access_token));
}

Result<nlohmann::json> drive_send_json(std::string_view method, const std::string& url,
                                       const std::string& access_token, const nlohmann::json& body) {
  HttpRequest request = drive_request(std::string(method), url, access_token);
  request.set_header("Content-Type", "application/json");
  // Names come from the disk and may hold bytes that are no UTF-8; they must not end the request.
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return json_reply(request);
}

Result<std::vector<DriveFile>> drive_list_folder(const std::string& access_token,
                                                 const std::string& folder_id) {
  // Two layers of escaping in this order: the id is escaped for the query's quotes here, then the
  // whole query is percent-encoded for the URL.
  const std::string query = fmt::format("'{}' in parents and trashed = false", drive_query_escape(folder_id));
  const std::string first = fmt::format(
      "{}/files?q={}&fields=nextPageToken,files(id,name,size,mimeType)&pageSize=1000&spaces=drive",
      drive_api_url(), percent_encode(query));
  std::vector<DriveFile> out;
  std::string url = first;
  for (std::size_t pages = 0;; ++pages) {
    // A reply that always names a next page would keep the pass listing, and growing, for ever.
    if (pages == kMaxDriveListPages)
      return fail(fmt::format("Drive liefert die Liste des Ordners nicht zu Ende (mehr als {} Seiten).",
                              kMaxDriveListPages));
    auto page = drive_get_json(access_token, url);
    if (!page) return fail(std::move(page.error()));
    const nlohmann::json& reply = page.value();
    if (reply.is_object()) {
      if (auto files = reply.find("files"); files != reply.end() && files->is_array()) {
        for (const nlohmann::json& entry : *files) {
          DriveFile f;
          f.id = string_member(entry, "id").value_or("");
          f.name = string_member(entry, "name").value_or("");
          f.size = count_member(entry, "size");
          // A missing mimeType is none, which equals no text, so such an entry counts as a file.
          f.folder = string_member(entry, "mimeType") == kDriveFolderMimeType;
          out.push_back(std::move(f));
        }
      }
    }
    auto token = string_member(reply, "nextPageToken");
    if (!token) return out;
    // Built from the first URL each time, so the query stays the same and only one page token is
    // in it.
    url = first + "&pageToken=" + percent_encode(*token);
  }
}

Result<bool> drive_item_alive(const std::string& access_token, const std::string& id) {
  // Not through json_reply, which would turn the 404 into a failure, while here it is an answer.
  auto reply = google_exchange(drive_request("GET", file_url(id, "id,trashed"), access_token));
  if (!reply) return fail(google_network_error_text(reply.error()));
  const int status = reply->head.status;
  if (status >= 200 && status <= 299) {
    const nlohmann::json& body = reply->body;
    // Only the JSON value true counts as trashed; a missing member or a body that is no object
    // leaves the item alive. The object check comes first because value() throws on other types.
    const bool trashed = body.is_object() && body.value("trashed", nlohmann::json()) == true;
    return !trashed;
  }
  if (status == 404) return false;
  return fail(google_error_text(static_cast<std::uint16_t>(status), reply->body));
}

Result<DriveQuota> drive_read_quota(const std::string& access_token) {
  auto about = drive_get_json(access_token,
                              drive_api_url() + "/about?fields=storageQuota(limit,usage,usageInDriveTrash)");
  if (!about) return fail(std::move(about.error()));
  DriveQuota quota;
  if (about->is_object()) {
    const nlohmann::json quota_json = about->value("storageQuota", nlohmann::json());
    // Parsed without a fallback to 0, since an absent limit means unlimited and 0 would read as a
    // full account. A reply without storageQuota leaves the limit none and both usages 0.
    if (auto limit = string_member(quota_json, "limit")) quota.limit = parse_drive_count(*limit);
    quota.usage = count_member(quota_json, "usage");
    quota.usage_in_drive_trash = count_member(quota_json, "usageInDriveTrash");
  }
  return quota;
}

Status<> drive_trash_file(const std::string& access_token, const std::string& id) {
  // Only success matters, so the reply is asked for the id alone.
  auto reply = drive_send_json("PATCH", file_url(id, "id"), access_token, nlohmann::json{{"trashed", true}});
  if (!reply) return fail(std::move(reply.error()));
  return ok_unit;
}

Result<std::string> drive_ensure_folder(const std::string& access_token, const std::string& name,
                                        const std::optional<std::string>& parent_id) {
  const std::string parent = parent_id.value_or("root");
  const std::string query =
      fmt::format("name = '{}' and mimeType = '{}' and '{}' in parents and trashed = false",
                  drive_query_escape(name), kDriveFolderMimeType, drive_query_escape(parent));
  auto found =
      drive_get_json(access_token, fmt::format("{}/files?q={}&fields=files(id)&pageSize=10&spaces=drive",
                                               drive_api_url(), percent_encode(query)));
  if (!found) return fail(std::move(found.error()));
  if (found->is_object()) {
    // A first match without a readable id does not count as found, and a new folder is made.
    if (auto files = found->find("files"); files != found->end() && files->is_array() && !files->empty())
      if (auto id = string_member(files->front(), "id")) return std::move(*id);
  }
  // The name is escaped only in the query above. Here it goes in raw, as JSON does its own quoting
  // and added backslashes would become part of the folder's name.
  nlohmann::json folder{{"name", name},
                        {"mimeType", std::string(kDriveFolderMimeType)},
                        {"parents", nlohmann::json::array({parent})}};
  auto made = drive_send_json("POST", drive_api_url() + "/files?fields=id", access_token, folder);
  if (!made) return fail(std::move(made.error()));
  if (auto id = string_member(made.value(), "id")) return std::move(*id);
  // A success reply without an id is still a failure, since the caller would have no folder to put
  // anything in.
  return fail(std::string("Ordner in Drive nicht angelegt."));
}

}  // namespace kestrin
