#pragma once

// The text rules every module shares. Device names, setting values, language
// names and chat lines are compared and cut the same way on every machine:
// nothing here reads the process locale or ICU's default locale, so a Turkish
// system still lower-cases "I" to "i".
//
// Texts are UTF-8. Invalid bytes never throw: the case functions replace them
// by U+FFFD, the white-space and cut functions stop or count as noted.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::text {

// Unicode White_Space plus the separators U+001C to U+001F (the set a
// Python-style strip() removes).
bool is_space(char32_t c);

// Whether `c` is a letter (general category L*, any script).
bool is_letter(char32_t c);

// `s` without white space at either end (strip_left / strip_right: one end).
// Invalid UTF-8 ends the stripping where it starts.
std::string_view strip(std::string_view s);
std::string_view strip_left(std::string_view s);
std::string_view strip_right(std::string_view s);

// `text`'s lines: split at LF, CR, CR LF and the other line boundaries (VT,
// FF, FS, GS, RS, NEL, LS, PS), the breaks dropped. A file's reader and its
// writer split alike, so a rewrite keeps every other line as it was read.
std::vector<std::string> split_lines(const std::string& text);
// The characters split_lines splits at (`c` a code point).
bool is_line_break(int32_t c);
// True when split_lines would split `text` into more than one line.
bool has_line_break(std::string_view text);

// Full lower-case mapping of the root locale: "I" -> "i", "İ" -> "i̇",
// "ẞ" -> "ß".
std::string lower(std::string_view s);

// Full case folding without the Turkic special cases, for comparisons:
// "ß" and "ẞ" -> "ss", "I" -> "i".
std::string fold_case(std::string_view s);

// lower(strip(s)): how setting words ("Default", " on ") are compared.
std::string trim_lower(std::string_view s);

// `s` with every invalid UTF-8 sequence replaced by U+FFFD (as ICU decodes
// it: one replacement per maximal invalid part).
std::string to_valid_utf8(std::string_view s);

// Whether `s` is strict UTF-8: no overlong forms, no surrogates, nothing
// above U+10FFFF, no cut sequence.
bool is_valid_utf8(std::string_view s);

// What a file meant to hold UTF-8 text (a settings file) holds, as its bytes
// tell it. UTF-16 and UTF-32 are told by a byte order mark, or without one
// by the zero bytes around the first characters (the way YAML and JSON
// readers guess them): a whole number of code units, the first one from
// ASCII, in UTF-16 the second one too, in UTF-32 the second one a code
// point. A text is never both: UTF-8 holds no zero byte.
// UTF-8 text is valid UTF-8 without a NUL byte (a leading UTF-8 byte order
// mark allowed); anything else is no text.
enum class Encoding { utf8, utf16, utf32, none };
Encoding file_encoding(std::string_view bytes);
// "UTF-8", "UTF-16", "UTF-32", or "" for none.
std::string_view encoding_name(Encoding encoding);

// Where byte `offset` of `text` stands for a reader: its line and its
// column, both counted from 1, the column in code points (an invalid byte
// counts as one). Lines end at LF, CR and CR LF, and with `every_break`
// also at the other characters split_lines splits at; a UTF-8 byte order
// mark at the start takes no column.
struct TextPlace {
  std::size_t line = 1;
  std::size_t column = 1;
};
TextPlace place_of(std::string_view text, std::size_t offset, bool every_break = false);

// The number of code points in `s` (an invalid byte counts as one).
std::size_t length(std::string_view s);

// The first `n` code points of `s`; never splits a code point.
std::string_view cut(std::string_view s, std::size_t n);

// Fixed-point text of `value` with `decimals` digits after a "." point,
// rounded from its exact binary value to the nearest, an exact half to the
// even digit (2.5 -> "2", 3.5 -> "4").
std::string fixed(double value, int decimals);

}  // namespace zorvik::text
