#pragma once
// The prerequisite state file, prereq.json in the data folder: one JSON
// object that remembers across starts that the user declined the virtual
// cable. It is read anew at every use and written whole, always through a
// temporary file and a rename, in the compact layout
// {"name": value, "other": value} with non-ASCII text as \uXXXX escapes and
// no final line break. Members the program does not know keep their place.
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zorvik::prereq {

inline constexpr std::string_view STATE_FILE = "prereq.json";

// The data folder joined with STATE_FILE, formed anew at each call.
std::filesystem::path state_path();

// The file's object. A missing or unreadable file, bytes that are not UTF-8,
// a byte-order mark, text that is not JSON (nesting deeper than
// text::JSON_MAX_DEPTH levels included), or JSON that is not an object all
// give an empty object; nothing is logged.
nlohmann::ordered_json load_state(const std::filesystem::path& file);

// Merges `members` (an object) into the file: a member already there is
// replaced in its place, a new one goes last, the others stay. Creates the
// folder when needed. A failure is logged as a warning "could not save
// prereq.json" and not raised; the result says whether the file was written.
bool save_state(const std::filesystem::path& file, const nlohmann::ordered_json& members);

// Whether the file holds a `cable_declined` member that counts as true.
bool cable_declined(const std::filesystem::path& file);

// Whether a JSON value counts as true: anything but false, null, the number
// zero, and an empty string, array or object.
bool truthy(const nlohmann::ordered_json& value);

// The file's text for `value`: the compact one-line layout described above.
// Throws std::invalid_argument for a value nested deeper than
// text::JSON_MAX_DEPTH levels.
std::string dump_state(const nlohmann::ordered_json& value);

}  // namespace zorvik::prereq
