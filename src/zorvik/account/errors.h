#pragma once
// The account client's errors: one family, each with a machine-readable
// code that the rest of the system acts on and shows on the panel. Callers
// tell the kinds apart by type, never by code.
//
// Messages never carry secrets (tokens, seeds, codes, decrypted bytes):
// every text here is one of ours, or a server's own `message` member.
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "zorvik/state/signed_out.h"

namespace zorvik::account {

class AccountError : public std::runtime_error {
 public:
  // `code` empty keeps the kind's code; `message` empty becomes the code.
  explicit AccountError(const std::string& message = {}, const std::string& code = {},
                        std::exception_ptr cause = {})
      : AccountError("account_error", message, code, std::move(cause)) {}

  const std::string& code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  // The lower-level failure behind this one, kept for logs.
  const std::exception_ptr& cause() const noexcept { return cause_; }

 protected:
  AccountError(const char* kind_code, const std::string& message, const std::string& code,
               std::exception_ptr cause, const std::string& text_prefix = {});

 private:
  std::string code_;
  std::string message_;
  std::exception_ptr cause_;
};

// No account session. The live-session guard knows it by its mark.
class SignedOut : public AccountError, public state::SignedOutMark {
 public:
  explicit SignedOut(const std::string& message = {}, const std::string& code = {}, std::exception_ptr cause = {})
      : AccountError("signed_out", message, code, std::move(cause)) {}
  const std::string& code() const noexcept override { return AccountError::code(); }
};

class NetworkError : public AccountError {
 public:
  explicit NetworkError(const std::string& message = {}, const std::string& code = {},
                        std::exception_ptr cause = {})
      : AccountError("network", message, code, std::move(cause)) {}
};

// The account file is there but cannot be read: its protection key is
// unavailable or damaged, or every read failed. Code "storage".
class AccountFileUnreadable : public AccountError {
 public:
  explicit AccountFileUnreadable(const std::string& message, std::exception_ptr cause = {})
      : AccountError(message, "storage", std::move(cause)) {}
};

// The user backed out (not a failure to show).
class Cancelled : public AccountError {
 public:
  explicit Cancelled(const std::string& message = {}, const std::string& code = {}, std::exception_ptr cause = {})
      : AccountError("cancelled", message, code, std::move(cause)) {}
};

// The server's retry statement on an error answer.
struct ApiErrorExtra {
  bool retryable = false;
  std::optional<double> retry_after;
};

// The account server answered outside 200..299. Text form:
// "<status> <code>: <message>".
class ApiError : public AccountError {
 public:
  using Extra = ApiErrorExtra;
  ApiError(int status, const std::string& code, const std::string& message = {}, Extra extra = {});

  int status() const noexcept { return status_; }
  bool retryable() const noexcept { return retryable_; }
  const std::optional<double>& retry_after() const noexcept { return retry_after_; }

 private:
  int status_;
  bool retryable_;
  std::optional<double> retry_after_;
};

}  // namespace zorvik::account
