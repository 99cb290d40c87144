/*
 * Checks a text against one of two base64 alphabets, which differ only in their last two letters.
 */
#include "zorvik/text/base64.h"

namespace zorvik::text {

bool base64_letters_only(std::string_view s, Base64Alphabet alphabet) {
  const char c62 = alphabet == Base64Alphabet::standard ? '+' : '-';
  const char c63 = alphabet == Base64Alphabet::standard ? '/' : '_';
  // A third "=" stays in the text and fails as a non-letter below.
  for (int i = 0; i < 2 && !s.empty() && s.back() == '='; ++i) s.remove_suffix(1);
  for (char c : s) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == c62 ||
                        c == c63;
    if (!letter) return false;
  }
  return true;
}

}  // namespace zorvik::text
