#pragma once
// The process environment as the program sees it.
//
// Every read of an environment variable goes through `get_env`. Values set
// while the program runs (the key file's variables at load, a key saved from
// the panel) go into a locked overlay instead of the C environment, so no
// thread ever races `setenv` against `getenv`. The overlay wins over the
// process environment; an overlay entry may also hide a variable.
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::config {

// The variable's value, or nullopt when it is unset (or hidden).
std::optional<std::string> get_env(std::string_view name);
// True when the variable is set (possibly to the empty text).
bool has_env(std::string_view name);
// Sets the variable for this process (and for the children started with
// `environment()`).
void set_env(std::string_view name, std::string_view value);
// Hides the variable from this process.
void unset_env(std::string_view name);
// Drops every overlay entry: the process environment shows through again.
void reset_env_overlay();

// The whole environment with the overlay applied, as NAME=value texts, for
// starting a child process.
std::vector<std::string> environment();

// The bound of a key file's size; it holds a few lines.
inline constexpr std::size_t MAX_ENV_BYTES = 1024 * 1024;
inline constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// A key file's text, read as read_settings_file reads (a folder, FIFO or
// dangling link refused with its name), without a leading UTF-8 byte order
// mark; "" for a missing file. A file past MAX_ENV_BYTES, or that is not
// UTF-8 text (text::file_encoding: UTF-16 or UTF-32, named with or without
// a mark, or binary), throws InvalidValue naming it. `had_bom`, when given,
// tells whether a mark was dropped.
std::string env_file_text(const std::filesystem::path& path, bool* had_bom = nullptr);

// Reads a key file: NAME=value lines (as text::split_lines splits them), also
// after "export "; blank lines and
// lines whose first non-blank character is "#" are skipped; a value in
// matching single or double quotes loses them. Lines without "=" or with a
// bad name are skipped. A missing file gives nothing; a file that
// env_file_text refuses throws its error, one that cannot be read a file
// error.
std::vector<std::pair<std::string, std::string>> read_env_file(const std::filesystem::path& path);

// Applies `read_env_file`: every variable it defines is set unless it is
// already set. Returns how many were set.
int load_env_file(const std::filesystem::path& path);

// True for an API key that is still the placeholder of a recipe or of this
// program's own texts rather than a key: one in angle brackets
// ("<your-key>"), one that begins with "your-" or "your_" in any case
// ("your-key-from-aistudio.google.com", "YOUR_API_KEY"), or one of dots
// alone ("...", as the self-test's "add GEMINI_API_KEY=..." has it). No real
// key of the services is written so; nothing else about a key is judged
// without trying it.
bool key_is_placeholder(std::string_view key);

// What a key's value is to the program: missing (unset, or nothing but
// white space), still a placeholder (key_is_placeholder), or a key to try.
// The settings' loading, the check, the start and its hints all judge a key
// by this one rule.
enum class KeyForm { missing, placeholder, present };
KeyForm key_form(const std::optional<std::string>& key);
// True when key_form says missing.
bool key_missing(const std::optional<std::string>& key);

}  // namespace zorvik::config
