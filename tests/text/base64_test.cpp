// The letters of both base64 alphabets, bytes from 0x80 up above all: the
// decoder underneath takes those for letters.
#include "zorvik/text/base64.h"

#include <string>

#include <gtest/gtest.h>

namespace zorvik::text {
namespace {

TEST(Base64Letters, TableForBothAlphabets) {
  struct Case {
    std::string text;
    bool standard;
    bool url_safe;
  };
  const Case cases[] = {
      {"", true, true},
      {"AZaz09", true, true},
      {"ab+/", true, false},
      {"ab-_", false, true},
      {"AQ==", true, true},
      {"AQE=", true, true},
      {"A===", false, false},  // three pads
      {"A=A=", false, false},  // a pad inside
      {"=", true, true},       // padding alone: the decoder refuses it
      {"\xC3\xA9" "AA", false, false},  // "é" and two letters
      {"AAA\xFF", false, false},
      {"\x80\x80\x80\x80", false, false},
      {"AB\x7F" "A", false, false},
      {std::string("AB\0A", 4), false, false},
      {"AB A", false, false},
      {"AQE=\n", false, false},
      {"AB*D", false, false},
      {"AQ.=", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_letters_only(c.text, Base64Alphabet::standard), c.standard) << c.text;
    EXPECT_EQ(base64_letters_only(c.text, Base64Alphabet::url_safe), c.url_safe) << c.text;
  }
  // Every byte on its own, as the first of a four-letter group.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool common = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    const std::string text = std::string(1, c) + "AAA";
    EXPECT_EQ(base64_letters_only(text, Base64Alphabet::standard), common || c == '+' || c == '/') << b;
    EXPECT_EQ(base64_letters_only(text, Base64Alphabet::url_safe), common || c == '-' || c == '_') << b;
  }
}

}  // namespace
}  // namespace zorvik::text
