/*
 * Asks the model to classify one repository and turns its reply into a checked AiAnswer.
 * request_classification builds a base body from the facts, sends it and either reads the reply,
 * drops an option the service refused, waits out an overload or gives up. A model with structured
 * outputs gets the answer's form as a JSON schema, another gets it as an instruction in the system
 * prompt. Both kinds of reply go through the same reader, which checks the members itself and does
 * not rely on the schema having been kept.
 */
#include "ai/classification.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "ai/ai_api.hpp"
#include "model/services.hpp"
#include "model/text.hpp"

namespace kestrin {
namespace {

using nlohmann::json;

// A text member of an object, or none.
const std::string* text_member(const json& object, std::string_view key) {
  // A missing member, a null and a value of another type all give nullptr. The pointer leads into
  // the object and is valid as long as that object is neither changed nor destroyed.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// A text of the service made fit to store and show: control characters blanked, white space trimmed at
// both ends, then cut.
std::string service_text(std::string_view text, std::size_t max_chars, bool keep_line_feeds = false) {
  // Blanking comes first so that control characters at the ends become white space and are trimmed
  // too; cutting comes last so that trimmed characters do not use up the limit.
  return first_chars(trim_white_space(blank_controls(text, keep_line_feeds)), max_chars);
}

// By default dump throws on ill-formed UTF-8; with this handler such bytes in a description or
// file name become U+FFFD and the request can still be sent.
std::string body_text(const json& body) { return body.dump(-1, ' ', false, json::error_handler_t::replace); }

bool overloaded(int status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 529;
}

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for_each_code_point(text, [&](int32_t, std::string_view) { ++n; });
  return n;
}

}  // namespace

const nlohmann::json& ANSWER_SCHEMA() {
  // Built at the first call and kept until the program ends, so the reference stays valid. The
  // categories come from the list the reader checks against. "game" is required but may be null,
  // so the model has to state that there is none.
  static const json schema = [] {
    json categories = json::array();
    for (std::string_view c : AI_CATEGORIES) categories.push_back(c);
    return json{
        {"type", "object"},
        {"properties",
         {{"title", {{"type", "string"}}},
          {"category", {{"type", "string"}, {"enum", categories}}},
          {"game", {{"anyOf", json::array({{{"type", "string"}}, {{"type", "null"}}})}}},
          {"summary", {{"type", "string"}}},
          {"tags", {{"type", "array"}, {"items", {{"type", "string"}}}}}}},
        {"required", json::array({"title", "category", "game", "summary", "tags"})},
        {"additionalProperties", false},
    };
  }();
  return schema;
}

std::string classify_prompt() {
  std::string prompt(CLASSIFY_PROMPT);
  constexpr std::string_view placeholder = "{SPRACHE}";
  const std::string language =
      pick_text("Deutsch", "Englisch (englische Titel, Zusammenfassung und Schlagworte)");
  // Replaces the first occurrence; a prompt without the placeholder is used unchanged.
  if (auto at = prompt.find(placeholder); at != std::string::npos)
    prompt.replace(at, placeholder.size(), language);
  return prompt;
}

std::string json_instruction_prompt(std::string_view prompt) {
  std::string categories;
  for (std::string_view c : AI_CATEGORIES) {
    if (!categories.empty()) categories += ", ";
    categories += c;
  }
  // The categories fill the instruction's placeholder in the inner call. The prompt is passed as
  // an argument, not as a format string, so braces in it are kept as they are.
  return fmt::format("{}\n{}", prompt, fmt::format(fmt::runtime(JSON_INSTRUCTION), categories));
}

// Drops lines that begin with an image or badge, joins the others with line feeds and cuts the
// result. "![logo](x)\r\n# Tool\r\nText" becomes "# Tool\nText". The length is measured after the
// dropping, so badges take nothing from the limit.
ReadmeExcerpt readme_excerpt(std::string_view readme) {
  std::string joined;
  bool first = true;
  std::size_t start = 0;
  while (start < readme.size()) {
    std::size_t end = readme.find('\n', start);
    const bool has_lf = end != std::string_view::npos;
    std::string_view line = readme.substr(start, has_lf ? end - start : std::string_view::npos);
    start = has_lf ? end + 1 : readme.size();
    // A CR is removed just where it belongs to a CRLF line end; a last line without a line feed
    // keeps its own.
    if (has_lf && line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view lead = trim_white_space(line);
    if (lead.starts_with("![") || lead.starts_with("[![") || lead.starts_with("<img") ||
        lead.starts_with("<p align"))
      continue;
    // A flag and not a test for empty text, because an empty first line must still be followed by
    // its line feed.
    if (!first) joined += '\n';
    joined.append(line);
    first = false;
  }
  if (count_chars(joined) > kReadmeExcerptChars) return {first_chars(joined, kReadmeExcerptChars), true};
  return {std::move(joined), false};
}

std::string classification_user_message(const AiRequest& r) {
  std::string m = fmt::format("Repository: {}/{}\nBranch: {}\n", r.owner, r.name, r.branch);
  // Facts that are absent leave out their line, so the model is not given empty fields. A star
  // count of 0 is a known value and is written.
  if (r.description && !trim_white_space(*r.description).empty())
    m += fmt::format("Beschreibung auf GitHub: {}\n", *r.description);
  if (r.language) m += fmt::format("Hauptsprache: {}\n", *r.language);
  if (r.stars) m += fmt::format("Sterne: {}\n", *r.stars);
  if (r.archived) m += "Status: archiviert\n";
  if (!r.entries.empty()) {
    m += "\nDateien/Ordner im Hauptverzeichnis:\n";
    for (std::size_t i = 0; i < r.entries.size(); ++i) {
      if (i > 0) m += ", ";
      m += r.entries[i];
    }
    m += '\n';
  }
  if (r.readme_text) {
    // When the excerpt was cut, an attribute of the tag says so, so the model can tell a shortened
    // README from one that simply ends there.
    const ReadmeExcerpt excerpt = readme_excerpt(*r.readme_text);
    m += fmt::format("\n<readme datei=\"{}\"{}>\n{}\n</readme>\n", r.readme_name.value_or("README"),
                     excerpt.cut ? " hinweis=\"Auszug, gekürzt\"" : "", excerpt.text);
  } else {
    m += "\n(Keine README vorhanden.)\n";
  }
  m += "\nOrdne dieses Repository ein.";
  return m;
}

bool uses_fallbacks(std::string_view model) {
  return std::find(FALLBACK_MODELS.begin(), FALLBACK_MODELS.end(), model) != FALLBACK_MODELS.end();
}

nlohmann::json classification_base_body(const AiRequest& r) {
  const std::string prompt = classify_prompt();
  json body = {
      {"model", r.model},
      {"max_tokens", kMaxOutputTokens},
      {"system", r.structured_outputs ? prompt : json_instruction_prompt(prompt)},
      {"messages", json::array({{{"role", "user"}, {"content", classification_user_message(r)}}})},
  };
  // The output options are gathered first and added just when there are any. The fallback option
  // is not part of this body; request_classification adds it for each attempt.
  json output = json::object();
  if (r.effort) output["effort"] = *r.effort;
  if (r.structured_outputs) output["format"] = {{"type", "json_schema"}, {"schema", ANSWER_SCHEMA()}};
  if (!output.empty()) body["output_config"] = std::move(output);
  return body;
}

std::optional<std::vector<std::string>> read_tags(const nlohmann::json* value) {
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<std::string> tags;
  for (const json& e : *value) {
    // The limit counts accepted strings, not elements: ["a", 1, "b"] gives two tags, and a sixth
    // string is ignored. An empty array gives an empty list, while a missing or other value gives
    // none.
    if (tags.size() == 5) break;
    if (e.is_string()) tags.push_back(e.get<std::string>());
  }
  return tags;
}

std::optional<std::string> trim_to_owned(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // A text of white space alone becomes an empty string, not an absent one; the caller has to tell
  // the two apart.
  return std::string(trim_white_space(*text));
}

Result<AiAnswer> read_classification_reply(std::string_view body, std::string_view model, Timestamp now) {
  const std::string no_answer = ai_unreadable_answer_text();
  // The parser's own words ("[json.exception.parse_error.101] …") say nothing to the user.
  const json reply = json::parse(body, nullptr, false);
  if (reply.is_discarded()) return fail(no_answer);
  // The stop reason is checked before the content, because a cut-off answer would otherwise fail
  // as broken JSON and the user would not learn that a lower effort may help.
  if (const std::string* stop = text_member(reply, "stop_reason")) {
    if (*stop == "max_tokens")
      return fail(pick_text(
          "Die Antwort war zu lang und wurde abgeschnitten – bitte einen geringeren Aufwand wählen.",
          "The response was too long and got cut off – please choose a lower effort."));
    if (*stop == "refusal")
      return fail(pick_text("Claude hat die Analyse dieses Repositories abgelehnt.",
                            "Claude declined to analyse this repository."));
  }
  std::string text;
  if (reply.is_object()) {
    auto content = reply.find("content");
    if (content != reply.end() && content->is_array())
      for (const json& part : *content) {
        // Parts of other types are skipped. Text spread over several parts is joined before the
        // JSON is looked for, since an object may begin in one and end in another.
        const std::string* type = text_member(part, "type");
        const std::string* piece = text_member(part, "text");
        if (type && *type == "text" && piece) text += *piece;
      }
  }
  // Takes the span from the first opening to the last closing brace, so words or a code fence
  // around the object fall away. In 'Result: {"title":"A"} Done.' just the object is parsed; a
  // stray brace outside it makes the parsing fail.
  const std::size_t open = text.find('{');
  const std::size_t close = text.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close < open) return fail(no_answer);
  const json answer = json::parse(text.substr(open, close - open + 1), nullptr, false);
  if (!answer.is_object()) return fail(no_answer);

  AiAnswer out;
  AiInfo& info = out.info;
  // An unknown or missing category does not fail the answer; it gets the fallback category, so the
  // stored value is one this program knows.
  const std::string* category = text_member(answer, "category");
  info.category =
      category && std::find(AI_CATEGORIES.begin(), AI_CATEGORIES.end(), *category) != AI_CATEGORIES.end()
          ? *category
          : std::string(kFallbackCategory);
  if (const std::string* title = text_member(answer, "title"))
    info.title = service_text(*title, kMaxTitleChars);
  if (const std::string* game = text_member(answer, "game")) {
    std::string g = service_text(*game, kMaxTitleChars);
    // A null gives no text above, and a name of blanks ends up empty here; in both cases the game
    // stays unset.
    if (!g.empty()) info.game = std::move(g);
  }
  if (const std::string* summary = text_member(answer, "summary"))
    info.summary = service_text(*summary, kMaxSummaryChars, /*keep_line_feeds=*/true);
  auto tags_member = answer.find("tags");
  if (auto tags = read_tags(tags_member == answer.end() ? nullptr : &*tags_member))
    for (const std::string& tag : *tags) info.tags.push_back(first_chars(blank_controls(tag), kMaxTagChars));
  // The reply's own model name comes first, as with fallbacks another model than the requested one
  // may have answered.
  const std::string* replied_model = text_member(reply, "model");
  info.model = first_chars(blank_controls(replied_model ? *replied_model : model), kMaxTitleChars);
  info.analyzed_at = now;
  // The title is the one member an answer cannot do without. It is tested after blanking and
  // trimming, so a title of blanks fails as well.
  if (info.title.empty())
    return fail(pick_text("Claude hat keinen Titel geliefert.", "Claude didn’t return a title."));

  if (reply.is_object()) {
    auto usage = reply.find("usage");
    if (usage != reply.end() && usage->is_object()) {
      auto tokens = [&](std::string_view key) -> std::uint64_t {
        auto it = usage->find(key);
        // A missing, negative or fractional count is taken as 0; it does not spoil a usable
        // answer.
        return it != usage->end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
      };
      out.input_tokens = tokens("input_tokens");
      out.output_tokens = tokens("output_tokens");
    }
  }
  return out;
}

// Repeats the request until an answer, a final failure or the attempt limit. One counter serves
// both kinds of repeat: three refused options can lead to a fourth request, while an overload is
// retried after attempts 1 and 2. An overload that follows two refusals therefore ends the run at
// once.
Result<AiAnswer> request_classification(const AiRequest& request, Sleeper& sleeper, const Clock& clock) {
  const std::string& key = request.api_key;
  json base = classification_base_body(request);
  bool fallbacks = uses_fallbacks(request.model);
  for (int attempt = 1;; ++attempt) {
    // Options taken back are removed from the base and stay away in later attempts; this copy
    // receives what is added per attempt.
    json body = base;
    if (fallbacks) body["fallbacks"] = "default";
    HttpRequest http = ai_request("POST", services().ai_api_base + "/messages", key);
    http.time_limit = kAttemptLimit;
    // The client's own no-data limit would end the exchange long before a slow model is done.
    http.no_data_limit = kAttemptLimit;
    // Each attempt reaches the service at most once: a repeated request may be a second paid analysis.
    http.own_connection = true;
    if (fallbacks) http.set_header("anthropic-beta", std::string(kFallbackBeta));
    http.body = body_text(body);

    auto reply = ai_fetch(*request.client, http, kMaxReplyBytes);
    if (!reply) return fail(mask_key(std::move(reply.error()), key));
    const int status = reply->head.status;
    // The key is masked in the reply before anything of it is read, so no text made from it carries the key.
    const std::string reply_body = mask_key(std::move(reply->body), key);
    if (status >= 200 && status <= 299) {
      auto answer = read_classification_reply(reply_body, request.model, clock.now());
      if (!answer) return fail(mask_key(std::move(answer.error()), key));
      return answer;
    }

    if (status == 400 && attempt < 5) {
      const std::string lower = ascii_lower(reply_body);
      auto output = base.find("output_config");
      const bool has_output = output != base.end() && output->is_object();
      // One option is dropped per refusal, and a branch applies just while its option is still
      // present, so the same refused body is not sent again. A message naming both effort and
      // format costs the effort first, and the format goes if the next reply still objects to it.
      if (fallbacks && contains(lower, "fallback")) {
        fallbacks = false;
        continue;
      }
      // An emptied output_config stays in the body: the service has said nothing against it.
      if (has_output && output->contains("effort") && contains(lower, "effort")) {
        output->erase("effort");
        continue;
      }
      if (has_output && output->contains("format") &&
          (contains(lower, "format") || contains(lower, "schema"))) {
        output->erase("format");
        // Without the schema, the system prompt has to carry the answer's form and the categories,
        // so it is replaced along with the removal.
        base["system"] = json_instruction_prompt(classify_prompt());
        continue;
      }
    }
    if (overloaded(status) && attempt < 3) {
      // Waits 4 seconds after the first attempt and 8 after the second; a third overloaded reply
      // falls through to the failure.
      sleeper.sleep_for(std::chrono::seconds(attempt * 4));
      continue;
    }
    // Clamped before narrowing: a status of 70000 would otherwise wrap to 4464, whereas now it
    // becomes 65535. The text can quote the service's message, hence the mask here as well.
    return fail(
        mask_key(ai_error_text(static_cast<std::uint16_t>(std::clamp(status, 0, 65535)), reply_body), key));
  }
}

}  // namespace kestrin
