#pragma once
// The Windows data protection layer's contract on a platform without it:
// `available()` is false and both operations refuse with "DPAPI is only
// available on Windows". The account store therefore protects its file with
// the user-key stand-in of platform/protected_data (see `default_protect`).
#include <string>
#include <string_view>
#include <system_error>

#include "zorvik/app/identity.h"

namespace zorvik::account {

// The program's own optional entropy: 20 bytes of printable ASCII.
inline const std::string ENTROPY = std::string(app::SLUG) + "-acct-entropy";
inline constexpr unsigned CRYPTPROTECT_UI_FORBIDDEN = 0x1;

// Its text: the message alone, or the error number and the message.
class DpapiError : public std::system_error {
 public:
  explicit DpapiError(const std::string& what) : std::system_error(std::error_code(), what), text_(what) {}
  DpapiError(int error_number, const std::string& what)
      : std::system_error(error_number, std::system_category(), what),
        text_(std::to_string(error_number) + " " + what) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// Decided at build time: false here.
bool dpapi_available() noexcept;
std::string dpapi_protect(std::string_view data, std::string_view entropy = ENTROPY,
                          std::string_view description = {});
std::string dpapi_unprotect(std::string_view data, std::string_view entropy = ENTROPY);

}  // namespace zorvik::account
