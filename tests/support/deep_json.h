#pragma once
// JSON nested far past any reader's bound: arrays in arrays, and objects
// whose one member holds the next.
#include <cstddef>
#include <string>
#include <string_view>

namespace zorvik::testing {

inline constexpr std::size_t DEEP_JSON_LEVELS = 100000;

inline std::string nested_arrays(std::size_t levels = DEEP_JSON_LEVELS, std::string_view inner = "") {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

inline std::string nested_objects(std::size_t levels = DEEP_JSON_LEVELS) {
  std::string out;
  out.reserve(levels * 7 + 2);
  for (std::size_t i = 0; i < levels; ++i) out += "{\"a\": ";
  out += "1";
  out.append(levels, '}');
  return out;
}

}  // namespace zorvik::testing
