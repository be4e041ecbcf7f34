/*
 * Answers Google Drive v3 and OAuth requests from items, tokens and upload sessions held in
 * memory. The constructor registers the routes; a Drive request passes the test's intercept hook,
 * then the token check, then its handler, while upload chunks go straight to put_chunk. An upload
 * starts in open_session, which hands out a session address, and becomes an item once put_chunk
 * holds its last byte. Handlers match queries and bodies strictly and refuse other forms with 400.
 * State shared between server handlers and the test is guarded by mu_, and hooks run without that
 * lock.
 */
#include "support/fake_google.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace kestrin::test {

namespace {

constexpr const char* kDriveHost = "www.googleapis.com";
constexpr const char* kOauthHost = "oauth2.googleapis.com";
constexpr std::uint64_t kChunkUnit = 256 * 1024;

// Returns -1 for a character that is no hex digit, so callers must test both digits before
// combining them.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Strict: only unreserved characters and %XX, as the program encodes a value.
std::optional<std::string> strict_decode(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%') {
      // Both digits must be present: in "%4" the index 0 + 2 reaches the size 2 and the value is
      // refused, while "%41" gives "A".
      if (i + 2 >= raw.size()) return std::nullopt;
      const int hi = hex_value(raw[i + 1]), lo = hex_value(raw[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (unreserved(raw[i])) {
      out += raw[i];
    } else {
      // A plus sign or a raw space ends up here too, so a space must arrive as %20.
      return std::nullopt;
    }
  }
  return out;
}

std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t n = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be one number that fits 64 bits: "12x" stops early, "-1" has no valid
  // start for an unsigned type, and an overflow sets ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The query's pairs in order, values still encoded.
std::vector<std::pair<std::string, std::string>> query_pairs(const std::string& target) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::size_t q = target.find('?');
  if (q == std::string::npos) return out;
  std::string_view rest = std::string_view(target).substr(q + 1);
  // "?a=1&b" gives (a, 1) and (b, empty). Splitting happens before decoding, so an encoded & or =
  // inside a value does not cut it.
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    const std::size_t eq = pair.find('=');
    out.emplace_back(std::string(pair.substr(0, eq)),
                     eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

// A literal between apostrophes with the query's two escapes, \\ and \'.
std::optional<std::string> literal(std::string_view q, std::size_t& at) {
  if (at >= q.size() || q[at] != '\'') return std::nullopt;
  ++at;
  std::string out;
  while (at < q.size()) {
    const char c = q[at++];
    if (c == '\\') {
      if (at >= q.size() || (q[at] != '\\' && q[at] != '\'')) return std::nullopt;
      out += q[at++];
    } else if (c == '\'') {
      return out;
    } else {
      out += c;
    }
  }
  return std::nullopt;
}

// Moves at only on a match. Callers chain literal() and word() and finally compare at with the
// query's size, so that trailing text is refused.
bool word(std::string_view q, std::size_t& at, std::string_view w) {
  if (q.substr(at, w.size()) != w) return false;
  at += w.size();
  return true;
}

// The id of "/drive/v3/files/{id}?…", decoded; none when malformed.
std::optional<std::string> path_id(const FakeRequest& req) {
  const std::string path = req.path();
  constexpr std::string_view prefix = "/drive/v3/files/";
  if (path.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  // An unencoded slash after the prefix fails the strict decoding, so deeper paths yield no id.
  auto id = strict_decode(std::string_view(path).substr(prefix.size()));
  if (!id || id->empty()) return std::nullopt;
  return id;
}

std::string query_of(const FakeRequest& req) {
  const std::size_t q = req.target.find('?');
  return q == std::string::npos ? std::string() : req.target.substr(q + 1);
}

FakeReply bad_request(const std::string& why) { return FakeGoogle::error_reply(400, why); }

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) throw std::runtime_error("sha256");
}
Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }
void Sha256::add(std::string_view piece) { EVP_DigestUpdate(ctx_, piece.data(), piece.size()); }
// Finishes the digest, so call it once and add nothing afterwards. Each byte becomes two digits,
// high half first: 0xA3 gives "a3", and the 32 bytes of SHA-256 give 64 characters.
std::string Sha256::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_, md, &n);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}
std::string Sha256::of(std::string_view data) {
  Sha256 h;
  h.add(data);
  return h.hex();
}

// The lenient counterpart of strict_decode, for form bodies: "a+b%21" becomes "a b!", and a
// percent sign without two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i] == '+' ? ' ' : text[i];
  }
  return out;
}

std::map<std::string, std::string> parse_form(const std::string& body) {
  std::map<std::string, std::string> out;
  // query_pairs starts behind the first question mark, hence the one put in front. Names and
  // values are decoded only after the split, and of a repeated name the last value wins.
  for (auto& [k, v] : query_pairs("?" + body)) out[percent_decode(k)] = percent_decode(v);
  return out;
}

// The status goes both into the HTTP reply and into the body's error.code, the nested form that
// Drive uses. The token endpoint builds its own flat OAuth error instead.
FakeReply FakeGoogle::error_reply(int status, const std::string& message) {
  nlohmann::json body{{"error", {{"code", status}, {"message", message}}}};
  return FakeReply::json(body.dump(), status);
}

// The registered handlers capture this, so the fake must stay alive and in place for as long as
// the server can call them.
FakeGoogle::FakeGoogle(FakeServer& server) {
  tokens_.push_back(kAccessToken);
  user_ = {{"emailAddress", "kim@example.org"}, {"displayName", "Kim"}, {"photoLink", nullptr}};
  quota_ = {{"limit", "16106127360"}, {"usage", "1073741824"}, {"usageInDriveTrash", "0"}};

  // Wraps a Drive handler so that the hook comes first and the token check second: a test can thus
  // answer even a request whose token would get a 401. body is captured by value because the
  // handler is used after this constructor has returned.
  auto drive = [this](std::function<FakeReply(const FakeRequest&)> body) {
    return [this, body](const FakeRequest& req) {
      return guarded(req, [&](const FakeRequest& r) {
        if (!authorised(r)) return error_reply(401, "Request had invalid authentication credentials.");
        return body(r);
      });
    };
  };
  server.on("GET", "/drive/v3/files?*", drive([this](const FakeRequest& r) { return list_files(r); }),
            kDriveHost);
  server.on("GET", "/drive/v3/files/*", drive([this](const FakeRequest& r) { return get_file(r); }),
            kDriveHost);
  server.on("POST", "/drive/v3/files?fields=id",
            drive([this](const FakeRequest& r) { return create_folder(r); }), kDriveHost);
  server.on("PATCH", "/drive/v3/files/*", drive([this](const FakeRequest& r) { return patch_file(r); }),
            kDriveHost);
  // Refuses each deletion and changes no item; it records the decoded id, or the path when no id
  // can be read, for delete_attempts().
  server.on("DELETE", "/drive/v3/files/*", drive([this](const FakeRequest& r) {
              std::lock_guard lock(mu_);
              deletes_.push_back(path_id(r).value_or(r.path()));
              return error_reply(405, "Deleting is not what this program does.");
            }),
            kDriveHost);
  server.on("GET", "/drive/v3/about?*", drive([this](const FakeRequest&) {
              std::lock_guard lock(mu_);
              return FakeReply::json(nlohmann::json{{"user", user_}, {"storageQuota", quota_}}.dump());
            }),
            kDriveHost);
  server.on("POST", "/upload/drive/v3/files?uploadType=resumable&fields=id",
            drive([this](const FakeRequest& r) { return open_session(r); }), kDriveHost);
  // Not wrapped in drive(): no token is checked here, the upload_id alone selects the session.
  // put_chunk consults the intercept hook itself, because it has to read the body before it
  // replies.
  server.on_stream_put(
      "/upload/drive/v3/files?uploadType=resumable&upload_id=*",
      [this](const FakeRequest& r, const FakeBodyReader& read) { return put_chunk(r, read); }, kDriveHost);
  server.on(
      "POST", "/token",
      [this](const FakeRequest& r) { return guarded(r, [this](const FakeRequest& q) { return token(q); }); },
      kOauthHost);
  server.on(
      "POST", "/revoke",
      [this](const FakeRequest& r) {
        return guarded(r, [this](const FakeRequest& q) {
          auto form = parse_form(q.body);
          std::lock_guard lock(mu_);
          // The token is only recorded for revoked(); a form without one records an empty string.
          // The list of accepted tokens is not touched.
          revoked_.push_back(form["token"]);
          return FakeReply::json("{}");
        });
      },
      kOauthHost);
}

FakeReply FakeGoogle::guarded(const FakeRequest& req,
                              const std::function<FakeReply(const FakeRequest&)>& body) {
  std::function<std::optional<FakeReply>(const FakeRequest&)> hook;
  {
    std::lock_guard lock(mu_);
    // The hook is copied under the lock and called after its release, so it may call the fake's
    // own methods, which lock mu_ themselves.
    hook = intercept_;
  }
  if (hook)
    if (auto reply = hook(req)) return *reply;
  return body(req);
}

// The scheme must read exactly "Bearer " with one space, and the rest must equal an accepted
// token.
bool FakeGoogle::authorised(const FakeRequest& req) const {
  const std::string auth = req.header("Authorization");
  constexpr std::string_view bearer = "Bearer ";
  if (auth.compare(0, bearer.size(), bearer) != 0) return false;
  std::lock_guard lock(mu_);
  return std::find(tokens_.begin(), tokens_.end(), auth.substr(bearer.size())) != tokens_.end();
}

// Takes no lock: callers must hold mu_. The counter also numbers upload sessions, so item ids need
// not be consecutive.
std::string FakeGoogle::new_id() { return "1Fk" + std::to_string(next_id_++) + "xDrive"; }

FakeReply FakeGoogle::list_files(const FakeRequest& req) {
  auto pairs = query_pairs(req.target);
  // Parameters are matched by position as well as by name, so the same query in another order is
  // refused.
  auto value = [&](std::size_t i, const char* key) -> const std::string* {
    return i < pairs.size() && pairs[i].first == key ? &pairs[i].second : nullptr;
  };
  const std::string* q_raw = value(0, "q");
  const std::string* fields = value(1, "fields");
  const std::string* page_size = value(2, "pageSize");
  if (!q_raw || !fields || !page_size || !value(3, "spaces") || *value(3, "spaces") != "drive")
    return bad_request("Invalid query parameters.");
  auto q = strict_decode(*q_raw);
  if (!q) return bad_request("Invalid encoding of q.");
  std::size_t at = 0;

  // First accepted form: the children of one folder, page by page, with an optional pageToken as
  // the fifth parameter.
  if (*fields == "nextPageToken,files(id,name,size,mimeType)" && *page_size == "1000" &&
      (pairs.size() == 4 || (pairs.size() == 5 && value(4, "pageToken")))) {
    auto parent = literal(*q, at);
    if (!parent || !word(*q, at, " in parents and trashed = false") || at != q->size())
      return bad_request("Invalid Value");
    std::size_t start = 0;
    if (pairs.size() == 5) {
      auto token = strict_decode(pairs[4].second);
      // A page token is "page-" plus the index of the next child. With pages of 2 and 5 children
      // the replies carry page-2, then page-4, then no token.
      auto n = token && token->rfind("page-", 0) == 0 ? decimal(token->substr(5)) : std::nullopt;
      if (!n) return bad_request("Invalid page token.");
      start = static_cast<std::size_t>(*n);
    }
    // The children are collected afresh for each page, so adding or trashing items between two
    // pages shifts what an index points to.
    std::lock_guard lock(mu_);
    std::vector<const FakeDriveItem*> children;
    for (const auto& item : items_)
      if (!item.trashed && std::find(item.parents.begin(), item.parents.end(), *parent) != item.parents.end())
        children.push_back(&item);
    nlohmann::json files = nlohmann::json::array();
    // A start beyond the last child makes the loop below run zero times, which gives an empty page
    // without a token.
    const std::size_t end = std::min(children.size(), start + page_size_);
    for (std::size_t i = start; i < end; ++i) {
      nlohmann::json f{
          {"id", children[i]->id}, {"name", children[i]->name}, {"mimeType", children[i]->mime_type}};
      // Drive sends sizes as decimal strings, not JSON numbers. Folders have no size and omit the
      // field.
      if (children[i]->size) f["size"] = std::to_string(*children[i]->size);
      files.push_back(std::move(f));
    }
    nlohmann::json reply{{"files", std::move(files)}};
    if (end < children.size()) reply["nextPageToken"] = "page-" + std::to_string(end);
    return FakeReply::json(reply.dump());
  }

  // Second accepted form: folders with a given name in a given parent. The three conditions must
  // come in exactly this order, and an unknown parent gives an empty list, not an error.
  if (*fields == "files(id)" && *page_size == "10" && pairs.size() == 4) {
    if (!word(*q, at, "name = ")) return bad_request("Invalid Value");
    auto name = literal(*q, at);
    if (!name || !word(*q, at, " and mimeType = ")) return bad_request("Invalid Value");
    auto mime = literal(*q, at);
    if (!mime || *mime != kFakeFolderMime || !word(*q, at, " and ")) return bad_request("Invalid Value");
    auto parent = literal(*q, at);
    if (!parent || !word(*q, at, " in parents and trashed = false") || at != q->size())
      return bad_request("Invalid Value");
    std::lock_guard lock(mu_);
    nlohmann::json files = nlohmann::json::array();
    for (const auto& item : items_) {
      if (files.size() == 10) break;
      if (!item.trashed && item.mime_type == kFakeFolderMime && item.name == *name &&
          std::find(item.parents.begin(), item.parents.end(), *parent) != item.parents.end())
        files.push_back({{"id", item.id}});
    }
    return FakeReply::json(nlohmann::json{{"files", std::move(files)}}.dump());
  }
  return bad_request("Invalid query parameters.");
}

FakeReply FakeGoogle::get_file(const FakeRequest& req) {
  auto id = path_id(req);
  if (!id || query_of(req) != "fields=id,trashed") return bad_request("Invalid request.");
  // A trashed item is still found and reported with trashed true; only an unknown id gives 404.
  std::lock_guard lock(mu_);
  for (const auto& item : items_)
    if (item.id == *id)
      return FakeReply::json(nlohmann::json{{"id", item.id}, {"trashed", item.trashed}}.dump());
  return error_reply(404, "File not found: " + *id + ".");
}

FakeReply FakeGoogle::create_folder(const FakeRequest& req) {
  // With exceptions turned off, malformed JSON gives a discarded value that is no object. The
  // is_object test must come before the value() calls, which throw on anything else.
  nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
  if (req.header("Content-Type").rfind("application/json", 0) != 0 || !body.is_object() ||
      !body.value("name", nlohmann::json()).is_string() ||
      body.value("mimeType", nlohmann::json()) != kFakeFolderMime ||
      !body.value("parents", nlohmann::json()).is_array() || body["parents"].size() != 1 ||
      !body["parents"][0].is_string())
    return bad_request("Invalid folder.");
  const std::string parent = body["parents"][0];
  std::lock_guard lock(mu_);
  // "root" is accepted without an item of its own; another parent must be an existing folder.
  // Names are not compared, so creating the same folder twice gives two items with different ids.
  if (parent != "root" && std::none_of(items_.begin(), items_.end(), [&](const FakeDriveItem& i) {
        return i.id == parent && i.mime_type == kFakeFolderMime;
      }))
    return error_reply(404, "File not found: " + parent + ".");
  FakeDriveItem folder{new_id(), body["name"], kFakeFolderMime, {parent}, std::nullopt, {}, false};
  items_.push_back(folder);
  return FakeReply::json(nlohmann::json{{"id", folder.id}}.dump());
}

FakeReply FakeGoogle::patch_file(const FakeRequest& req) {
  auto id = path_id(req);
  nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
  // Moving to the trash is the one change accepted. Repeating it for an item already in the trash
  // succeeds as well.
  if (!id || query_of(req) != "fields=id" || body != nlohmann::json{{"trashed", true}})
    return bad_request("Invalid request.");
  std::lock_guard lock(mu_);
  for (auto& item : items_) {
    if (item.id != *id) continue;
    item.trashed = true;
    return FakeReply::json(nlohmann::json{{"id", item.id}}.dump());
  }
  return error_reply(404, "File not found: " + *id + ".");
}

// Stores what the upload announces: name, single parent and total size. No item exists yet, and
// the parent is not looked up.
FakeReply FakeGoogle::open_session(const FakeRequest& req) {
  auto total = decimal(req.header("X-Upload-Content-Length"));
  nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
  if (!total || req.header("X-Upload-Content-Type").empty() || !body.is_object() ||
      !body.value("name", nlohmann::json()).is_string() ||
      !body.value("parents", nlohmann::json()).is_array() || body["parents"].size() != 1 ||
      !body["parents"][0].is_string())
    return bad_request("Invalid upload request.");
  std::lock_guard lock(mu_);
  Session s;
  s.info.session = "upl-" + std::to_string(next_id_++);
  s.info.name = body["name"];
  s.info.parent = body["parents"][0];
  s.info.total = *total;
  // In discard mode the session keeps a running hash in place of the content. put_chunk relies on
  // this object, so the mode must be set before the session opens.
  if (discard_) s.hash = std::make_unique<Sha256>();
  // Built before the emplace below, which moves s away.
  const std::string location =
      session_base_ + "/upload/drive/v3/files?uploadType=resumable&upload_id=" + s.info.session;
  sessions_.emplace(s.info.session, std::move(s));
  return FakeReply::text("").header("Location", location);
}

FakeReply FakeGoogle::put_chunk(const FakeRequest& req, const FakeBodyReader& read_body) {
  // The body is always read to its end, so that the connection stays usable whatever the answer.
  auto drain = [&] { return read_body([](std::string_view) { return true; }); };
  std::function<std::optional<FakeReply>(const FakeRequest&)> hook;
  {
    std::lock_guard lock(mu_);
    hook = intercept_;
  }
  // Same order as in guarded(), except that the body is drained before the hook's reply goes out.
  if (hook)
    if (auto reply = hook(req)) {
      drain();
      return *reply;
    }

  const std::string marker = "upload_id=";
  const std::string id = req.target.substr(req.target.find(marker) + marker.size());
  const std::string range = req.header("Content-Range");
  std::uint64_t first = 0, last_plus_one = 0, total = 0;
  bool status_query = false;
  {
    // "bytes A-B/T" or "bytes */T".
    constexpr std::string_view prefix = "bytes ";
    const std::size_t slash = range.find('/');
    if (range.compare(0, prefix.size(), prefix) != 0 || slash == std::string::npos) {
      drain();
      return bad_request("Invalid Content-Range.");
    }
    const std::string span = range.substr(prefix.size(), slash - prefix.size());
    auto t = decimal(std::string_view(range).substr(slash + 1));
    const std::size_t dash = span.find('-');
    std::optional<std::uint64_t> a, b;
    if (span == "*") {
      status_query = true;
    } else if (dash != std::string::npos) {
      a = decimal(std::string_view(span).substr(0, dash));
      b = decimal(std::string_view(span).substr(dash + 1));
    }
    // A span needs both ends, with B not below A, so an empty range cannot be written as A-B.
    if (!t || (!status_query && (!a || !b || *b < *a))) {
      drain();
      return bad_request("Invalid Content-Range.");
    }
    total = *t;
    if (!status_query) {
      first = *a;
      // B is inclusive, hence the + 1: "bytes 262144-299999/300000" gives first 262144,
      // last_plus_one 300000 and a length of 37856.
      last_plus_one = *b + 1;
    }
  }

  // A unique_lock, so that it can be released before the body is read; other requests and the test
  // can use the fake meanwhile.
  std::unique_lock lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) {
    lock.unlock();
    drain();
    return error_reply(404, "No such upload session.");
  }
  Session& s = it->second;
  // Counts from 0 and before the checks below, so refused requests to a known session use up an
  // index too.
  const int index = s.info.chunks++;
  const std::uint64_t length = last_plus_one - first;
  const bool final_chunk = status_query ? total == 0 : last_plus_one == total;
  std::string refusal;
  // The first failing check names the reason. A chunk may start before the held end, as the
  // content can be cut back, but in discard mode it must start exactly there, since a hash cannot
  // be rewound. A chunk of 37856 bytes passes only as the last one.
  if (total != s.info.total)
    refusal = "Content-Range total differs from the session.";
  else if (!status_query && (first > s.info.held || (discard_ && first != s.info.held)))
    refusal = "The chunk does not start where the session holds.";
  else if (!status_query && last_plus_one > total)
    refusal = "The chunk runs past the end.";
  else if (!final_chunk && length % kChunkUnit != 0)
    refusal = "Chunks but the last must be multiples of 256 KiB.";
  if (!refusal.empty()) {
    lock.unlock();
    drain();
    return bad_request(refusal);
  }
  // Drive keeps what it got of a chunk: the bytes before it, then the new ones.
  if (!discard_) s.content.resize(static_cast<std::size_t>(first));
  s.info.held = first;
  lock.unlock();

  std::uint64_t got = 0;
  // The lock is taken for each piece, so uploads() can see held grow while a chunk is still
  // arriving.
  const bool whole = read_body([&](std::string_view piece) {
    got += piece.size();
    std::lock_guard l(mu_);
    Session& session = sessions_.at(id);
    if (discard_) {
      session.hash->add(piece);
    } else {
      session.content.append(piece);
    }
    session.info.held += piece.size();
    return true;
  });
  // Pieces stored before a body broke off stay counted in held.
  if (!whole || got != (status_query ? 0 : length))
    return bad_request("The body does not match Content-Range.");

  std::function<std::optional<FakeReply>(const FakeChunk&)> chunk_hook;
  {
    std::lock_guard l(mu_);
    chunk_hook = on_chunk_;
  }
  // Runs after the bytes are stored but before the item is made: if the hook replies to the last
  // chunk, the session holds everything and yet no file appears. The chunk describes the request
  // by its session, index and range.
  if (chunk_hook) {
    FakeChunk chunk{id, index, range, first, length, total, req};
    if (auto reply = chunk_hook(chunk)) return *reply;
  }

  std::lock_guard l(mu_);
  Session& session = sessions_.at(id);
  if (final_chunk && session.info.held == total) {
    FakeDriveItem file{new_id(),
                       session.info.name,
                       "application/octet-stream",
                       {session.info.parent},
                       total,
                       session.content,
                       false};
    session.info.file_id = file.id;
    // In discard mode the hash was built piece by piece; otherwise it is taken over the whole
    // content. The item keeps its size in both cases, but discard mode leaves its content empty.
    session.info.sha256 = discard_ ? session.hash->hex() : Sha256::of(session.content);
    if (discard_) file.content.clear();
    items_.push_back(std::move(file));
    return FakeReply::json(nlohmann::json{{"id", *session.info.file_id}}.dump());
  }
  FakeReply incomplete = FakeReply::text("", 308);
  // The Range end is inclusive: 262144 held bytes give "bytes=0-262143". With nothing held the
  // header is left out, as no such range exists.
  if (session.info.held > 0) incomplete.header("Range", "bytes=0-" + std::to_string(session.info.held - 1));
  return incomplete;
}

FakeReply FakeGoogle::token(const FakeRequest& req) {
  auto form = parse_form(req.body);
  GrantHandler handler;
  {
    std::lock_guard lock(mu_);
    // Looking up a missing grant_type in the form adds it as empty text, so the error reply below
    // can still quote it. The handler is copied and called without the lock, like the hooks.
    if (auto it = grants_.find(form["grant_type"]); it != grants_.end()) handler = it->second;
  }
  if (!handler)
    return FakeReply::json(nlohmann::json{{"error", "unsupported_grant_type"},
                                          {"error_description", "Invalid grant_type: " + form["grant_type"]}}
                               .dump(),
                           400);
  return handler(form);
}

void FakeGoogle::accept_access_token(std::string token) {
  std::lock_guard lock(mu_);
  tokens_.push_back(std::move(token));
}

// Removes each copy of the token, even if it was accepted several times; later Drive requests with
// it get 401.
void FakeGoogle::reject_access_token(const std::string& token) {
  std::lock_guard lock(mu_);
  std::erase(tokens_, token);
}

// A second handler for the same grant type replaces the first.
void FakeGoogle::on_grant(std::string grant_type, GrantHandler handler) {
  std::lock_guard lock(mu_);
  grants_[std::move(grant_type)] = std::move(handler);
}

std::vector<std::string> FakeGoogle::revoked() const {
  std::lock_guard lock(mu_);
  return revoked_;
}

void FakeGoogle::set_user(nlohmann::json user) {
  std::lock_guard lock(mu_);
  user_ = std::move(user);
}

void FakeGoogle::set_quota(nlohmann::json storage_quota) {
  std::lock_guard lock(mu_);
  quota_ = std::move(storage_quota);
}

// Unlike create_folder, this does not check that the parent exists.
std::string FakeGoogle::add_folder(std::string name, std::string parent) {
  std::lock_guard lock(mu_);
  FakeDriveItem folder{new_id(), std::move(name), kFakeFolderMime, {std::move(parent)}, std::nullopt, {},
                       false};
  items_.push_back(folder);
  return folder.id;
}

std::string FakeGoogle::add_file(std::string name, std::string parent, std::string content) {
  std::lock_guard lock(mu_);
  // The members are initialised from left to right, so content.size() is read before content is
  // moved from.
  FakeDriveItem file{new_id(),
                     std::move(name),
                     "application/octet-stream",
                     {std::move(parent)},
                     content.size(),
                     std::move(content),
                     false};
  items_.push_back(file);
  return file.id;
}

std::optional<FakeDriveItem> FakeGoogle::item(const std::string& id) const {
  std::lock_guard lock(mu_);
  for (const auto& i : items_)
    if (i.id == id) return i;
  return std::nullopt;
}

std::vector<FakeDriveItem> FakeGoogle::items() const {
  std::lock_guard lock(mu_);
  return items_;
}

// An unknown id changes nothing and is not reported.
void FakeGoogle::set_trashed(const std::string& id, bool trashed) {
  std::lock_guard lock(mu_);
  for (auto& i : items_)
    if (i.id == id) i.trashed = trashed;
}

void FakeGoogle::set_page_size(std::size_t n) {
  std::lock_guard lock(mu_);
  // Clamped to 1 through 1000: a page size of 0 would return the same page token forever.
  page_size_ = std::max<std::size_t>(1, std::min<std::size_t>(n, 1000));
}

std::vector<std::string> FakeGoogle::delete_attempts() const {
  std::lock_guard lock(mu_);
  return deletes_;
}

// Returns copies, with unfinished sessions included; file_id and sha256 are filled in only when an
// upload completes.
std::vector<FakeUpload> FakeGoogle::uploads() const {
  std::lock_guard lock(mu_);
  std::vector<FakeUpload> out;
  for (const auto& [id, s] : sessions_) out.push_back(s.info);
  return out;
}

// Applies to sessions opened from now on. The path appended to it begins with a slash, so the base
// should not end in one.
void FakeGoogle::set_session_base(std::string base) {
  std::lock_guard lock(mu_);
  session_base_ = std::move(base);
}

// Switch this before an upload opens and leave it until the upload ends, because the session's
// hash is created at opening while each chunk reads the current setting.
void FakeGoogle::discard_content(bool on) {
  std::lock_guard lock(mu_);
  discard_ = on;
}

// The hook answers by returning a reply and lets the request pass by returning none. A new hook
// replaces the old one, and an empty one turns interception off.
void FakeGoogle::intercept(std::function<std::optional<FakeReply>(const FakeRequest&)> hook) {
  std::lock_guard lock(mu_);
  intercept_ = std::move(hook);
}

void FakeGoogle::on_chunk(std::function<std::optional<FakeReply>(const FakeChunk&)> hook) {
  std::lock_guard lock(mu_);
  on_chunk_ = std::move(hook);
}

}  // namespace kestrin::test
