/*
 * Prepares requests to the AI service and turns what comes back into bounded, readable text. A
 * caller builds a request with ai_request, sends it through ai_fetch and asks ai_error_text for
 * the user text when the status is no success. ai_fetch hands a reply back without looking at its
 * status, so the caller has to check it. The functions keep no state between calls.
 */
#include "ai/ai_api.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "model/secret.hpp"
#include "model/text.hpp"

namespace kestrin {

HttpRequest ai_request(std::string method, std::string url, std::string_view key) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.set_header("x-api-key", std::string(key), /*credential=*/true);
  r.set_header("anthropic-version", std::string(kAiApiVersion));
  r.set_header("content-type", "application/json");
  return r;
}

std::string ai_error_text(std::uint16_t status, std::string_view body) {
  std::string message;
  // Parsed without exceptions: a body that is no JSON, or has no text at error.message, leaves the
  // message empty and the status alone decides the text.
  const nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_object()) {
    auto error = value.find("error");
    if (error != value.end() && error->is_object()) {
      auto m = error->find("message");
      if (m != error->end() && m->is_string())
        message = cut_bytes(blank_controls(m->get_ref<const std::string&>()), 300);
    }
  }
  switch (status) {
    case 401:
      return pick_text("Der API-Key ist ungültig.", "The API key is invalid.");
    case 403:
      return pick_text("Kein Zugriff mit diesem API-Key.", "No access with this API key.") + " " + message;
    case 404:
      return pick_text("Modell nicht verfügbar.", "Model not available.") + " " + message;
    case 429:
      return pick_text("Claude-Limit erreicht – bitte gleich noch einmal versuchen.",
                       "Claude rate limit reached – please try again in a moment.");
    case 529:
      return pick_text("Claude ist gerade überlastet – bitte später erneut versuchen.",
                       "Claude is overloaded right now – please try again later.");
    default:
      break;
  }
  // 529 has been answered above, so a 400 gives the service's message here, while a 500 falls
  // through to the text without it.
  if (status < 500)
    return fmt::format("{} {}: {}", pick_text("Claude-Fehler", "Claude error"), status, message);
  return fmt::format("{} ({}) – {}", pick_text("Claude-Serverfehler", "Claude server error"), status,
                     pick_text("bitte später erneut versuchen.", "please try again later."));
}

std::string ai_unreadable_answer_text() {
  return pick_text("Claude hat keine auswertbare Antwort geliefert.",
                   "Claude didn’t return a usable answer.");
}

std::string ai_connection_text(const HttpError& error) {
  return pick_text("Keine Verbindung zu Claude", "Can’t reach Claude") + ": " + http_error_text(error);
}

Result<HttpResponse> ai_fetch(HttpClient& client, const HttpRequest& request, std::size_t max_body) {
  auto reply = client.fetch(request, max_body);
  if (!reply)
    return fail(reply.error().replied ? http_error_text(reply.error()) : ai_connection_text(reply.error()));
  return std::move(reply).value();
}

std::string mask_key(std::string text, std::string_view key) {
  // An empty key would be found at every position, and the loop below would insert masks without
  // end. For other keys the search resumes behind the inserted mask, so a mask is not searched
  // again.
  if (key.empty()) return text;
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + kSecretMask.size()))
    text.replace(at, key.size(), kSecretMask);
  return text;
}

std::string blank_controls(std::string_view text, bool keep_line_feeds) {
  std::string out;
  out.reserve(text.size());
  for_each_code_point(text, [&](int32_t c, std::string_view raw) {
    const bool control = (c >= 0 && c < 0x20) || (c >= 0x7F && c <= 0x9F);
    if (control && !(keep_line_feeds && c == '\n'))
      out.push_back(' ');
    else
      out.append(raw);
  });
  return out;
}

std::string cut_bytes(std::string_view text, std::size_t max_bytes) {
  std::size_t end = 0;
  bool full = false;
  for_each_code_point(text, [&](int32_t, std::string_view raw) {
    // Once a character does not fit, the later ones must not count either. With a limit of 4,
    // "aé€x" reaches 3 bytes and "€" would make 6; without the flag, "x" would raise the end to 4,
    // inside "€".
    if (full || end + raw.size() > max_bytes) {
      full = true;
      return;
    }
    end += raw.size();
  });
  return std::string(text.substr(0, end));
}

}  // namespace kestrin
