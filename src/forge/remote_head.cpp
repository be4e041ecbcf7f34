/*
 * Asks a forge for a repository's ref advertisement and extracts the branch heads and the default
 * branch while the reply is still arriving. read_remote_head sends the request and passes each
 * body piece to a RefAdvertisementReader, whose feed buffers it and lets parse consume the
 * complete packets. Once a ref sorted after the branches appears, the transfer is ended early.
 * finish then checks that nothing was cut off and picks the default branch, so it belongs after
 * the last feed.
 */
#include "forge/remote_head.hpp"

#include <fmt/format.h>

#include "forge/forge_requests.hpp"
#include "model/services.hpp"
#include "model/text.hpp"

namespace kestrin {
namespace {

EngineError invalid_reply() {
  return EngineError::message(pick_text("Ungültige Antwort von GitHub.", "Invalid response from GitHub."));
}

// Invalid UTF-8 becomes U+FFFD, one per maximal ill-formed subsequence.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    unsigned char c = b[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Stays 0 for bytes that cannot start a sequence (0x80 to 0xC1, 0xF5 and up). The narrower
    // bounds for the second byte refuse overlong forms (E0, F0), surrogates (ED) and values above
    // U+10FFFF (F4).
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    size_t j = i + 1;
    bool ok = need > 0;
    for (size_t k = 0; ok && k < need; ++k, ++j) {
      if (j >= s.size() || b[j] < (k == 0 ? lo : 0x80) || b[j] > (k == 0 ? hi : 0xBF)) ok = false;
      if (!ok) break;
    }
    if (ok) {
      out.append(s.substr(i, need + 1));
      i += need + 1;
    } else {
      out += "\xEF\xBF\xBD";
      // Resumes at the byte that broke the sequence, so it is read again on its own: E2 82 41
      // gives one U+FFFD followed by "A".
      i = std::max(j, i + 1);
    }
  }
  return out;
}

// Reads the hexadecimal length in front of a packet: "003f" gives 63. The text must not be empty,
// because front() is called unchecked; parse passes exactly four characters, so the value cannot
// overflow.
std::optional<size_t> packet_length(std::string_view four) {
  std::string_view digits = four;
  if (digits.front() == '+') digits.remove_prefix(1);
  size_t n = 0;
  for (char c : digits) {
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (v < 0) return std::nullopt;
    n = n * 16 + static_cast<size_t>(v);
  }
  return n;
}

constexpr std::string_view kHeads = "refs/heads/";

EngineError too_large() {
  return EngineError::message(
      pick_text("Unerwartet große Antwort von GitHub.", "Unexpectedly large response from GitHub."));
}

}  // namespace

std::optional<std::string> find_ref_value(const std::vector<std::pair<std::string, std::string>>& pairs,
                                          std::string_view name) {
  for (const auto& [n, v] : pairs)
    if (n == name) return v;
  return std::nullopt;
}

Result<bool, EngineError> RefAdvertisementReader::feed(std::string_view piece) {
  // Pieces that still arrive after the end of the branches are dropped, not buffered.
  if (done_) return true;
  buffer_.append(piece);
  // Counts parsed bytes too, because the buffer is emptied only when all of it has been consumed.
  if (buffer_.size() > kMaxAdvertisementBuffer) return fail(too_large());
  if (auto st = parse(); !st) return fail(st.error());
  // The buffer and the position are reset together; a partial packet stays where it is, with pos_
  // on its first byte.
  if (pos_ == buffer_.size()) {
    buffer_.clear();
    pos_ = 0;
  }
  return done_;
}

Status<EngineError> RefAdvertisementReader::parse() {
  while (!done_ && buffer_.size() - pos_ >= 4) {
    auto len = packet_length(std::string_view(buffer_).substr(pos_, 4));
    // The length includes its own four digits, so 1 to 3 are impossible; letting them through
    // would make the subtraction of 4 below wrap around.
    if (!len || (*len >= 1 && *len <= 3)) return fail(invalid_reply());
    // A flush packet has no payload. It also separates the service line from the refs, so it is
    // skipped and not taken as the end.
    if (*len == 0) {
      pos_ += 4;
      continue;
    }
    if (buffer_.size() - pos_ < *len) break;  // the rest of the packet comes with a later piece
    // Decoding leaves ASCII untouched, so the NUL and the blanks that the steps below search for
    // are still in place.
    std::string payload = utf8_lossy(std::string_view(buffer_).substr(pos_ + 4, *len - 4));
    pos_ += *len;
    while (!payload.empty() && payload.back() == '\n') payload.pop_back();
    // The announcement of the service ("# service=...") is not a ref.
    if (payload.starts_with('#')) continue;

    std::string_view refs = payload;
    // The capabilities follow a NUL behind a ref. With "symref=HEAD:refs/heads/dev" among them,
    // "dev" is remembered as the default branch; it is copied because the views end with this
    // payload.
    if (auto nul = payload.find('\0'); nul != std::string::npos) {
      refs = std::string_view(payload).substr(0, nul);
      std::string_view caps = std::string_view(payload).substr(nul + 1);
      constexpr std::string_view kSymref = "symref=HEAD:refs/heads/";
      while (!caps.empty()) {
        size_t sp = caps.find(' ');
        std::string_view cap = caps.substr(0, sp);
        if (cap.starts_with(kSymref)) symref_head_ = std::string(cap.substr(kSymref.size()));
        if (sp == std::string_view::npos) break;
        caps.remove_prefix(sp + 1);
      }
    }
    size_t sp = refs.find(' ');
    if (sp == std::string_view::npos) continue;
    std::string_view id = refs.substr(0, sp), ref = refs.substr(sp + 1);
    // The line for HEAD itself fits neither branch below and is passed over; its target comes from
    // the symref.
    if (ref.starts_with(kHeads)) {
      // The buffer limit bounds one piece; this bounds what the pieces add up to.
      if (result_.heads.size() == kMaxRemoteHeads) return fail(too_large());
      result_.heads.emplace_back(std::string(ref.substr(kHeads.size())), std::string(id));
    } else if (ref.starts_with("refs/") && ref > kHeads) {
      // Refs come sorted: past the branches (tags, pull requests) nothing more is needed.
      // Names sorting before them ("refs/changes/…", "refs/backup/…") are skipped instead.
      done_ = true;
    }
  }
  return ok_unit;
}

Result<RemoteHeads, EngineError> RefAdvertisementReader::finish() const {
  // A body that ends inside a packet was cut off; what it held is not the whole list.
  if (!done_ && pos_ != buffer_.size()) return fail(invalid_reply());
  if (result_.heads.empty()) return fail(EngineError::empty_repository());
  RemoteHeads out = result_;
  // The server's own statement wins and is not looked up among the heads. Without it the order is
  // "main", "master", then the first head received: "dev" and "master" give "master".
  if (symref_head_) {
    out.defaultBranch = *symref_head_;
  } else if (find_ref_value(out.heads, "main")) {
    out.defaultBranch = "main";
  } else if (find_ref_value(out.heads, "master")) {
    out.defaultBranch = "master";
  } else {
    out.defaultBranch = out.heads.front().first;
  }
  return out;
}

// Without a token the request goes out anonymously. The token's header is marked as a credential,
// so it is not repeated after a redirect to another origin.
HttpRequest remote_head_request(const std::string& host, const std::string& owner, const std::string& name,
                                const std::optional<std::string>& token) {
  HttpRequest r;
  r.url = fmt::format("https://{}/{}/{}.git/info/refs?service=git-upload-pack", host, path_segments(owner),
                      path_as_one_segment(name));
  r.user_agent = std::string(kGitUserAgent);
  r.time_limit = kRemoteHeadTimeLimit;
  if (token) {
    std::string user = is_github_host(host) ? "x-access-token" : "oauth2";
    r.set_header("Authorization", "Basic " + base64_encode(user + ":" + *token), true);
  }
  return r;
}

Result<RemoteHeads, EngineError> read_remote_head(HttpClient& client, const std::string& host,
                                                  const std::string& owner, const std::string& name,
                                                  const std::optional<std::string>& token) {
  RefAdvertisementReader reader;
  // send() reports a refusal and a deliberate early end alike as stopped; these two variables tell
  // them apart afterwards. The callbacks hold references to them, which is sound because send()
  // returns before they go out of scope.
  std::optional<EngineError> failure;
  bool enough = false;
  HttpHandlers handlers;
  handlers.on_head = [&](const HttpResponseHead& head) {
    const int s = head.status;
    if (s == 200) return true;
    // The three statuses give the same error, so a caller cannot tell a refused token from a
    // missing repository.
    if (s == 401 || s == 403 || s == 404)
      failure = EngineError::not_found();
    else if (s == 429)
      failure = EngineError::rate_limited();
    else
      failure = EngineError::http_status(static_cast<uint16_t>(s));
    return false;
  };
  handlers.on_data = [&](std::string_view piece) {
    auto step = reader.feed(piece);
    if (!step) {
      failure = step.error();
      return false;
    }
    enough = step.value();
    // Returning false ends the transfer, which spares the download of tags and pull requests.
    return !enough;
  };
  auto head = client.send(remote_head_request(host, owner, name, token), handlers);
  // Must come first: a refusal by a callback also makes send() fail, and would otherwise be
  // reported as being offline.
  if (failure) return fail(std::move(*failure));
  // A failed send is accepted once the reader has had enough, since that failure was caused by
  // on_data itself.
  if (!head && !enough) return fail(offline_error(head.error()));
  return reader.finish();
}

}  // namespace kestrin
