/*
 * Checks console text on three points: how numbers are rounded, how markup tags are escaped and
 * rendered, and what a rule line hands to its sink.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorvik/modes/common.h"

namespace zorvik::modes {
namespace {

TEST(ConsoleText, FixedRoundsHalfToEven) {
  // Exact ties go to the even neighbour, so 2.5 gives 2 but 3.5 gives 4; 17.6 is no tie and gives
  // 18.
  const struct {
    double v;
    int d;
    const char* out;
  } cases[] = {{2.5, 0, "2"}, {3.5, 0, "4"}, {17.6, 0, "18"}, {10.0, 0, "10"}, {0.5, 0, "0"},
               {2.5, 1, "2.5"}, {150.0 / 60, 1, "2.5"}, {96.0 / 60, 1, "1.6"}, {1.0, 2, "1.00"}};
  for (const auto& c : cases) EXPECT_EQ(fixed(c.v, c.d), c.out) << c.v;
}

TEST(ConsoleText, EscapedOutsideTextPrintsAsItStands) {
  const std::string evil = "say [red]hi[/red] \\ [/bold] [unknown";
  // Only the escaped part must survive literally; the green tags around it still vanish when
  // colour is off.
  const std::string line = "[green]<[/green] " + Console::escape(evil);
  EXPECT_EQ(Console::render(line, false), "< " + evil);
  // Unknown or broken tags never fail and print as written.
  EXPECT_EQ(Console::render("[blink]x[/blink] [ok [/dim]", false), "[blink]x[/blink] [ok ");
  EXPECT_EQ(Console::render("[yellow]a[/yellow]", true), "\x1b[33ma\x1b[0m");
}

TEST(ConsoleText, RuleCarriesItsTitle) {
  std::vector<std::string> lines;
  Console console([&](std::string_view l) { lines.emplace_back(l); });
  console.rule("[bold]Murvane - Translate[/bold]");
  console.rule();
  // Stops here on a wrong count, since the checks below index both lines.
  ASSERT_EQ(lines.size(), 2u);
  // The sink receives the title with its tags still unrendered.
  EXPECT_NE(lines[0].find(" [bold]Murvane - Translate[/bold] "), std::string::npos);
  EXPECT_EQ(lines[1].find('['), std::string::npos);
}

}  // namespace
}  // namespace zorvik::modes
