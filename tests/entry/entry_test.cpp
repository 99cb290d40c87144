/*
 * Checks the decisions made around the program's main work: which command, engine flag and role
 * follow from the arguments, which exit code follows from a returned value or an exception, and
 * what text a failure leaves for the user and the log. The two tables run each row under a trace
 * naming it, so a failed check points to its row. Only the log test touches process-wide state,
 * the root log sinks, and it puts them back to none.
 */
#include "zorvik/entry/entry.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include <spdlog/sinks/ostream_sink.h>

#include "zorvik/cli/cli.h"
#include "zorvik/platform/log.h"

namespace zorvik::entry {
namespace {

using Args = std::vector<std::string>;

struct ChoiceCase {
  Args args;
  std::string command;
  bool engine;
  std::string role;
};

TEST(CommandChoice, Table) {
  // "--config" takes the next word as its value, so {"--config", "prereq", "run"} means run and
  // not prereq; with nothing after it the default command holds. A help flag wins even in the
  // value's place: {"--config", "-h", "run"} is no engine start and has the role cli.
  const ChoiceCase cases[] = {
      {{}, "run", true, "app"},
      {{"-v", "listen"}, "listen", true, "app"},
      {{"--config", "prereq", "run"}, "run", true, "app"},
      {{"--config"}, "run", true, "app"},
      {{"--config=x.yaml", "devices"}, "devices", false, "cli"},
      {{"run", "--help"}, "run", false, "cli"},
      {{"--help"}, "run", false, "cli"},
      {{"--config", "-h", "run"}, "run", false, "cli"},
      {{"listen", "-h"}, "listen", false, "cli"},
      {{"overlay"}, "overlay", false, "overlay"},
      {{"prereq"}, "prereq", false, "prereq"},
      {{"prereq", "cable"}, "prereq", false, "prereq"},
      {{"-v", "check"}, "check", false, "cli"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(command_of(c.args), c.command);
    EXPECT_EQ(is_engine_start(c.args), c.engine);
    EXPECT_EQ(role_of(c.args), c.role);
  }
}

TEST(ExitCodes, Table) {
  struct Case {
    const char* what;
    std::function<int()> run;
    int code;
  };
  // A lambda that only throws would deduce void, hence the explicit int. An exit request without
  // status means 0 when it has no text but 1 when it has, and the thrown 42 covers errors outside
  // std::exception.
  const Case cases[] = {
      {"returns 0", [] { return 0; }, 0},
      {"returns 1", [] { return 1; }, 1},
      {"returns 3", [] { return 3; }, 3},
      {"exit request without status", []() -> int { throw cli::ExitRequest(std::nullopt); }, 0},
      {"exit request 0 (help)", []() -> int { throw cli::ExitRequest(0); }, 0},
      {"exit request 2 (usage)", []() -> int { throw cli::ExitRequest(2); }, 2},
      {"exit request with text", []() -> int { throw cli::ExitRequest(std::nullopt, "bad"); }, 1},
      {"other error", []() -> int { throw std::runtime_error("boom"); }, 1},
      {"non-standard error", []() -> int { throw 42; }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(guarded_exit_code(c.run), c.code);
  }
}

TEST(ExitCodes, AFailureLogsItsCauses) {
  std::ostringstream text;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text);
  // The expected strings below include the record layout, so the sink needs the program's own
  // formatter.
  sink->set_formatter(make_record_formatter());
  set_root_sinks({sink});
  EXPECT_EQ(guarded_exit_code([]() -> int {
              try {
                throw std::runtime_error("cannot resolve the live service host");
              } catch (...) {
                // Has to run inside the catch block, because it attaches the exception being
                // handled as the cause.
                std::throw_with_nested(std::runtime_error("session failed"));
              }
            }),
            1);
  // The sink refers to the local stream, so it must be unregistered before the stream goes away.
  set_root_sinks({});
  const std::string log = text.str();
  EXPECT_NE(log.find("CRITICAL zorvik.app: stopped on an error\n"), std::string::npos) << log;
  EXPECT_NE(log.find(": session failed\ncaused by: std::runtime_error: cannot resolve the live service host"),
            std::string::npos)
      << log;
}

TEST(FailureText, LastLineSitsBetweenSentenceAndLogPointer) {
  std::string with = failure_text("no key given");
  // rfind with position 0 tests for a prefix; the log path after it varies by machine.
  EXPECT_EQ(with.rfind("Murvane stopped because of an error.\n\nno key given\n\nDetails are in the log:\n", 0), 0u);
  EXPECT_NE(with.find("/logs/app.log"), std::string::npos);
  std::string without = failure_text("");
  // Without a last line its whole paragraph drops out, leaving no extra blank lines.
  EXPECT_EQ(without.rfind("Murvane stopped because of an error.\n\nDetails are in the log:\n", 0), 0u);
}

}  // namespace
}  // namespace zorvik::entry
