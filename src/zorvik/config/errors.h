#pragma once
// The error of a refused value: a settings file, a language name, an
// environment variable, a panel value. It carries a user-facing message and
// no code; errors that add a code (command and route errors) derive from it.
#include <stdexcept>
#include <string>

namespace zorvik::config {

class InvalidValue : public std::runtime_error {
 public:
  explicit InvalidValue(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace zorvik::config
