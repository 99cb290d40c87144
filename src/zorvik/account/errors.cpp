/*
 * Settles the code and text of an account error as it is built: an empty code gives way to the
 * kind's own, and an empty message to the code.
 */
#include "zorvik/account/errors.h"

namespace zorvik::account {

namespace {
std::string pick_code(const char* kind_code, const std::string& code) { return code.empty() ? kind_code : code; }
std::string pick_message(const std::string& message, const std::string& code) {
  return message.empty() ? code : message;
}
}  // namespace

// The base class is built before any member, so its text works the code out afresh; message_ can
// read code_ because code_ is declared first.
AccountError::AccountError(const char* kind_code, const std::string& message, const std::string& code,
                           std::exception_ptr cause, const std::string& text_prefix)
    : std::runtime_error(text_prefix + pick_message(message, pick_code(kind_code, code))),
      code_(pick_code(kind_code, code)),
      message_(pick_message(message, code_)),
      cause_(std::move(cause)) {}

namespace {
std::string api_code(int status, const std::string& code) {
  return code.empty() ? "http_" + std::to_string(status) : code;
}
}  // namespace

// Status 404 with no code and no message gives code and message "http_404" and the text "404
// http_404: http_404".
ApiError::ApiError(int status, const std::string& code, const std::string& message, Extra extra)
    : AccountError("", message, api_code(status, code), {},
                   std::to_string(status) + " " + api_code(status, code) + ": "),
      status_(status),
      retryable_(extra.retryable),
      retry_after_(extra.retry_after) {}

}  // namespace zorvik::account
