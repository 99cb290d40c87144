#pragma once
// The settings files' YAML: plain data only, with YAML 1.1 resolution of
// plain scalars (yes/no/on/off/true/false are booleans; ~, null and an empty
// value are null; 012 is octal, 0x1f hexadecimal, 1.5 and .inf reals), and a
// block-style writer whose output reads back as the same tree.
//
// Trees are nlohmann::json values: null, booleans, integers, reals, texts,
// lists and mappings (mapping keys are texts; mappings are key-sorted).
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zorvik::config {

// Parses one YAML document (none gives null). `file_name` prefixes the
// messages. Throws InvalidValue on a syntax error, a second document, a
// non-text mapping key, an unsupported tag or text that is not UTF-8.
nlohmann::json parse_yaml(std::string_view text, std::string_view file_name);

// The resolution of one plain (unquoted) scalar.
nlohmann::json resolve_plain_scalar(std::string_view text);

// The top-level mapping of a settings file: a missing file, or one whose
// content is empty in the truth sense (nothing, null, false, 0, "", [] or
// {}), gives an empty mapping; any other non-mapping throws InvalidValue
// "<file name>: en ustte bolum sozlugu bekleniyordu".
nlohmann::json read_yaml(const std::filesystem::path& path);

// A new tree: `over`'s sections over `base`'s, merged one level below the
// sections when both sides hold a mapping there, else replaced whole.
nlohmann::json merge(const nlohmann::json& base, const nlohmann::json& over);

// Block-style YAML of a tree, keys sorted, characters beyond ASCII written
// as themselves, texts quoted wherever they would read back as something
// else. An empty mapping is written as "{}". Ends with a line break.
std::string write_yaml(const nlohmann::json& tree);

// True when a value counts as empty: null, false, 0, "", [] or {}.
bool is_falsy(const nlohmann::json& value);

}  // namespace zorvik::config
