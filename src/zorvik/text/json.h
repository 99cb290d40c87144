#pragma once
// JSON read from outside the program (its own files, peers' answers, the
// panel's messages). Nesting past a small bound is refused while parsing:
// the parser itself keeps its own stack, but copying, comparing and dumping
// a value all recurse once per level, so a value that nests without bound
// would later run any of them out of stack.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zorvik::text {

// Levels of arrays and objects one value may nest.
inline constexpr int JSON_MAX_DEPTH = 256;

struct JsonFault {
  // True when the text nests too deep; else it is no JSON.
  bool too_deep = false;
  // The parser's message, or the depth refusal's. Both may quote the input:
  // callers that read secrets give texts of their own.
  std::string message;
};

// The value of `text`, which must be JSON as a whole; none when it is not
// or nests deeper than `max_depth` levels (then `fault`, when given, says
// why).
std::optional<nlohmann::json> read_json(std::string_view text, JsonFault* fault = nullptr,
                                        int max_depth = JSON_MAX_DEPTH);
// The same, with the members of objects kept in their order.
std::optional<nlohmann::ordered_json> read_ordered_json(std::string_view text, JsonFault* fault = nullptr,
                                                        int max_depth = JSON_MAX_DEPTH);

// The member `key` of an object; none when `data` is no object or has no
// such member.
const nlohmann::json* member_of(const nlohmann::json& data, std::string_view key);
const nlohmann::ordered_json* member_of(const nlohmann::ordered_json& data, std::string_view key);

// A value's text form: a text as it is, null as "", anything else as JSON
// writes it.
std::string text_of(const nlohmann::json& value);
std::string text_of(const nlohmann::ordered_json& value);

// The text form of the member `key`, or "" when it is absent or has no
// truth (`truthy`: null, false, zero, "" and empty arrays and objects).
std::string member_text(const nlohmann::json& data, std::string_view key);
std::string member_text(const nlohmann::ordered_json& data, std::string_view key);

}  // namespace zorvik::text
