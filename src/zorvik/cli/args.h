#pragma once
// The command-line grammar of the program: global options before the
// command word, the command's own options and arguments after it. Long
// options may be shortened to any prefix that names only one option. Help
// ends the process with 0, a usage error with 2 (after the usage line and
// the error on stderr), both as an ExitRequest.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvik::cli {

// The parsed command line. Fields of commands other than the given one
// keep their defaults.
struct Args {
  std::optional<std::string> config;
  bool verbose = false;
  std::optional<std::string> command;
  // run
  std::optional<std::string> speak;
  std::string listen = "off";
  bool no_overlay = false;
  // listen
  std::optional<std::string> behavior;
  std::optional<std::string> gate;
  // wiretest (20.0), selftest (6.0)
  double seconds = 0.0;
  // _wire
  std::string role;
  std::vector<std::string> rest;
  // voices
  std::optional<std::string> search;
  std::optional<std::pair<std::string, std::string>> add;
  std::optional<std::string> name;
  std::optional<std::string> use;
  std::optional<std::vector<std::string>> clone;
};

// The commands a user can type, in the order of the help listing: the
// installer's "prereq" included, the wire test's internal worker "_wire"
// not (it parses all the same).
extern const std::vector<std::string> COMMANDS;

// Parses `argv` (the arguments after the program name). Throws ExitRequest
// for help (0, after printing it on stdout) and usage errors (2).
Args parse_args(const std::vector<std::string>& argv);

// The top-level help text.
std::string help_text();

}  // namespace zorvik::cli
