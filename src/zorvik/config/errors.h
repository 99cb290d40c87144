#pragma once
// The error of a refused value: a settings file, a language name, an
// environment variable, a panel value. It carries a user-facing message;
// errors that add a machine-readable code (command and route refusals)
// derive from CodedError, so one catch reads the code of either.
#include <stdexcept>
#include <string>

namespace zorvik::config {

class InvalidValue : public std::runtime_error {
 public:
  explicit InvalidValue(const std::string& message) : std::runtime_error(message) {}
};

// A refusal with a code the panel can act on; each kind keeps its code
// where it likes and answers it here.
class CodedError : public InvalidValue {
 public:
  using InvalidValue::InvalidValue;
  virtual const std::string& code() const = 0;
};

}  // namespace zorvik::config
