#include "model/accounts.hpp"

namespace kestrin {

Result<ForgeKind> forge_kind_from_name(std::string_view word) {
  return json_detail::enum_from_word<ForgeKind>(word);
}

std::string_view forge_kind_name(ForgeKind kind) { return kind == ForgeKind::gitlab ? "gitlab" : "github"; }

std::size_t rule_field_from_key(std::string_view key) { return record_field_from_key<Rule>(key); }

static_assert(record_field_count<Rule>() == kRuleSkipField);

}  // namespace kestrin
