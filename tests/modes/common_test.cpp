/*
 * Checks how a failed session is reported and what follows: a stop, or a status and a wait before
 * the retry. The helper handle() runs handle_session_error once on a fresh virtual-time loop and
 * gathers console lines, status calls, elapsed time, any SlotStopped and the count of refused
 * tokens into an Outcome. The tests then compare that record with what each error kind should
 * give, so delays of many seconds cost no real waiting.
 */
#include "zorvik/modes/common.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorvik/state/events.h"
#include "zorvik/gemini/providers.h"
#include "zorvik/loop/loop.h"

namespace zorvik::modes {
namespace {

class CountingClients final : public gemini::LiveClients {
 public:
  // No real client is needed: this resolves to null, and the tests read only the count of
  // unauthorized() calls.
  loop::Task<gemini::LiveClientPtr> client() override { co_return nullptr; }
  void unauthorized() override { ++calls; }
  int calls = 0;
};

struct Outcome {
  std::vector<std::string> lines;
  std::vector<std::string> statuses;  // "status|detail"
  // Stays at -1 when a status comes without an until, which tells "no deadline" from a deadline of
  // zero seconds.
  double until_offset = -1;           // until minus the wall clock at the start
  double waited = -1;
  std::string stopped;
  std::string code;
  int unauthorized = 0;
};

// Every call builds its own console, clients and loop, so no state carries over from one call to
// the next.
Outcome handle(const std::string& kind, double delay, const std::string& text, const std::string& hint = {}) {
  Outcome o;
  // The line arrives as a view, so it is copied into a string that can outlive the callback.
  Console console([&](std::string_view l) { o.lines.emplace_back(l); });
  CountingClients clients;
  loop::Loop loop({.virtual_time = true});
  loop.run([](Outcome& o, Console& console, CountingClients& clients, std::string kind, double delay,
              std::string text, std::string hint) -> loop::Task<void> {
    // Both clocks are read before the handler runs: the monotonic one measures the wait, the wall
    // clock is the base for until.
    const double t0 = loop::monotonic();
    const double w0 = loop::wall_clock();
    auto status = [&](const std::string& s, const std::string& d, std::optional<double> until) {
      o.statuses.push_back(s + "|" + d);
      if (until) o.until_offset = *until - w0;
    };
    try {
      co_await handle_session_error(status, console, &clients,
                                    std::make_exception_ptr(std::runtime_error(text)), delay, kind, hint);
    } catch (const state::SlotStopped& e) {
      o.stopped = e.what();
      o.code = e.code;
    }
    // Placed after the try block so that the elapsed time is recorded for a stop as well as for a
    // retry.
    o.waited = loop::monotonic() - t0;
  }(o, console, clients, kind, delay, text, hint));
  o.unauthorized = clients.calls;
  return o;
}

TEST(SessionError, OutcomePerKind) {
  struct Case {
    std::string kind;
    double delay;
    std::string line;    // the one console line ("" for none)
    std::string status;  // "" for none
    bool stops;
  } cases[] = {
      {"forbidden", 3, "[red]  session stopped: relay_forbidden[/red]", "", true},
      {"signed_out", 0, "[red]  session stopped: signed_out[/red]", "", true},
      {"out_of_minutes", 0, "[red]  session stopped: out_of_minutes[/red]", "", true},
      {"busy", 17.6, "[yellow]  server busy; retrying in 18 s[/yellow]", "reconnecting|server_busy", false},
      {"upstream", 2.5, "[yellow]  upstream; retrying in 2 s[/yellow]", "reconnecting|upstream", false},
      {"quota", 15, "[yellow]  Gemini kotasi doldu; 15 sn bekleniyor.[/yellow]", "reconnecting|quota", false},
      {"error", 3.5, "[red]  oturum hatasi: x [y][/red]", "reconnecting|retry: x [y]", false},
      {"", 1, "[red]  oturum hatasi: x [y][/red]", "reconnecting|retry: x [y]", false},
      {"weird", 1, "[red]  oturum hatasi: x [y][/red]", "reconnecting|retry: x [y]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const Outcome o = handle(c.kind, c.delay, "x [y]");
    ASSERT_EQ(o.lines.size(), 1u);
    // The error text "x [y]" has brackets that look like markup, so both sides are rendered before
    // they are compared, and the table can spell the text plainly.
    EXPECT_EQ(Console::render(o.lines[0], false), Console::render(c.line, false));
    if (c.stops) {
      EXPECT_EQ(o.stopped, "x [y]");
      // The expected code is cut from the table's line, between ": " and "[/red]". For "forbidden"
      // that gives "relay_forbidden", so the code can differ from the kind.
      EXPECT_EQ(o.code, c.line.substr(c.line.find(": ") + 2, c.line.find("[/red]") - c.line.find(": ") - 2));
      EXPECT_TRUE(o.statuses.empty());
      // A stop does not wait, even when a delay is given, as with the 3 s of "forbidden".
      EXPECT_EQ(o.waited, 0.0);
    } else {
      EXPECT_TRUE(o.stopped.empty());
      EXPECT_EQ(o.statuses, std::vector<std::string>{c.status});
      EXPECT_NEAR(o.until_offset, c.delay, 1e-6);
      EXPECT_NEAR(o.waited, c.delay, 1e-6);
    }
  }
}

TEST(SessionError, QuotaHintOnlyWhenGiven) {
  const Outcome o = handle("quota", 15, "x", "billing [link]");
  ASSERT_EQ(o.lines.size(), 1u);
  // Compared unrendered, so the test sees that the hint is escaped and its brackets cannot act as
  // markup.
  EXPECT_EQ(o.lines[0], "[yellow]  Gemini kotasi doldu; 15 sn bekleniyor.[/yellow] [dim]" +
                            Console::escape("billing [link]") + "[/dim]");
}

// A refused token: one dim line and a new token at once; a refusal of the
// new one too: one yellow line and its back-off.
TEST(SessionError, AuthRefreshesWithOneLine) {
  const Outcome o = handle("auth", 0.0, "rejected");
  EXPECT_EQ(o.lines, std::vector<std::string>{"[dim]  relay rejected the access token; fetching a new one[/dim]"});
  EXPECT_EQ(o.statuses, std::vector<std::string>{"connecting|"});
  EXPECT_EQ(o.until_offset, -1);  // no until
  EXPECT_EQ(o.unauthorized, 1);
  EXPECT_EQ(o.waited, 0.0);
  // The two calls share nothing, so the delay alone tells the cases apart: 0 means a first
  // refusal, 2.0 a repeated one with a back-off.
  const Outcome again = handle("auth", 2.0, "rejected");
  EXPECT_EQ(again.lines,
            std::vector<std::string>{"[yellow]  relay rejected the new access token too; retrying in 2 s[/yellow]"});
  EXPECT_EQ(again.unauthorized, 1);
  EXPECT_NEAR(again.waited, 2.0, 1e-6);
}

TEST(SessionError, LongErrorTextIsCutInTheDetailOnly) {
  const std::string text(300, 'e');
  const Outcome o = handle("error", 1, text);
  ASSERT_EQ(o.statuses.size(), 1u);
  const std::string detail = o.statuses[0].substr(std::string("reconnecting|").size());
  // The limit of 160 includes the prefix: 7 characters of "retry: " leave room for 153 of the 300,
  // while the console line keeps them all.
  EXPECT_EQ(detail.size(), 160u);
  EXPECT_EQ(detail.rfind("retry: ", 0), 0u);
  EXPECT_NE(o.lines[0].find(text), std::string::npos);
  const Outcome empty = handle("error", 1, "");
  EXPECT_EQ(empty.lines[0], "[red]  oturum hatasi: [/red]");
  EXPECT_EQ(empty.statuses[0], "reconnecting|retry: ");
}

}  // namespace
}  // namespace zorvik::modes
