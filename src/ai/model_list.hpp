#pragma once
// The vendor's model list: the key checked against it, every model with the effort levels and the answer
// schema it accepts, and key, list and model choice stored.
#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "model/result.hpp"
#include "model/settings.hpp"

namespace kestrin {

class EngineState;

inline constexpr std::size_t kMaxModelPages = 10;
inline constexpr std::size_t kMaxModelPageBytes = 4u << 20;

struct ModelPage {
  std::vector<AiModel> models;  // in the page's order, empty ids included
  bool has_more = false;
  std::optional<std::string> last_id;
};

// One element of a page's data list; true means the JSON value true, anything else counts as false.
AiModel read_ai_model(const nlohmann::json& item);
ModelPage read_model_page(const nlohmann::json& page);

// The model to use after a fetch: the current one while the list has it (or is empty), else the default
// model when listed, else the first.
std::string choose_ai_model(const std::string& current, const std::vector<AiModel>& models);

// The key to fetch with: `api_key` trimmed, unless it is empty or the page's mask; else the stored key of
// `settings` (an unknown one counts as none).
std::optional<std::string> ai_key_to_use(const std::optional<std::string>& api_key, const Settings& settings);

// Fetches every page, then stores key, list and model choice, saves and logs. A failure stores nothing and
// is the finished user text, with the key masked.
Status<> ai_list_models(EngineState& state, const std::optional<std::string>& api_key);

}  // namespace kestrin
