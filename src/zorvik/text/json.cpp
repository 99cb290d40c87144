#include "zorvik/text/json.h"

namespace zorvik::text {

namespace {

struct NestedTooDeep {};

template <class Json>
std::optional<Json> read_bounded(std::string_view text, JsonFault* fault, int max_depth) {
  // The callback sees each array and object as it opens, at the depth of
  // its parent; refusing there stops the parse before anything deeper is
  // built.
  const typename Json::parser_callback_t limit = [max_depth](int depth, typename Json::parse_event_t event,
                                                             Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= max_depth) {
      throw NestedTooDeep{};
    }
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

}  // namespace zorvik::text
