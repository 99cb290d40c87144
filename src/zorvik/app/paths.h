#pragma once
// Where the program's own files lie and where the per-user data goes.
//
// The program folder is the folder of the running program file (it holds
// config.yaml and the models folder). The data folder holds the per-user
// overrides, keys, logs and records:
//   1. ZORVIK_DATA_DIR when set and not blank (surrounding white space
//      removed), made absolute once at start-up so that the engine and the
//      processes it starts agree;
//   2. else $XDG_DATA_HOME/murvane (when XDG_DATA_HOME is absolute);
//   3. else ~/.local/share/murvane.
// Both are computed once, on first use, and never change afterwards.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zorvik::app {

// The environment variable that overrides the data folder.
inline constexpr const char* DATA_DIR_ENV = "ZORVIK_DATA_DIR";

// True in an installed build (CMake option ZORVIK_INSTALLED_BUILD): the
// panel is then the only user interface, always started and supervised
// strictly. False in a development run. The folders do not depend on it.
bool is_frozen();

// The running program file (/proc/self/exe, resolved).
std::filesystem::path executable();

// The program folder (the folder of `executable()`), computed once.
const std::filesystem::path& app_dir();

// The folder of the panel page files, `app_dir()/zorvik/overlay/ui`: the
// control server serves it and the panel window loads its page from it.
std::filesystem::path ui_dir();
// Points `ui_dir()` elsewhere from now on (an empty path restores the
// default). For test programs only; not thread-safe.
void redirect_ui_dir(std::filesystem::path dir);

// The data folder, computed once and created (mode 0700, parents too) on
// first use. Creating may fail; the path is returned regardless.
const std::filesystem::path& data_dir();

// `data_dir()` / "logs".
const std::filesystem::path& log_dir();

// The pure data-folder rule: `env` looks a variable up (nullopt when unset),
// `cwd` anchors a relative override, `home` is the user's home folder.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::filesystem::path data_dir_for(const EnvLookup& env,
                                   const std::filesystem::path& cwd,
                                   const std::filesystem::path& home);

// Fixes the folders now (call first thing in the process): computes them,
// creates the data folder, and rewrites a relative ZORVIK_DATA_DIR in the
// process environment as the absolute path, so children inherit it.
void init_paths();

// The command prefix that starts another process of this program; callers
// append the command and its arguments ("overlay", "prereq cable", ...).
std::vector<std::string> self_command();

// Creates `dir` and its missing parents with mode 0700. Returns false (and
// leaves `error` set) when it cannot be made; an existing folder is fine.
bool make_private_dir(const std::filesystem::path& dir, std::string* error = nullptr);

}  // namespace zorvik::app
