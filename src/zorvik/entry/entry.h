#pragma once
// The process entry: picks the command, keeps a single engine, sets up the
// role's logging, runs the command and turns every outcome into an exit
// code.
#include <functional>
#include <string>
#include <vector>

namespace zorvik::entry {

// The commands that start the engine: "run" and "listen".
extern const std::vector<std::string> ENGINE_COMMANDS;

// Returns the process exit code. Applies the start-up preparations and
// fixes the folders first.
int entry(int argc, char** argv);

// The entry proper, on the arguments after the program name.
int main(const std::vector<std::string>& args);

// The command word: the first argument that is not an option and not the
// value of --config; "run" when there is none.
std::string command_of(const std::vector<std::string>& args);

// An engine command with no -h/--help anywhere among the arguments.
bool is_engine_start(const std::vector<std::string>& args);

// The log role of a start: "prereq", "app", "overlay" or "cli".
std::string role_of(const std::vector<std::string>& args);

// Runs the engine command line through `run` and maps its outcome to an
// exit code: its result; 0, the status, or 1 for an exit request without,
// with an integer, or with another status; 1 after logging "stopped on an
// error" for any other error.
int guarded_exit_code(const std::function<int()>& run);

// Whether an engine start shows the panel: always in the installed build,
// else unless --no-overlay is given or the settings turn the panel off
// (settings that cannot be read count as on; the engine reports them).
// Throws the command line's ExitRequest for help and usage errors.
bool panel_starts(const std::vector<std::string>& args);

// The error box text of a failed engine.
std::string failure_text(const std::string& last_console_line);

}  // namespace zorvik::entry
