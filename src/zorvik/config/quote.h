#pragma once
// How messages show a value: texts in quotes with escapes, other values in
// their plain printed form (None, True, False, 12, 1.5, ['a', 'b']).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zorvik::config {

// How much of one value a message shows, in characters: a value is given
// back to the user in a refusal, and one that a file or a page made long
// (an alias of a large list, say) must not make the line that long.
inline constexpr std::size_t MAX_SHOWN = 120;

// A text between single quotes (double quotes when it holds a single quote
// and no double quote); the backslash, the enclosing quote and characters
// that do not print are written as backslash escapes. A text of more than
// MAX_SHOWN characters shows its first MAX_SHOWN, then "..." after the
// closing quote.
std::string quoted(std::string_view text);

// Any plain value in its printed form; texts as `quoted`. A list or
// mapping whose form is longer than MAX_SHOWN characters is cut there and
// ends in "..." (and is not printed past that).
std::string printed(const nlohmann::json& value);

// Shortest decimal form of a real that reads back as the same real, with
// ".0" for integral values ("1.0", "0.3", "1e-05", "inf", "nan").
std::string format_real(double value);

// True for a code point that prints as itself: not a control, format,
// private-use, unassigned or separator character (the space aside).
bool printable_code_point(int32_t c);


}  // namespace zorvik::config
