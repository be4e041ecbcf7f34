/*
 * Sends HTTP requests over pooled libcurl handles and follows redirects itself, one transfer per
 * hop, so that credentials, method and body can be decided anew at each one. HttpClient::send
 * checks the request, leases a handle and loops; libcurl's callbacks record what happened in a
 * Hop, and the loop reads it after the transfer to return the head, fail or go on.
 * HttpClient::fetch is the same with the body collected in memory. Threads share DNS answers and
 * TLS sessions through the client, and process-wide seams that each send takes as one snapshot.
 */
#include "forge/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <mutex>
#include <sstream>

#include "model/text.hpp"

namespace kestrin {
namespace {

// Only the back loses line ends, because libcurl hands over header lines with theirs; the blank
// line that closes the headers so becomes empty.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The name counts as well as the flag, so an Authorization header set without the flag is still
// held back after a change of origin.
bool is_credential(const HttpHeader& h) {
  return h.credential || ascii_iequals(h.name, "Authorization") ||
         ascii_iequals(h.name, "Proxy-Authorization") || ascii_iequals(h.name, "PRIVATE-TOKEN");
}

// A header line must stay one line: a control character in a value (a token
// pasted with a line break) would let it add headers of its own.
bool valid_header(const HttpHeader& h) {
  if (h.name.empty()) return false;
  for (unsigned char c : h.name)
    if (c <= 0x20 || c >= 0x7F || c == ':') return false;
  // Bytes are taken as unsigned: as signed chars, UTF-8 bytes from 0x80 up would be negative and
  // be refused as control characters.
  for (unsigned char c : h.value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

// The URL without its query, for error texts: a query may carry things that
// do not belong in a log.
std::string url_for_text(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

// ---- seams ----

struct SeamState {
  // A published state is replaced, never changed, so a running send() can keep reading its own
  // without a lock.
  NetworkSeams seams;
  std::vector<std::string> connect_to;  // "host::127.0.0.1:port" entries
  std::string ca_bundle;                // the seams' CA file; empty: libcurl's defaults
};

std::mutex& seams_mutex() {
  static std::mutex mu;
  return mu;
}
// Callers must hold seams_mutex() while they use the reference. The slot starts with an empty
// state, so it is not null before the first set_network_seams().
std::shared_ptr<const SeamState>& seams_slot() {
  static std::shared_ptr<const SeamState> state = std::make_shared<SeamState>();
  return state;
}

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The copied pointer keeps the state alive after the lock is gone, even when another thread
// replaces it.
std::shared_ptr<const SeamState> current_seams() {
  std::lock_guard lock(seams_mutex());
  return seams_slot();
}

// libcurl needs this before its other calls; call_once makes a second thread wait until the first
// has finished.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// The state is built, file reading included, before the lock is taken. It replaces the former
// seams as a whole; transfers already running keep the old ones.
void set_network_seams(NetworkSeams seams) {
  global_init();
  auto state = std::make_shared<SeamState>();
  // The empty port field matches every port: host "Forge.Test" gives an entry that begins with
  // "forge.test::". Only the connection is rerouted; the Host header and the name checked by TLS
  // stay those of the URL.
  for (const auto& [host, port] : seams.loopback_routes)
    state->connect_to.push_back(fmt::format("{}::127.0.0.1:{}", ascii_lower(host), port));
  if (!seams.ca_file.empty()) state->ca_bundle = read_whole(seams.ca_file);
  // Moved last, because the routes and the file name above are read from it.
  state->seams = std::move(seams);
  std::lock_guard lock(seams_mutex());
  seams_slot() = std::move(state);
}

NetworkSeams network_seams() { return current_seams()->seams; }

// ---- request and head helpers ----

void HttpRequest::set_header(std::string name, std::string value, bool credential) {
  // Same-named headers go first, whatever their case, so a name set here occurs once. `name` may
  // be moved only after this comparison.
  std::erase_if(headers, [&](const HttpHeader& h) { return ascii_iequals(h.name, name); });
  headers.push_back({std::move(name), std::move(value), credential});
}

// The pointer leads into `headers` and is void after the next set_header().
const HttpHeader* HttpRequest::find_header(std::string_view name) const {
  for (const auto& h : headers)
    if (ascii_iequals(h.name, name)) return &h;
  return nullptr;
}

// When a reply repeats a header, the first one is returned.
const std::string* HttpResponseHead::header(std::string_view name) const {
  for (const auto& h : headers)
    if (ascii_iequals(h.name, name)) return &h.value;
  return nullptr;
}

// ---- the client ----

struct HttpClient::Impl {
  // Null until create() fills it. It stores this object's address for the lock callbacks, so an
  // Impl must not move.
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;  // one per kind of shared data

  std::mutex pool_mu;  // guards `idle` only
  // Each parked handle keeps its open connections, which is what makes later requests to the same
  // host quick.
  std::vector<CURL*> idle;
  static constexpr size_t kMaxIdle = 32;

  // The access kind is ignored: readers lock exclusively too, since the unlock callback is not
  // told which kind it ends.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Impl*>(self)->share_locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Impl*>(self)->share_locks[data].unlock();
  }

  CURL* acquire() {
    {
      std::lock_guard lock(pool_mu);
      if (!idle.empty()) {
        // The handle used last is the likeliest to have a connection that is still open.
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void release(CURL* h) {
    {
      std::lock_guard lock(pool_mu);
      // The limit is on parked handles, not on running transfers: 40 at once may end with 32 kept
      // and 8 closed. Closing happens outside the lock because it can touch the network.
      if (idle.size() < kMaxIdle) {
        idle.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

  ~Impl() {
    // Handles go before the share, which libcurl refuses to free while a handle still uses it. No
    // send() may be running by now.
    for (CURL* h : idle) curl_easy_cleanup(h);
    if (share) curl_share_cleanup(share);
  }
};

namespace {

// Gives the handle back on every way out of send(), of which there are many.
struct HandleLease {
  HttpClient::Impl& impl;
  CURL* handle;
  ~HandleLease() {
    if (handle) impl.release(handle);
  }
};

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// Larger than libcurl's 64 KiB: fewer read calls and TLS records of full size for uploads of many MiB.
constexpr long kUploadBuffer = 256 * 1024;

// 300 and 304 are not followed; they reach the caller as ordinary replies.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// State of one hop, seen by libcurl's callbacks.
struct Hop {
  // A fresh Hop is made for each transfer, so no flag carries over from one redirect to the next.
  const HttpHandlers* handlers = nullptr;
  bool redirects_on = true;  // the request follows redirects at all
  bool follow = true;        // redirects left to follow
  const HttpBodySource* source = nullptr;
  std::uint64_t source_at = 0;  // the next offset libcurl asks of the source
  HttpResponseHead head;
  bool headers_done = false;
  bool redirecting = false;  // this hop's reply is a redirect we follow; its body is dropped
  bool stopped = false;      // a callback of the caller ended the transfer
  bool too_many_redirects = false;
};

// libcurl calls this once per complete line, the status line and the closing blank line included.
// Any return other than the full size aborts the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new reply begins (after 1xx replies, or a proxy's): forget the old one.
    hop->head.headers.clear();
    hop->head.status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto code = trim_blanks(line.substr(sp + 1)).substr(0, 3);
      int status = 0;
      // "404" runs through 4, 40 and 404. A character that is no digit makes the number negative
      // for good, as in 2, -1000, -9996 for "2x4", and the line below turns that into 0. Status 0
      // counts as below 200, so send() reports a reply without headers.
      for (char c : code) status = c >= '0' && c <= '9' ? status * 10 + (c - '0') : -1000;
      hop->head.status = std::max(status, 0);
    }
    return size * n;
  }
  if (trim_blanks(line).empty()) {
    if (hop->head.status < 200) return size * n;  // 1xx: the real reply follows
    hop->headers_done = true;
    // A redirect without a Location, or one the request does not want followed, falls through to
    // on_head as a normal reply.
    if (hop->redirects_on && is_redirect(hop->head.status) && hop->head.header("Location")) {
      if (!hop->follow) {
        hop->too_many_redirects = true;
        return 0;
      }
      hop->redirecting = true;
      return size * n;
    }
    if (hop->handlers->on_head && !hop->handlers->on_head(hop->head)) {
      // libcurl will only report a write error; this flag tells send() that the caller chose to
      // stop. No body byte has reached on_data yet.
      hop->stopped = true;
      return 0;
    }
    return size * n;
  }
  // Split at the first colon only, so a Location value keeps the colons of its URL.
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;  // obsolete folding or junk: ignored
  hop->head.headers.push_back(
      {std::string(trim_blanks(line.substr(0, colon))), std::string(trim_blanks(line.substr(colon + 1)))});
  return size * n;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  // The body is read and dropped rather than aborted, so the connection can serve the next hop.
  if (hop->redirecting) return size * n;
  if (hop->handlers->on_data && !hop->handlers->on_data(std::string_view(data, size * n))) {
    hop->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return size * n;
}

size_t on_read(char* into, size_t size, size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  // source_at never passes the length, as both this function and on_seek keep it in range, so the
  // subtraction cannot wrap.
  const std::uint64_t left = hop->source->length - hop->source_at;
  const size_t want = static_cast<size_t>(std::min<std::uint64_t>(size * n, left));
  // Returning 0 ends the upload. The source may give less than was asked; libcurl then calls again
  // from the advanced offset.
  if (want == 0) return 0;
  std::optional<size_t> got = hop->source->read_at(hop->source_at, into, want);
  // A source that ends before its length would leave the server waiting for the rest.
  if (!got || *got == 0 || *got > want) {
    hop->stopped = true;
    return CURL_READFUNC_ABORT;
  }
  hop->source_at += *got;
  return *got;
}

// libcurl rewinds through this when it must send the body again, for instance after a reused
// connection turned out to be closed. An offset equal to the length is valid.
int on_seek(void* user, curl_off_t offset, int origin) {
  auto* hop = static_cast<Hop*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > hop->source->length)
    return CURL_SEEKFUNC_FAIL;
  hop->source_at = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// libcurl also calls this while no data moves, so keep_going can end a stalled transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* hop = static_cast<Hop*>(user);
  if (hop->handlers->keep_going && !hop->handlers->keep_going()) {
    hop->stopped = true;
    return 1;
  }
  return 0;
}

HttpError curl_failure(const std::string& method, const std::string& url, CURLcode rc, const char* detail) {
  HttpError e;
  e.text = fmt::format("{} request for {} failed", method, url_for_text(url));
  e.causes.push_back(fmt::format("{} (curl code {})", curl_easy_strerror(rc), static_cast<int>(rc)));
  e.curl_code = static_cast<int>(rc);
  if (detail && *detail) {
    std::string d = std::string(trim_blanks(detail));
    // The error buffer often just repeats the general text; it is added only when it says more.
    if (d != curl_easy_strerror(rc)) e.causes.push_back(std::move(d));
  }
  return e;
}

HttpError plain_failure(const std::string& method, const std::string& url, std::string cause) {
  return HttpError{
      fmt::format("{} request for {} failed", method, url_for_text(url)), {std::move(cause)}, false};
}

}  // namespace

// The causes follow in order, joined by colons: "GET request for ... failed: ... (curl code 28)".
std::string http_error_text(const HttpError& error) {
  std::string text = error.text;
  for (const auto& cause : error.causes) {
    text += ": ";
    text += cause;
  }
  return text;
}

std::optional<UrlOrigin> url_origin(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<UrlOrigin> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    // The default port is filled in, so an https URL without a port has the same origin as one
    // with ":443". A URL that libcurl cannot parse has no origin.
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
      out = UrlOrigin{ascii_lower(scheme), ascii_lower(host), port};
    // The chain above stops at its first failure; pointers it did not reach are still null, which
    // curl_free accepts.
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>()) {}
HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>, std::string> HttpClient::create(HttpClientOptions options) {
  global_init();
  std::shared_ptr<HttpClient> client(new HttpClient(std::move(options)));
  Impl& impl = *client->impl_;
  impl.share = curl_share_init();
  // On a failure here or below the client is destroyed on return, and Impl's destructor frees what
  // was made so far.
  if (!impl.share) return fail(std::string("curl_share_init failed"));
  // DNS answers and TLS sessions only: a shared connection cache is not safe across threads.
  if (curl_share_setopt(impl.share, CURLSHOPT_LOCKFUNC, &Impl::lock) != CURLSHE_OK ||
      curl_share_setopt(impl.share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock) != CURLSHE_OK ||
      curl_share_setopt(impl.share, CURLSHOPT_USERDATA, &impl) != CURLSHE_OK ||
      curl_share_setopt(impl.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
      curl_share_setopt(impl.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK)
    return fail(std::string("curl_share_setopt failed"));
  return client;
}

// Several threads may call this at once, each on its own handle. The handlers run on the calling
// thread, and the returned head carries the URL that was reached last.
Result<HttpResponseHead, HttpError> HttpClient::send(const HttpRequest& request,
                                                     const HttpHandlers& handlers) {
  // Checked before anything is sent. The error text names the header but leaves out its value, and
  // shows "?" when the name itself is invalid.
  for (const auto& h : request.headers)
    if (!valid_header(h))
      return fail(plain_failure(request.method, request.url,
                                fmt::format("the header \"{}\" holds a character not allowed in a header",
                                            valid_header({h.name, "", false}) ? h.name : "?")));
  if (!valid_header({"User-Agent", request.user_agent.empty() ? options_.user_agent : request.user_agent}))
    return fail(plain_failure(request.method, request.url, "the user agent is not a valid header value"));

  // The setup below looks at the body first and would silently ignore the source.
  if (request.body && request.body_source)
    return fail(plain_failure(request.method, request.url, "a request with both a body and a body source"));

  auto seams = current_seams();
  std::optional<std::chrono::milliseconds> limit =
      request.time_limit ? request.time_limit : options_.overall_timeout;
  // The cap can only shorten: 20 seconds under a cap of 2 become 2, and a request without a limit
  // gets the cap.
  if (seams->seams.time_limit_cap)
    limit = limit ? std::min(*limit, *seams->seams.time_limit_cap) : seams->seams.time_limit_cap;
  // Taken once, before the first hop, so that the limit covers all redirects together.
  const auto start = std::chrono::steady_clock::now();

  Slist connect_to;
  for (const auto& entry : seams->connect_to) {
    curl_slist* next = curl_slist_append(connect_to.get(), entry.c_str());
    if (!next) return fail(plain_failure(request.method, request.url, "out of memory"));
    // Appending returns the head of the same list. reset() alone would free the list just
    // extended, so ownership is given up first; on failure the old list is still owned and freed.
    connect_to.release();
    connect_to.reset(next);
  }

  HandleLease lease{*impl_, impl_->acquire()};
  if (!lease.handle) return fail(plain_failure(request.method, request.url, "curl_easy_init failed"));
  CURL* h = lease.handle;

  // Copies, because a redirect may change the method, drop the body and replace the URL while the
  // request is const.
  std::string method = request.method;
  std::optional<std::string> body = request.body;
  const HttpBodySource* source = request.body_source ? &*request.body_source : nullptr;
  std::string url = request.url;
  bool send_credentials = true;
  const std::string user_agent = request.user_agent.empty() ? options_.user_agent : request.user_agent;

  for (int redirects = 0;; ++redirects) {
    Hop hop;
    hop.handlers = &handlers;
    hop.redirects_on = request.follow_redirects;
    // With a maximum of 8, passes 0 to 7 may follow a redirect, and a redirect in answer to the
    // ninth request fails.
    hop.follow = redirects < options_.max_redirects;
    hop.source = source;  // each hop sends the whole body again, from its start

    Slist headers;
    for (const auto& hd : request.headers) {
      if (!send_credentials && is_credential(hd)) continue;
      // "Name;" is libcurl's form for a header with an empty value.
      std::string line = hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value;
      curl_slist* next = curl_slist_append(headers.get(), line.c_str());
      if (!next) return fail(plain_failure(method, url, "out of memory"));
      headers.release();
      headers.reset(next);
    }
    if (body || source) {
      // A name with nothing after the colon removes libcurl's own "Expect: 100-continue", which
      // can delay an upload while it waits for an interim reply. The request works without this,
      // so a failed append is let go.
      curl_slist* next = curl_slist_append(headers.get(), "Expect:");
      if (next) {
        headers.release();
        headers.reset(next);
      }
    }

    char errbuf[CURL_ERROR_SIZE] = {0};
    // Clears the options of the previous hop or of the handle's last user, such as a custom method
    // or a body, but keeps its open connections.
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for timeouts, which does not work in a program with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // libcurl must not follow by itself, or the credential and method rules at the end of the loop
    // would be passed over.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    const std::chrono::seconds no_data = request.no_data_limit.value_or(options_.read_timeout);
    // Together with the limit of 1 byte per second this ends a transfer that stays silent for so
    // long. Zero would switch the check off, hence the minimum of 1.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max<long>(1, no_data.count()));
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.idle_timeout.count()));
    if (request.own_connection) {
      curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    }
    if (limit) {
      auto left = *limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start);
      // Zero must fail here because libcurl reads a timeout of 0 as no limit. With 20 seconds
      // allowed and 6.5 spent, the next hop gets 13,500 ms.
      if (left <= std::chrono::milliseconds(0))
        return fail(
            curl_failure(method, url, CURLE_OPERATION_TIMEDOUT, "the time limit ran out during redirects"));
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    if (!user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
    curl_blob ca{nullptr, 0, CURL_BLOB_NOCOPY};
    if (!seams->ca_bundle.empty()) {
      // libcurl does not copy the bytes; the snapshot in `seams` keeps them alive for the
      // transfer. The cast only fits the blob's non-const pointer.
      ca.data = const_cast<char*>(seams->ca_bundle.data());
      ca.len = seams->ca_bundle.size();
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
    }
    if (method == "HEAD") {
      // Set as a mere custom method, HEAD would leave libcurl waiting for a body that never comes.
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (body) {
      // The explicit size lets the body hold zero bytes. libcurl does not copy the data, so `body`
      // must stay unchanged until the transfer ends.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
      if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (source) {
      // libcurl's upload mode reads through the callback and sends the known length as Content-Length.
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(source->length));
      curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_read);
      curl_easy_setopt(h, CURLOPT_READDATA, &hop);
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &on_seek);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, &hop);
      if (method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method != "GET") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
    // Progress calls are off by default; without this on_progress would not run and keep_going
    // would have no effect.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &hop);

    CURLcode rc = curl_easy_perform(h);
    // Tells a failure after the final reply's headers from one before them; the body may still be
    // incomplete.
    const bool replied = hop.headers_done && !hop.redirecting;
    // The flags are looked at before rc, since a stop by a callback shows there only as a general
    // write, read or abort error.
    if (hop.stopped) {
      HttpError e{fmt::format("{} request for {} was stopped", method, url_for_text(url)), {}, true};
      e.replied = replied;
      return fail(std::move(e));
    }
    if (hop.too_many_redirects)
      return fail(plain_failure(method, url, fmt::format("more than {} redirects", options_.max_redirects)));
    if (rc != CURLE_OK) {
      HttpError e = curl_failure(method, url, rc, errbuf);
      e.replied = replied;
      return fail(std::move(e));
    }
    if (!hop.headers_done) return fail(plain_failure(method, url, "the reply ended before its headers"));

    if (!hop.redirecting) {
      hop.head.url = url;
      return std::move(hop.head);
    }

    char* next = nullptr;
    // libcurl gives the Location already resolved to an absolute URL. The text belongs to the
    // handle, so it is copied before the next reset.
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next) != CURLE_OK || !next)
      return fail(plain_failure(method, url, "a redirect without a usable Location"));
    std::string next_url = next;
    auto from = url_origin(url);
    auto to = url_origin(next_url);
    if (!to || (to->scheme != "https" && to->scheme != "http"))
      return fail(plain_failure(method, url, "a redirect to an address that is not http or https"));
    // Compared with the hop just made, and never switched back on, even if the chain returns to
    // the first host. A move from http to https changes the origin too.
    if (!from || !(*from == *to)) send_credentials = false;
    int status = hop.head.status;
    // 303 turns every method but HEAD into a GET, 301 and 302 only a POST. A PUT answered with
    // 302, 307 or 308 is sent again as PUT with its body.
    if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
      if (method != "HEAD") method = "GET";
      body.reset();
      source = nullptr;
    }
    url = std::move(next_url);
  }
}

void HttpClient::close_idle_connections() {
  std::vector<CURL*> idle;
  {
    std::lock_guard lock(impl_->pool_mu);
    // Handles out on a transfer are not affected and are parked again afterwards. The swap keeps
    // the slow closing outside the lock.
    idle.swap(impl_->idle);
  }
  for (CURL* h : idle) curl_easy_cleanup(h);
}

// No on_head is set, so a reply with any status, 404 included, is a success; the caller checks
// head.status.
Result<HttpResponse, HttpError> HttpClient::fetch(const HttpRequest& request, size_t max_body) {
  HttpResponse out;
  bool too_big = false;
  HttpHandlers handlers;
  handlers.on_data = [&](std::string_view piece) {
    if (out.body.size() + piece.size() > max_body) {
      too_big = true;
      return false;
    }
    out.body.append(piece);
    return true;
  };
  auto head = send(request, handlers);
  if (!head) {
    // Stopping from on_data makes send() report a stopped request; the size is the real cause and
    // takes its place.
    if (too_big) {
      HttpError e = plain_failure(request.method, request.url,
                                  fmt::format("the reply is larger than {} bytes", max_body));
      // Body bytes reach on_data only after the final reply's headers, so a reply had certainly
      // begun.
      e.replied = true;
      return fail(std::move(e));
    }
    return fail(head.error());
  }
  out.head = std::move(head.value());
  return out;
}

}  // namespace kestrin
