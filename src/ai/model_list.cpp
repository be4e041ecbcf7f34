/*
 * Fetches the models an API key can use and stores them with the key and the model choice.
 * ai_list_models picks a key, walks the pages with the last id as cursor, turns each body into
 * models through read_model_page and settles the model with choose_ai_model. The config is written
 * once, after the last page, so a failure on any page leaves the earlier settings as they were.
 * The JSON helpers treat a missing or wrongly typed member as absent, so odd replies give empty
 * fields.
 */
#include "ai/model_list.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "ai/ai_api.hpp"
#include "engine/engine_state.hpp"
#include "model/services.hpp"
#include "model/text.hpp"

namespace kestrin {
namespace {

using nlohmann::json;

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// object → first → … → last is the JSON value true.
bool is_true(const json& object, std::initializer_list<std::string_view> path) {
  // Each step goes through member, which gives null for a non-object, so a path that breaks off
  // halfway ends as false.
  const json* at = &object;
  for (std::string_view key : path)
    if (!(at = member(*at, key))) return false;
  return at->is_boolean() && at->get<bool>();
}

std::string text_or_empty(const json& object, std::string_view key) {
  const json* v = member(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

AiModel read_ai_model(const json& item) {
  AiModel m;
  m.id = text_or_empty(item, "id");
  m.display_name = text_or_empty(item, "display_name");
  if (const json* created = member(item, "created_at"); created && created->is_string())
    m.created_at = created->get<std::string>();
  // The levels count only when effort itself is supported: with "supported" false above a level
  // marked true, efforts stays empty. They are added in the order of kEffortKeys, not the reply's.
  if (is_true(item, {"capabilities", "effort", "supported"}))
    for (std::string_view level : kEffortKeys)
      if (is_true(item, {"capabilities", "effort", level, "supported"})) m.efforts.emplace_back(level);
  m.structured_outputs = is_true(item, {"capabilities", "structured_outputs", "supported"});
  return m;
}

ModelPage read_model_page(const json& page) {
  ModelPage out;
  if (const json* data = member(page, "data"); data && data->is_array())
    for (const json& item : *data) out.models.push_back(read_ai_model(item));
  out.has_more = is_true(page, {"has_more"});
  if (const json* last = member(page, "last_id"); last && last->is_string())
    out.last_id = last->get<std::string>();
  return out;
}

std::string choose_ai_model(const std::string& current, const std::vector<AiModel>& models) {
  auto listed = [&](std::string_view id) {
    return std::any_of(models.begin(), models.end(), [&](const AiModel& m) { return m.id == id; });
  };
  // An empty list proves nothing about the current model, so it is kept. With a list of "a" and
  // "b", a current "c" gives the default if listed, else "a".
  if (models.empty() || listed(current)) return current;
  if (listed(kDefaultAiModel)) return std::string(kDefaultAiModel);
  return models.front().id;
}

std::optional<std::string> ai_key_to_use(const std::optional<std::string>& api_key,
                                         const Settings& settings) {
  if (api_key) {
    const std::string_view given = trim_white_space(*api_key);
    // A mask that got through here would be sent as the key and then stored over the real one.
    if (!given.empty() && given != kSecretMask) return std::string(given);
  }
  if (auto stored = trimmed_ai_api_key(settings)) return std::string(*stored);
  return std::nullopt;
}

Status<> ai_list_models(EngineState& state, const std::optional<std::string>& api_key) {
  const std::optional<std::string> key = ai_key_to_use(api_key, state.settings_snapshot());
  if (!key) return fail(pick_text("Bitte zuerst einen API-Key eingeben.", "Please enter an API key first."));

  std::vector<AiModel> models;
  std::optional<std::string> after;
  // At 100 models a page this takes in at most 1000; reaching the limit is no failure, what was
  // gathered is stored.
  for (std::size_t page = 0; page < kMaxModelPages; ++page) {
    std::string url = services().ai_api_base + "/models?limit=100";
    if (after) url += "&after_id=" + percent_encode(*after);
    HttpRequest request = ai_request("GET", std::move(url), *key);
    request.time_limit = std::chrono::seconds(20);
    auto reply = ai_fetch(state.client(), request, kMaxModelPageBytes);
    if (!reply) return fail(mask_key(std::move(reply.error()), *key));
    // Masked before parsing, so a reply that echoes the key can bring it neither into an error
    // text nor into the stored models.
    const std::string body = mask_key(std::move(reply->body), *key);
    const int status = reply->head.status;
    // Clamped before narrowing: a plain cast would wrap 65736 to 200.
    if (status < 200 || status > 299)
      return fail(
          mask_key(ai_error_text(static_cast<std::uint16_t>(std::clamp(status, 0, 65535)), body), *key));
    // The parser's own words say nothing to the user.
    const json value = json::parse(body, nullptr, false);
    if (value.is_discarded()) return fail(ai_unreadable_answer_text());
    ModelPage got = read_model_page(value);
    std::move(got.models.begin(), got.models.end(), std::back_inserter(models));
    // Without a last id the next request would have no cursor and fetch the first page again.
    if (!got.has_more || !got.last_id) break;
    after = std::move(got.last_id);
  }
  // Must come before the choice: an empty id could match an empty current model or be taken as the
  // first of the list.
  std::erase_if(models, [](const AiModel& m) { return m.id.empty(); });
  const std::size_t count = models.size();

  state.config.with([&](AppConfig& c) {
    Settings& s = c.settings;
    s.ai_api_key = Secret::of(*key);
    // Chosen before the list is moved into the settings; afterwards `models` would be empty and
    // the current model would always stay.
    s.ai_model = choose_ai_model(s.ai_model, models);
    s.ai_models = std::move(models);
    normalize_settings(s);
  });
  (void)save_config(state);
  write_log(state, "info", fmt::format("Claude verbunden – {} Modelle verfügbar", count));
  return ok_unit;
}

}  // namespace kestrin
