/*
 * Converts loosely typed panel JSON into the plain values the controller's setters work with, and
 * turns a device setting back into JSON. Input that cannot be read as a number is refused with a
 * config::InvalidValue that quotes the value, while absent or empty optional input comes back as
 * an empty result. The functions share no state and can be called in any order.
 */
#include "zorvik/control/controller_values.h"

#include <cmath>
#include <limits>

#include "zorvik/config/errors.h"
#include "zorvik/control/controller.h"
#include "zorvik/text/text.h"
#include "zorvik/text/values.h"

namespace zorvik::control::internal {
namespace {

// Two 0-1 settings closer than this count as the same.
constexpr double UNCHANGED_WITHIN = 1e-6;

}  // namespace

// Null, arrays, objects and unreadable text leave `number` unset and so reach the throw. Numbers
// out of range are clamped rather than refused: 1.7 becomes 1.0 and -0.2 becomes 0.0.
double unit_value(const nlohmann::json& value, const std::string& prefix) {
  std::optional<double> number;
  if (value.is_boolean()) {
    number = value.get<bool>() ? 1.0 : 0.0;
  } else if (value.is_number()) {
    number = value.get<double>();
  } else if (value.is_string()) {
    number = text::decimal_number(value.get_ref<const std::string&>());
  }
  if (!number) throw config::InvalidValue(prefix + literal(value));
  // min first, so that not-a-number ends as 1.0.
  return std::max(0.0, std::min(1.0, *number));
}

bool same_unit(double a, double b) { return std::fabs(a - b) < UNCHANGED_WITHIN; }

std::optional<std::int64_t> whole_value(const nlohmann::json& spec, const char* key) {
  // On a spec that is not an object, find also yields end(), so such a spec counts as an absent
  // key.
  auto it = spec.find(key);
  if (it == spec.end() || it->is_null()) return std::nullopt;
  const nlohmann::json& value = *it;
  auto refuse = [&]() -> config::InvalidValue {
    return config::InvalidValue(std::string("duygu testi degeri tam sayi olmali: ") + literal(value));
  };
  if (value.is_array() || value.is_object()) throw refuse();
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) throw refuse();
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_float()) {
    double d = std::trunc(value.get<double>());
    // The bound sits just under 2^63 (about 9.223e18), because casting a double outside the int64
    // range is undefined. An ordinary value such as -2.7 was already cut to -2.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) throw refuse();
    return static_cast<std::int64_t>(d);
  }
  // Null, containers, booleans and numbers have returned or thrown by now, so parsed JSON can only
  // be a string here.
  const std::string& raw = value.get_ref<const std::string&>();
  if (raw.empty()) return std::nullopt;
  auto out = text::whole_number(raw);
  if (!out) throw refuse();
  return out;
}

std::optional<std::string> optional_text(const nlohmann::json& spec, const char* key) {
  auto it = spec.find(key);
  if (it == spec.end() || !truthy(*it)) return std::nullopt;
  return text_form(*it);
}

std::string prepared_text(const nlohmann::json& value) {
  if (!truthy(value)) return "";
  return std::string(text::strip(text_form(value)));
}

nlohmann::json setting_json(const config::DeviceSpec& spec) {
  if (spec.is_none()) return nullptr;
  if (spec.is_index()) return spec.index();
  return spec.name();
}

}  // namespace zorvik::control::internal
