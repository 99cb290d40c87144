#pragma once
// The process environment as the program sees it.
//
// Every read of an environment variable goes through `get_env`. Values set
// while the program runs (the key file's variables at load, a key saved from
// the panel) go into a locked overlay instead of the C environment, so no
// thread ever races `setenv` against `getenv`. The overlay wins over the
// process environment; an overlay entry may also hide a variable.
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

// Reads a key file: NAME=value lines (as text::split_lines splits them), also
// after "export "; blank lines and
// lines whose first non-blank character is "#" are skipped; a value in
// matching single or double quotes loses them. Lines without "=" or with a
// bad name are skipped. A missing file gives nothing; a file that cannot be
// read throws std::runtime_error.
std::vector<std::pair<std::string, std::string>> read_env_file(const std::filesystem::path& path);

// Applies `read_env_file`: every variable it defines is set unless it is
// already set. Returns how many were set.
int load_env_file(const std::filesystem::path& path);

}  // namespace zorvik::config
