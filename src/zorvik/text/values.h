#pragma once
// The readings of values that the control server, the controller and the
// panel window share: whole and decimal numbers in text, percent-escapes,
// the truth of a panel value, and whether a path lies inside a folder.
// None of them reads the process locale.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zorvik::text {

// A text read whole as a decimal whole number: white space around it, one
// optional sign, then ASCII digits only; none outside the int64 range.
std::optional<std::int64_t> whole_number(std::string_view s);

// A text read whole as a decimal floating-point number: white space around
// it, one optional sign, digits with an optional point and exponent, or the
// words for infinity and not-a-number in any case. No hexadecimal, nothing
// trailing, and none for a value a double cannot hold: too large, or so
// small it would read as zero (a subnormal is kept).
std::optional<double> decimal_number(std::string_view s);

// Percent-escapes (RFC 3986, read and written by Boost.URL). Decoding:
// none for a malformed escape or an encoded NUL (addresses of files).
std::optional<std::string> percent_decode(std::string_view s);
// Form encoding: "+" is a space, and a malformed escape stays as written
// (query parameters).
std::string form_decode(std::string_view s);
// Everything but A-Z a-z 0-9 - . _ ~ escaped, in upper-case hex (a path
// segment, a query value).
std::string percent_encode(std::string_view s);
// The same with "/" kept (a path of segments).
std::string percent_encode_path(std::string_view s);
// The same, with a space written as "+" (a form field's name or value).
std::string form_encode(std::string_view s);

// The truth of a panel value: null, false, zero, "" and empty arrays and
// objects are false; everything else is true.
bool truthy(const nlohmann::json& value);
bool truthy(const nlohmann::ordered_json& value);

// True when `path` is `dir` or lies below it, compared by path components
// (a trailing separator of `dir` ignored), so a sibling "ui2" never counts
// as inside "ui". Neither path is touched on disk.
bool path_inside(const std::filesystem::path& path, const std::filesystem::path& dir);

}  // namespace zorvik::text
