#pragma once
// How messages show a value: texts in quotes with escapes, other values in
// their plain printed form (None, True, False, 12, 1.5, ['a', 'b']).
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zorvik::config {

// A text between single quotes (double quotes when it holds a single quote
// and no double quote); the backslash, the enclosing quote and characters
// that do not print are written as backslash escapes.
std::string quoted(std::string_view text);

// Any plain value in its printed form; texts as `quoted`.
std::string printed(const nlohmann::json& value);

// Shortest decimal form of a real that reads back as the same real, with
// ".0" for integral values ("1.0", "0.3", "1e-05", "inf", "nan").
std::string format_real(double value);

// True for a code point that prints as itself: not a control, format,
// private-use, unassigned or separator character (the space aside).
bool printable_code_point(int32_t c);


}  // namespace zorvik::config
