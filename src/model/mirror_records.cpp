#include "model/mirror_records.hpp"

#include <nlohmann/json.hpp>

namespace kestrin {
namespace {

std::string type_name(const nlohmann::json& v) {
  JsonReader r = JsonReader::from_value(v);
  return r.describe_current();
}

}  // namespace

Result<std::optional<Parts>> parts_from_value(const nlohmann::json& value) {
  Parts p;
  if (value.is_null()) return std::optional<Parts>{};
  if (value.is_array()) {
    if (value.size() > 4)
      return fail(fmt::format("invalid length {}, expected at most 4 values", value.size()));
    bool* slots[] = {&p.wiki, &p.lfs, &p.releases, &p.meta};
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (!value[i].is_boolean()) {
        return fail(fmt::format("invalid type: {}, expected a boolean", type_name(value[i])));
      }
      *slots[i] = value[i].get<bool>();
    }
    return std::optional<Parts>{p};
  }
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      bool* slot = it.key() == "wiki"       ? &p.wiki
                   : it.key() == "lfs"      ? &p.lfs
                   : it.key() == "releases" ? &p.releases
                   : it.key() == "meta"     ? &p.meta
                                            : nullptr;
      if (!slot) continue;
      if (!it.value().is_boolean()) {
        return fail(fmt::format("invalid type: {}, expected a boolean", type_name(it.value())));
      }
      *slot = it.value().get<bool>();
    }
    return std::optional<Parts>{p};
  }
  return fail(fmt::format("invalid type: {}, expected struct Parts", type_name(value)));
}

}  // namespace kestrin
