#pragma once
// The panel values as the controller's setters read them: the 0-1 numbers,
// the whole number and the texts of an emotion test, a prepared text, a
// model id of a table and a device setting as it is saved.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zorvik/config/config.h"
#include "zorvik/llm/models.h"

namespace zorvik::control::internal {

// The one conversion of the 0-1 panel values: number, boolean, or decimal
// text; anything else refused with `prefix` and the value as a literal.
// Clamped to 0-1 (not-a-number becomes 1.0).
double unit_value(const nlohmann::json& value, const std::string& prefix);

// Whether two 0-1 settings are close enough to count as the same.
bool same_unit(double a, double b);

// The one whole-number conversion (a test expression's value): none for
// absent, null or an empty text form; a number cut toward zero; booleans 1
// and 0; a text that reads as a whole number, blanks around it allowed.
std::optional<std::int64_t> whole_value(const nlohmann::json& spec, const char* key);

// A test expression's emotion or gesture: its text form when present and
// true, else none.
std::optional<std::string> optional_text(const nlohmann::json& spec, const char* key);

// A falsy panel value as the empty text, anything else its text form,
// without surrounding blanks.
std::string prepared_text(const nlohmann::json& value);

template <size_t N>
bool is_model(const std::array<llm::ModelInfo, N>& rows, std::string_view id) {
  return std::any_of(rows.begin(), rows.end(), [&](const llm::ModelInfo& row) { return row.id == id; });
}

// A device setting as the override file holds it: null, an index or a name.
nlohmann::json setting_json(const config::DeviceSpec& spec);

}  // namespace zorvik::control::internal
