#pragma once
// Internal: the field tables behind `sections()`, `get_value` and
// `set_value`, shared by loading and saving.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zorvik/config/config.h"

namespace zorvik::config::detail {

struct FieldOps {
  FieldInfo info;
  std::function<nlohmann::json(const Config&)> get;
  // False (and nothing changed) when the value does not fit the field.
  std::function<bool(Config&, const nlohmann::json&)> set;
};

struct SectionOps {
  std::string_view name;
  std::string_view record;
  std::vector<FieldOps> fields;

  const FieldOps* find(std::string_view key) const;
};

const std::vector<SectionOps>& section_ops();
const SectionOps* find_section_ops(std::string_view name);

// "expected an integer", ... for messages.
std::string_view expectation(FieldType type);

// Sets one field, throwing InvalidValue "section.key <value>: expected ..."
// when the value does not fit.
void set_checked(const SectionOps& section, const FieldOps& field, Config& cfg, const nlohmann::json& value);

// "['a', 'b']" for a sorted list of keys.
std::string key_list(std::vector<std::string> keys);

}  // namespace zorvik::config::detail
