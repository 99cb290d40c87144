#pragma once
// The letters of base64 text. libsodium's decoder takes every byte from
// 0x80 up as a letter of either alphabet, so a text is checked against its
// alphabet before it is decoded.
#include <string_view>

namespace zorvik::text {

enum class Base64Alphabet {
  standard,  // A-Z a-z 0-9 + /
  url_safe,  // A-Z a-z 0-9 - _
};

// True when every byte of `s` is a letter of `alphabet`, save at most two
// "=" at its end. Where the padding may stand and what the letters decode
// to is the decoder's to judge.
bool base64_letters_only(std::string_view s, Base64Alphabet alphabet);

}  // namespace zorvik::text
