// The shared readings of values: tables of texts as the control server,
// the controller and the panel window read them.
#include "zorvik/text/values.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorvik::text {
namespace {

// Pins down how texts become numbers, how percent escapes are read and written, which JSON values
// count as true and when a path lies in a directory. Each reading is a table of inputs and wanted
// results, walked in one loop, with the input printed on a mismatch. An empty optional stands for
// a refused text, so a refusal stays distinct from a valid 0 or an empty string. The encoding
// table also feeds its results back through the decoders, so both directions must change together.
TEST(WholeNumber, Table) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"0", 0},
      {" 12 ", 12},
      {"+7", 7},
      {"-7", -7},
      {"\t-0\n", 0},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {"++5", std::nullopt},
      {"12.5", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"12a", std::nullopt},
      {"1 2", std::nullopt},
      {"\xD9\xA3", std::nullopt},  // an Arabic-Indic digit
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(whole_number(text), want) << text;
}

// A value beyond a double either way is refused, whatever its spelling;
// one that a double holds (a subnormal, the largest finite) is kept.
TEST(DecimalNumber, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  // The range is judged after the exponent is applied: a 1 with 309 zeros is 1e309 and refused,
  // but with "e-10" it is 1e299 and kept. A zero mantissa stays 0 under any exponent shown.
  // Infinity is accepted when spelled out, not as the result of an overflow.
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"0.25", 0.25},  {" 1 ", 1.0},      {"+.5", 0.5},     {"-2e-1", -0.2},   {"Infinity", inf},
      {"-inf", -inf},  {"", std::nullopt},
      {"0,25", std::nullopt}, {"0x1p3", std::nullopt}, {"nan(1)", std::nullopt}, {"1.5x", std::nullopt},
      {"+-1", std::nullopt},  {"--1", std::nullopt},   {".", std::nullopt},
      {"1e999", std::nullopt},
      {"-1e999", std::nullopt},
      {"1e-999", std::nullopt},
      {"-1e-999", std::nullopt},
      {"1e-99999999999999999999", std::nullopt},
      {"0." + std::string(323, '0') + "1", std::nullopt},       // 1e-324, below the least subnormal
      {"1" + std::string(309, '0') + "e-0", std::nullopt},      // 1e309, an "e-" notwithstanding
      {"1" + std::string(309, '0') + "e-10", 1e299},
      {"1.7976931348623159e308", std::nullopt},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"-1.7976931348623157e308", std::numeric_limits<double>::lowest()},
      {"4.9e-324", std::numeric_limits<double>::denorm_min()},
      {"1e-310", 1e-310},
      {"0e999", 0.0},
      {"-0.0e-999999", 0.0},
  };
  // Negative zero equals 0.0 here, so the sign of the "-0.0e-999999" result is not checked.
  for (const auto& [text, want] : cases) EXPECT_EQ(decimal_number(text), want) << text;
  // NaN is unequal to itself, so a table row compared with EXPECT_EQ could not pass.
  const auto nan = decimal_number("NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(PercentEscapes, StrictAndFormReadings) {
  struct Case {
    std::string text;
    std::optional<std::string> strict;
    std::string form;
  };
  // One bad escape makes the strict reading refuse the whole text, while the form reading keeps
  // the stray percent sign and goes on: "%%41" becomes "%A". Strict also refuses an escaped NUL
  // but lets a raw one through. Texts with a raw NUL carry their length, since a plain literal
  // would end there.
  const Case cases[] = {
      {"a%20b", "a b", "a b"},
      {"a+b", "a+b", "a b"},
      {"%2e%2E", "..", ".."},
      {"%zz", std::nullopt, "%zz"},
      {"50%", std::nullopt, "50%"},
      {"%4", std::nullopt, "%4"},
      {"%00", std::nullopt, std::string("\0", 1)},
      {"%C3%BC", "\xC3\xBC", "\xC3\xBC"},
      {"%e2%82%AC+", "\xE2\x82\xAC+", "\xE2\x82\xAC "},
      {"%%41", std::nullopt, "%A"},
      {std::string("a\0b", 3), std::string("a\0b", 3), std::string("a\0b", 3)},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decode(c.text), c.strict) << c.text;
    EXPECT_EQ(form_decode(c.text), c.form) << c.text;
  }
}

TEST(PercentEscapes, EncodingKeepsOnlyTheUnreserved) {
  struct Case {
    std::string text;
    std::string strict;
    std::string form;
  };
  // The two encodings differ in the blank alone: "%20" or "+". A real plus is written "%2B" in
  // both, so the form reading cannot take it for a blank.
  const Case cases[] = {
      {"Az09-._~", "Az09-._~", "Az09-._~"},
      {"a b", "a%20b", "a+b"},
      {"\xC3\xBC/", "%C3%BC%2F", "%C3%BC%2F"},
      {"x;$(y)&z=+%", "x%3B%24%28y%29%26z%3D%2B%25", "x%3B%24%28y%29%26z%3D%2B%25"},
      {std::string("\0\x7f", 2), "%00%7F", "%00%7F"},
      {"", "", ""},
  };
  // The NUL row is the exception to the strict round trip: it is written as "%00", which
  // percent_decode refuses.
  for (const auto& c : cases) {
    EXPECT_EQ(percent_encode(c.text), c.strict) << c.text;
    EXPECT_EQ(form_encode(c.text), c.form) << c.text;
    // What is written reads back as it was.
    EXPECT_EQ(percent_decode(c.strict).value_or("(refused)"), c.text.find('\0') == std::string::npos ? c.text : "(refused)");
    EXPECT_EQ(form_decode(c.form), c.text) << c.text;
  }
  // Slashes survive as separators, while "?", "#" and "%" are escaped and so stay part of the
  // path.
  EXPECT_EQ(percent_encode_path("/opt/a b/\xC3\xBC?#%"), "/opt/a%20b/%C3%BC%3F%23%25");
}

TEST(Truthy, Table) {
  // Containers count by being empty, not by what they hold: [0] is true. Strings likewise, so "0"
  // is true.
  const std::vector<std::pair<nlohmann::json, bool>> cases = {
      {nullptr, false}, {false, false}, {true, true},   {0, false},  {0u, false},  {0.0, false},
      {-1, true},       {0.5, true},    {"", false},    {"0", true}, {" ", true},  {nlohmann::json::array(), false},
      {nlohmann::json::array({0}), true}, {nlohmann::json::object(), false}, {{{"a", 0}}, true},
      {std::numeric_limits<double>::quiet_NaN(), true},
  };
  // A NaN is dumped as "null", so a failure in that row prints like the first one.
  for (const auto& [value, want] : cases) EXPECT_EQ(truthy(value), want) << value.dump();
}

TEST(PathInside, ComparesByComponents) {
  struct Case {
    const char* path;
    const char* dir;
    bool inside;
  };
  // "/a/ui2/x.js" begins with the characters of "/a/ui", but its second component is "ui2", so it
  // lies outside. The directory itself counts as inside.
  const Case cases[] = {
      {"/a/ui/x.js", "/a/ui", true},  {"/a/ui/x.js", "/a/ui/", true}, {"/a/ui", "/a/ui", true},
      {"/a/ui2/x.js", "/a/ui", false}, {"/a/uix", "/a/ui", false},    {"/a", "/a/ui", false},
      {"/b/ui/x.js", "/a/ui", false},  {"a/ui/x", "/a/ui", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_inside(c.path, c.dir), c.inside) << c.path << " in " << c.dir;
}

}  // namespace
}  // namespace zorvik::text
