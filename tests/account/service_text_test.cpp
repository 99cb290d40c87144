// The account service's small functions: version numbers, the display form
// of pairing codes, and the QR image (rendered and read back by real tools).
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "zorvik/account/qr.h"
#include "zorvik/account/service_text.h"

namespace zorvik::account {
namespace {

// Checks text helpers against worked examples, then the QR image end to end. Version strings
// become lists of numbers compared element by element, and pairing codes are normalised before
// they are grouped. The QR test writes the SVG to a temporary folder, has rsvg-convert draw it as
// a PNG and reads that back with zbarimg, so it needs both tools on the PATH. The last test pins
// the length limit from both sides, through the throwing call and the one that returns an empty
// string.
TEST(AccountFunctions, VersionTuple) {
  auto v = [](std::initializer_list<const char*> parts) {
    VersionTuple t;
    for (const char* p : parts) t.push_back(VersionNumber{p});
    return t;
  };
  EXPECT_EQ(version_tuple("1.0.0"), v({"1", "0", "0"}));
  EXPECT_EQ(version_tuple(""), v({"0"}));
  EXPECT_EQ(version_tuple("build7"), v({"7"}));
  EXPECT_EQ(version_tuple("1..2"), v({"1", "0", "2"}));
  // Digits within one dot-separated part are joined: "0-beta3" gives 03, which equals 3 by value.
  EXPECT_EQ(version_tuple("2.0-beta3"), v({"2", "3"}));
  EXPECT_EQ(version_tuple("1a2"), v({"12"}));
  EXPECT_LT(version_tuple("1.9"), version_tuple("1.10"));
  // After an equal prefix the shorter tuple sorts first, so a trailing zero still counts.
  EXPECT_LT(version_tuple("1.2"), version_tuple("1.2.0"));
  EXPECT_FALSE(version_tuple("1.0.0") < version_tuple("1.0"));
  EXPECT_LT(version_tuple("1.0.0"), version_tuple("1.0.1"));
  EXPECT_LT(version_tuple("1.0.0"), version_tuple("2"));
  // Digit runs longer than any integer still compare by value.
  EXPECT_LT(version_tuple("1.99999999999999999999999"), version_tuple("1.100000000000000000000000"));
  EXPECT_EQ(version_tuple("007"), version_tuple("7"));
}

TEST(AccountFunctions, FormatCode) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Separators go and letters are upper-cased before the length is taken: "straße12" has eight
  // characters but becomes nine, so it gets no dash. Characters are counted, not bytes, or the
  // Turkish and Cyrillic rows would not split after four.
  const Case cases[] = {
      {"abcd efgh", "ABCD-EFGH"},  {"ab-cd12-34", "ABCD-1234"}, {"abc123", "ABC123"},
      {"abcd12345", "ABCD12345"}, {"", ""},                     {"straße12", "STRASSE12"},
      {"çğış-öü12", "ÇĞIŞ-ÖÜ12"}, {"кодА-١٢٣٤", "КОДА-١٢٣٤"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_code(c.in), c.out) << c.in;
}

// Runs a command line, giving its standard output.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(AccountQr, TheSvgIsInlineMarkupThatReadsBackAsItsText) {
  const std::string text = "murvane://pair?code=abcd-efgh&ğüş=é";
  const std::string svg = qr_svg(text);
  EXPECT_EQ(svg.rfind("<svg ", 0), 0u) << "no XML declaration before the element";
  const std::string root = svg.substr(0, svg.find('>'));
  EXPECT_NE(root.find("xmlns=\"http://www.w3.org/2000/svg\""), std::string::npos);
  EXPECT_NE(root.find("class=\"qr\""), std::string::npos);
  // The leading space keeps an attribute such as stroke-width from matching.
  EXPECT_EQ(svg.find(" width="), std::string::npos);
  EXPECT_EQ(svg.find(" height="), std::string::npos);
  EXPECT_EQ(svg.find("<title"), std::string::npos);
  EXPECT_EQ(svg.find("class=", svg.find('>')), std::string::npos) << "only the root has a class";

  zorvik::testing::TempDir tmp;
  tmp.write("qr.svg", svg);
  const std::string png = (tmp / "qr.png").string();
  ASSERT_EQ(std::system(("rsvg-convert -w 400 -b white -o " + png + " " + (tmp / "qr.svg").string()).c_str()), 0);
  const std::string decoded = run("zbarimg --quiet --raw -Sbinary " + png + " 2>/dev/null");
  // On empty output find_last_not_of gives npos, and adding 1 wraps to 0, so the comparison fails
  // instead of substr throwing.
  EXPECT_EQ(decoded.substr(0, decoded.find_last_not_of('\n') + 1), text);
}

TEST(AccountQr, ATextTooLongForAnySymbolIsRefused) {
  EXPECT_THROW(qr_svg(std::string(8000, 'x')), QrError);
  EXPECT_EQ(safe_qr(std::string(8000, 'x')), "");
  EXPECT_FALSE(safe_qr("short").empty());
  // The bound the pairing offer is held to is the encoder's own.
  EXPECT_FALSE(safe_qr(std::string(QR_MAX_BYTES, 'x')).empty());
  EXPECT_THROW(qr_svg(std::string(QR_MAX_BYTES + 1, 'x')), QrError);
}

}  // namespace
}  // namespace zorvik::account
