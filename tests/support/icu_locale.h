#pragma once

// Runs a block with ICU's default locale set to another one (restored after),
// so a table shows it does not depend on it: under Turkish, ICU's default
// lower-casing turns "I" into dotless "ı".
//
// Header only: tests that include it link ICU through the module they test.

#include <unicode/locid.h>

namespace zorvik::testing {

class ScopedIcuDefaultLocale {
 public:
  explicit ScopedIcuDefaultLocale(const char* name) : _saved(icu::Locale::getDefault()) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale(name), status);
  }
  ~ScopedIcuDefaultLocale() {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(_saved, status);
  }
  ScopedIcuDefaultLocale(const ScopedIcuDefaultLocale&) = delete;
  ScopedIcuDefaultLocale& operator=(const ScopedIcuDefaultLocale&) = delete;

 private:
  icu::Locale _saved;
};

// The locales every locale-proof table runs under: the build machine's own
// and Turkish.
inline constexpr const char* TABLE_LOCALES[] = {"en_US", "tr_TR"};

}  // namespace zorvik::testing
