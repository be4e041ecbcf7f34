#pragma once
// What every request to the AI vendor shares: its headers, the user text of a failed reply, the one way a
// reply is fetched, and the care its texts need. Whatever the service sends is untrusted text: it is bounded,
// loses its control characters and never carries the user's key onwards, whether into a stored record, the
// activity log, an event or a failure text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "forge/http_client.hpp"
#include "model/result.hpp"

namespace kestrin {

// The API version every request names.
inline constexpr std::string_view kAiApiVersion = "2026-10-21";

// A request of `method` to `url` with the vendor's three headers: the key (a credential, so it never
// follows a redirect to another origin), the API version and the JSON content type. The caller adds its
// time limits, body and further headers.
HttpRequest ai_request(std::string method, std::string url, std::string_view key);

// The user text for a reply whose status is not 2xx, in the current language. The service's own message
// (error → message of a JSON body) is cut to 300 bytes, control characters blanked.
std::string ai_error_text(std::uint16_t status, std::string_view body);

// "Claude hat keine auswertbare Antwort geliefert." / "Claude didn’t return a usable answer.": for a
// reply that cannot be read, whatever the parser found wrong with it.
std::string ai_unreadable_answer_text();

// "Keine Verbindung zu Claude: …" / "Can’t reach Claude: …" with the client's description.
std::string ai_connection_text(const HttpError& error);

// Sends the request and keeps the reply's body, at most `max_body` bytes. A failure is the finished text:
// the connection text when no reply came, the client's description alone when the reply's body could not
// be read (a body over `max_body` among them).
Result<HttpResponse> ai_fetch(HttpClient& client, const HttpRequest& request, std::size_t max_body);

// `text` with every occurrence of `key` replaced by the mask the page shows for a set secret.
std::string mask_key(std::string text, std::string_view key);

// Control characters (C0, DEL, C1) as blanks; line feeds stay when `keep_line_feeds`.
std::string blank_controls(std::string_view text, bool keep_line_feeds = false);
// At most `max_bytes` bytes; never cuts inside a character.
std::string cut_bytes(std::string_view text, std::size_t max_bytes);

}  // namespace kestrin
