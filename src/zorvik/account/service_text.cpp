/*
 * Turns version strings into lists that compare number by number, pairing codes into the form
 * shown to people, and text into a QR image. The functions are independent and keep no state
 * beyond a lazily made logger. Odd input is reduced rather than refused, and a QR failure becomes
 * an empty string with a warning.
 */
#include "zorvik/account/service_text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <exception>
#include <string>
#include <utility>

#include "zorvik/account/qr.h"
#include "zorvik/platform/log.h"

namespace zorvik::account {
namespace {

// The service's own logger: these texts are the service's.
const LoggerPtr& text_log() {
  static const LoggerPtr log = get_logger("zorvik.account.service");
  return log;
}

}  // namespace

VersionTuple version_tuple(std::string_view text) {
  VersionTuple out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    VersionNumber n;
    for (char c : piece) {
      if (c < '0' || c > '9') continue;
      // Skipping leading zeros keeps the rule that a longer number is a larger one: "010" becomes
      // "10" and beats "9".
      if (n.digits.empty() && c == '0') continue;
      n.digits += c;
    }
    // A piece without digits and one of zeros both end up empty here, so "1." gives (1, 0).
    if (n.digits.empty()) n.digits.push_back('0');
    out.push_back(std::move(n));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

std::string format_code(std::string_view code) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(code.data(), static_cast<int32_t>(code.size())));
  u.toUpper(icu::Locale::getRoot());
  icu::UnicodeString kept;
  int32_t count = 0;
  for (int32_t i = 0; i < u.length();) {
    const UChar32 c = u.char32At(i);
    i = u.moveIndex32(i, 1);
    const int8_t type = u_charType(c);
    const bool letter = type == U_UPPERCASE_LETTER || type == U_LOWERCASE_LETTER || type == U_TITLECASE_LETTER ||
                        type == U_MODIFIER_LETTER || type == U_OTHER_LETTER;
    const bool digit = type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    if (!letter && !digit) continue;
    kept.append(c);
    ++count;
  }
  // Counted in code points after upper-casing, which can lengthen text: "ß" becomes "SS" and
  // counts as two.
  if (count == 8) {
    const int32_t middle = kept.moveIndex32(0, 4);
    kept.insert(middle, static_cast<UChar>('-'));
  }
  std::string out;
  kept.toUTF8String(out);
  return out;
}

std::string safe_qr(std::string_view text) {
  try {
    return qr_svg(text);
  } catch (const std::exception& e) {
    text_log()->warn("QR code could not be generated: {}", e.what());
    return {};
  }
}

}  // namespace zorvik::account
