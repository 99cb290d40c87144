/*
 * Parses JSON under a nesting limit and looks up members without throwing on a missing one. Each
 * task is written once as a template, and the public overloads apply it to nlohmann::json and to
 * ordered_json. A failed parse gives none and fills the caller's JsonFault if there is one.
 */
#include "zorvik/text/json.h"

#include "zorvik/text/values.h"

namespace zorvik::text {

namespace {

// Not derived from the library's exception, so a refusal for depth is caught apart from a syntax
// error.
struct NestedTooDeep {};

template <class Json>
std::optional<Json> read_bounded(std::string_view text, JsonFault* fault, int max_depth) {
  // The callback sees each array and object as it opens, at the depth of
  // its parent; refusing there stops the parse before anything deeper is
  // built.
  const typename Json::parser_callback_t limit = [max_depth](int depth, typename Json::parse_event_t event,
                                                             Json&) {
    // The outermost value opens at depth 0. With max_depth 2, "[[1]]" opens at 0 and 1 and passes,
    // while "[[[1]]]" reaches 2 and is refused.
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= max_depth) {
      throw NestedTooDeep{};
    }
    // Returning false would silently drop the value from the result.
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), limit);
  } catch (const NestedTooDeep&) {
    if (fault) *fault = {true, "nested deeper than " + std::to_string(max_depth) + " levels"};
  } catch (const typename Json::exception& e) {
    if (fault) *fault = {false, e.what()};
  }
  return std::nullopt;
}

}  // namespace

std::optional<nlohmann::json> read_json(std::string_view text, JsonFault* fault, int max_depth) {
  return read_bounded<nlohmann::json>(text, fault, max_depth);
}

std::optional<nlohmann::ordered_json> read_ordered_json(std::string_view text, JsonFault* fault, int max_depth) {
  return read_bounded<nlohmann::ordered_json>(text, fault, max_depth);
}

namespace {

// The pointer leads into `data` and holds only while that value lives and keeps the member.
template <class Json>
const Json* member_in(const Json& data, std::string_view key) {
  if (!data.is_object()) return nullptr;
  auto it = data.find(key);
  return it == data.end() ? nullptr : &*it;
}

template <class Json>
std::string text_form_of(const Json& value) {
  if (value.is_string()) return value.template get<std::string>();
  if (value.is_null()) return {};
  return value.dump();
}

template <class Json>
std::string text_of_member(const Json& data, std::string_view key) {
  const Json* value = member_in(data, key);
  // A member holding 0 or false gives "" here, although text_of writes "0" or "false" for the same
  // value.
  return value && truthy(*value) ? text_form_of(*value) : std::string();
}

}  // namespace

const nlohmann::json* member_of(const nlohmann::json& data, std::string_view key) { return member_in(data, key); }
const nlohmann::ordered_json* member_of(const nlohmann::ordered_json& data, std::string_view key) {
  return member_in(data, key);
}

std::string text_of(const nlohmann::json& value) { return text_form_of(value); }
std::string text_of(const nlohmann::ordered_json& value) { return text_form_of(value); }

std::string member_text(const nlohmann::json& data, std::string_view key) { return text_of_member(data, key); }
std::string member_text(const nlohmann::ordered_json& data, std::string_view key) {
  return text_of_member(data, key);
}

}  // namespace zorvik::text
