#pragma once
// The settings files' YAML: plain data only, with YAML 1.1 resolution of
// plain scalars (yes/no/on/off/true/false are booleans; ~, null and an empty
// value are null; 012 is octal, 0x1f hexadecimal, 1.5 and .inf reals), and a
// block-style writer whose output reads back as the same tree.
//
// Trees are nlohmann::json values: null, booleans, integers, reals, texts,
// lists and mappings (mapping keys are texts; mappings are key-sorted).
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zorvik::config {

// Bounds of what a settings file may hold. A settings file has a few
// hundred values in a few kilobytes; these leave room for any hand-written
// one and stop a file whose aliases would expand without end.
inline constexpr std::size_t MAX_YAML_BYTES = 1024 * 1024;
inline constexpr std::size_t MAX_YAML_NODES = 100'000;            // after alias expansion
inline constexpr std::size_t MAX_YAML_TEXT_BYTES = 8 * 1024 * 1024;  // after alias expansion
inline constexpr std::size_t MAX_YAML_DEPTH = 64;
// How many times its own size a file with aliases may grow to once they
// are written out as copies, as the writer writes them.
inline constexpr std::size_t MAX_YAML_ALIAS_GROWTH = 16;

// The line the panel's save writes above the tree of the override file.
inline constexpr std::string_view LOCAL_HEADER =
    "# Panelden degistirilen ayarlar. config.yaml'in ustune biner; silersen varsayilana doner.\n";

// Parses one YAML document (none gives null). `file_name` prefixes the
// messages. Throws InvalidValue on a syntax error, content after the
// document, a second document, a non-text mapping key, an unsupported tag,
// text that is not UTF-8 (UTF-16 and UTF-32 named, with or without a byte
// order mark, as text::file_encoding tells them; a NUL byte by its line and
// column; bytes decoded from escapes by the value's place), an alias of its
// own ancestor, a tree beyond the
// bounds above, a tree with aliases that `write_yaml` would refuse or
// write more than MAX_YAML_ALIAS_GROWTH times the text's size, or any tree
// that the override file's save (LOCAL_HEADER and the tree) would write
// past MAX_YAML_BYTES: a file that loads is a file the save can write.
nlohmann::json parse_yaml(std::string_view text, std::string_view file_name);

// The resolution of one plain (unquoted) scalar.
nlohmann::json resolve_plain_scalar(std::string_view text);

// The top-level mapping of a settings file, read as read_settings_file
// reads (a folder, FIFO, device or dangling link refused with its name): a
// missing file, or one whose
// content is empty in the truth sense (nothing, null, false, 0, "", [] or
// {}), gives an empty mapping; any other non-mapping throws InvalidValue
// "<file name>: en ustte bolum sozlugu bekleniyordu".
nlohmann::json read_yaml(const std::filesystem::path& path);

// A new tree: `over`'s sections over `base`'s, merged one level below the
// sections when both sides hold a mapping there, else replaced whole.
nlohmann::json merge(const nlohmann::json& base, const nlohmann::json& over);

// Block-style YAML of a tree, keys sorted, characters beyond ASCII written
// as themselves, texts quoted wherever they would read back as something
// else, keys too long for the short form in the explicit "? key" form. An
// empty mapping is written as "{}". Ends with a line break. What it writes,
// `parse_yaml` reads back as the same tree: a tree it could not (text that
// is not UTF-8, a tree past the bounds above) throws InvalidValue.
std::string write_yaml(const nlohmann::json& tree);

// True when a value counts as empty: null, false, 0, "", [] or {}.
bool is_falsy(const nlohmann::json& value);

}  // namespace zorvik::config
