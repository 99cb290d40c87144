// The shared text rules: white space, case and code-point cuts, under any
// ICU default locale.
#include "zorvik/text/text.h"

#include <gtest/gtest.h>

#include <unicode/locid.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/icu_locale.h"

namespace zorvik::text {
namespace {

struct CaseRow {
  std::string in;
  std::string lower;
  std::string folded;
};

// Turkish capitals, German sharp s, Greek final sigma, Cyrillic, ASCII and
// text with no case.
const std::vector<CaseRow> CASE_ROWS = {
    {"CABLE Input", "cable input", "cable input"},
    {"I", "i", "i"},
    {"İ", "i\u0307", "i\u0307"},
    {"ı", "ı", "ı"},
    {"İSTANBUL ILIK", "i\u0307stanbul ilik", "i\u0307stanbul ilik"},
    {"Straße", "straße", "strasse"},
    {"STRASSE", "strasse", "strasse"},
    {"ẞ", "ß", "ss"},
    {"ΟΔΟΣ", "οδος", "οδοσ"},
    {"Привет", "привет", "привет"},
    {"日本語 A", "日本語 a", "日本語 a"},
    {"", "", ""},
    {"\xff" "A", "\xef\xbf\xbd" "a", "\xef\xbf\xbd" "a"},
};

struct StripRow {
  std::string in;
  std::string both;
  std::string left;
  std::string right;
};

const std::vector<StripRow> STRIP_ROWS = {
    {"  a b  ", "a b", "a b  ", "  a b"},
    {"\t\r\n\v\f x \n", "x", "x \n", "\t\r\n\v\f x"},
    {"\u00a0CABLE Input\u3000", "CABLE Input", "CABLE Input\u3000", "\u00a0CABLE Input"},
    {"\u2003\u2028\u2029\u0085\u1680\u202f\u205f y", "y", "y", "\u2003\u2028\u2029\u0085\u1680\u202f\u205f y"},
    {"\x1c\x1d\x1e\x1fz\x1f", "z", "z\x1f", "\x1c\x1d\x1e\x1fz"},
    // Zero-width space and the byte-order mark are no white space.
    {"\u200bw\ufeff", "\u200bw\ufeff", "\u200bw\ufeff", "\u200bw\ufeff"},
    {"   ", "", "", ""},
    {"", "", "", ""},
    // Invalid UTF-8 ends the stripping where it starts.
    {" \xc3 v \xa9 ", "\xc3 v \xa9", "\xc3 v \xa9 ", " \xc3 v \xa9"},
};

struct CutRow {
  std::string in;
  std::size_t n;
  std::string out;
};

const std::vector<CutRow> CUT_ROWS = {
    {"abcdef", 3, "abc"},
    {"abc", 10, "abc"},
    {"abc", 0, ""},
    {"çğışöü", 4, "çğış"},
    {"日本語のテキスト", 3, "日本語"},
    {"a😀b", 2, "a😀"},
    {"😀😀", 1, "😀"},
    {"e\u0301x", 1, "e"},
    // An invalid byte counts as one code point; a cut never reaches past it
    // into the next character.
    {"\xff" "é", 1, "\xff"},
    {"", 3, ""},
};

// One U+FFFD per maximal invalid part, valid text untouched.
const std::vector<std::pair<std::string, std::string>> VALID_ROWS = {
    {"plain", "plain"},
    {"çay 日本 😀", "çay 日本 😀"},
    {"a\xff" "b", "a\ufffd" "b"},
    {"\xe6\x97", "\ufffd"},
    {"\xe6\x97" "x", "\ufffd" "x"},
    {"\xed\xa0\x80", "\ufffd\ufffd\ufffd"},
    {"\xc0\xaf", "\ufffd\ufffd"},
    {"", ""},
};

void check_tables() {
  for (const auto& [in, out] : VALID_ROWS) {
    EXPECT_EQ(to_valid_utf8(in), out) << in;
    EXPECT_EQ(is_valid_utf8(in), in == out) << in;
  }
  // Strict at the edges: the last code point, one past it, a cut four-byte
  // form, an overlong three-byte form, and a noncharacter (valid).
  for (const auto& [in, valid] : std::vector<std::pair<std::string, bool>>{{"\xf4\x8f\xbf\xbf", true},
                                                                          {"\xf4\x90\x80\x80", false},
                                                                          {"\xf0\x9f\x98", false},
                                                                          {"\xe0\x80\xaf", false},
                                                                          {"\xef\xbf\xbe", true}}) {
    EXPECT_EQ(is_valid_utf8(in), valid) << in;
  }
  for (const auto& row : CASE_ROWS) {
    EXPECT_EQ(lower(row.in), row.lower) << row.in;
    EXPECT_EQ(fold_case(row.in), row.folded) << row.in;
  }
  for (const auto& row : STRIP_ROWS) {
    EXPECT_EQ(strip(row.in), row.both) << row.in;
    EXPECT_EQ(strip_left(row.in), row.left) << row.in;
    EXPECT_EQ(strip_right(row.in), row.right) << row.in;
  }
  for (const auto& row : CUT_ROWS) {
    EXPECT_EQ(cut(row.in, row.n), row.out) << row.in << " " << row.n;
    EXPECT_EQ(length(cut(row.in, row.n)), std::min(row.n, length(row.in))) << row.in;
  }
  EXPECT_EQ(trim_lower("\u3000 DEFAULT\u00a0"), "default");
  EXPECT_EQ(trim_lower(" İ "), "i\u0307");
  EXPECT_EQ(length("日本語"), 3u);
  EXPECT_EQ(length("a😀"), 2u);
}

TEST(Text, Tables) { check_tables(); }

TEST(Text, TablesUnderEveryDefaultLocale) {
  for (const char* name : testing::TABLE_LOCALES) {
    SCOPED_TRACE(name);
    testing::ScopedIcuDefaultLocale locale(name);
    // The default lower-casing is indeed Turkish now, so the tables below
    // prove something.
    if (std::string(name) == "tr_TR") {
      icu::UnicodeString probe(u"I");
      std::string shown;
      probe.toLower().toUTF8String(shown);
      ASSERT_EQ(shown, "ı");
    }
    check_tables();
  }
}

TEST(Text, LettersOfEveryScriptAndNothingElse) {
  for (char32_t c : {U'a', U'Z', U'\u0130', U'\u0131', U'\u00df', U'\u65e5', U'\u0627', U'\u3042', U'\u02b0'}) {
    EXPECT_TRUE(is_letter(c)) << static_cast<std::uint32_t>(c);
  }
  // Digits, white space, punctuation, a combining accent, an emoji.
  for (char32_t c : {U'1', U' ', U'.', U'\u2026', U'\u0301', U'\u0663', U'\U0001F600'}) {
    EXPECT_FALSE(is_letter(c)) << static_cast<std::uint32_t>(c);
  }
}

// Short texts and the edges of the guess without a mark: a first
// character from ASCII and a second that fits, a whole number of units.
TEST(Text, FileEncodingOfShortAndAmbiguousTexts) {
  using namespace std::string_literals;
  const std::vector<std::pair<std::string, Encoding>> cases = {
      {"", Encoding::utf8},
      {"a", Encoding::utf8},
      {"\xEF\xBB\xBF", Encoding::utf8},
      {"ç: 1\n", Encoding::utf8},
      {"\0"s, Encoding::none},
      {"a\0"s, Encoding::utf16},
      {"\0a"s, Encoding::utf16},
      {"a\0b"s, Encoding::none},
      {"\xFF\xFE", Encoding::utf16},
      {"\xFE\xFF", Encoding::utf16},
      {"\xFF\xFE\0\0"s, Encoding::utf32},
      {"\0\0\xFE\xFF"s, Encoding::utf32},
      {"a\0\0\0"s, Encoding::utf32},
      {"\0\0\0a"s, Encoding::utf32},
      {"a\0b\0"s, Encoding::utf16},
      {"\0a\0b"s, Encoding::utf16},
      // A UTF-8 text after a stray NUL: its second unit is no ASCII.
      {"\0ab:"s, Encoding::none},
      {"\0\0\0ab: "s, Encoding::none},
      // UTF-16 of text beyond ASCII from its first character is not guessed.
      {"\xE5\x65\x2C\x67", Encoding::none},
      {"\xC3\xA9\xFF", Encoding::none},
  };
  for (const auto& [bytes, encoding] : cases) {
    EXPECT_EQ(encoding_name(file_encoding(bytes)), encoding_name(encoding)) << ::testing::PrintToString(bytes);
  }
}

TEST(Text, FixedRoundsTheExactValueHalfToEvenUnderAnyNumericLocale) {
  const struct {
    double v;
    int d;
    const char* out;
  } cases[] = {{2.5, 0, "2"},   {3.5, 0, "4"},   {-2.5, 0, "-2"},    {0.125, 2, "0.12"},
               {1.005, 2, "1.00"}, {2.5, 1, "2.5"}, {1234567.0, 0, "1234567"}};
  auto check = [&] {
    for (const auto& c : cases) EXPECT_EQ(fixed(c.v, c.d), c.out) << c.v;
  };
  check();
  // Under a locale whose decimal point is a comma (which printf follows),
  // the text keeps its point.
  const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
  ASSERT_TRUE(std::setlocale(LC_NUMERIC, "tr_TR.UTF-8")) << "scripts/setup generates tr_TR.UTF-8";
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 2.5);
  EXPECT_STREQ(probe, "2,5");
  check();
  std::setlocale(LC_NUMERIC, saved.c_str());
}

}  // namespace
}  // namespace zorvik::text
