/*
 * Both operations throw without looking at their data, so a caller must ask dpapi_available first
 * or handle DpapiError.
 */
#include "zorvik/account/dpapi.h"

namespace zorvik::account {

// The subtraction leaves out the literal's terminating null.
static_assert(sizeof("murvane-acct-entropy") - 1 == 20, "the entropy is 20 bytes");

bool dpapi_available() noexcept { return false; }

std::string dpapi_protect(std::string_view, std::string_view, std::string_view) {
  throw DpapiError("DPAPI is only available on Windows");
}

std::string dpapi_unprotect(std::string_view, std::string_view) {
  throw DpapiError("DPAPI is only available on Windows");
}

}  // namespace zorvik::account
