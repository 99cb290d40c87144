#pragma once
// The engine command line: parses the whole argument list (global options,
// the command word, the command's options), loads the settings and runs
// the chosen command.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zorvik::cli {

// An early end with a status: after printing help (0) or on a usage error
// (2). A request carrying text instead of a number ends the process with 1.
struct ExitRequest : std::runtime_error {
  explicit ExitRequest(std::optional<int> status_, std::string text = {})
      : std::runtime_error(text.empty() ? "exit" : text), status(status_), text_status(!text.empty()) {}
  std::optional<int> status;
  bool text_status = false;
};

// Returns the command's exit code (0 success, 1 failure, also when the
// settings cannot be read); throws ExitRequest for help and usage errors;
// any other error propagates.
int main(const std::vector<std::string>& argv);

}  // namespace zorvik::cli
